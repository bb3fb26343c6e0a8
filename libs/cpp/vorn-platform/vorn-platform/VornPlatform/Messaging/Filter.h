#pragma once

#include <Vorn/Variant.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VornPlatform::Messaging {

enum class FilterOperator : int32_t {
    equals = 0,
    iequals = 1,
};

/// One condition of a subscription filter: the value at a dotted path of the message parameters
/// compared, as text, with `value`.
struct FilterCondition {
    std::string param;
    FilterOperator op = FilterOperator::equals;
    Vorn::Variant value;

    /// {"param","op","value"}; op is "=" or "iequals".
    std::string toJson() const;
};

/// The conditions of a filter in the order written; all must hold (AND).
using Filter = std::vector<FilterCondition>;

/// Reads a filter value: an array of {"op","value","param"} objects (an object is walked by its
/// member values). Every error is a FilterSyntaxErrorException.
Filter parseFilter(const Vorn::Variant& filter);
/// The canonical text "[cond,cond]", byte-stable: two filters share history only when equal here.
std::string filterToText(const Filter& filter);

/// The value at the dotted path of `params`, or null when a step is not an object or lacks the key.
const Vorn::Variant* resolveFilterPath(const Vorn::Variant& params, const std::vector<std::string>& path);
/// The comparison text of a value: the value type's text form; an object or array has none and
/// throws the value type's conversion error.
std::string filterValueText(const Vorn::Variant& value);

} // namespace VornPlatform::Messaging
