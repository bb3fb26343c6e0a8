#pragma once

#include <string>

namespace Vorn::Orm::Model {

class ModelClass;

/// What the application wants done with dependents when their target is deleted. The library
/// records it; it does not act on it.
enum class OnDelete : int {
    NoAction = 0,
    Cascade = 1,
    SetNull = 2,
    Restrict = 3,
};

/// One relationship: a property of `owner` that refers to an object of `target`.
struct Dependency {
    ModelClass* target = nullptr;
    ModelClass* owner = nullptr;
    std::string propertyName;
    OnDelete onDelete = OnDelete::NoAction;
};

} // namespace Vorn::Orm::Model
