#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Export.h>

namespace Vorn {

class Variant;

/// A Variant member used on a value of a type it does not accept. The message names the member
/// and shows the value as JSON (at most 1000 bytes).
class VORN_API VariantInvalidOperationException : public InvalidOperationException {
public:
    VariantInvalidOperationException(const char* operation, const Variant& value);
    ~VariantInvalidOperationException() override;
};

} // namespace Vorn
