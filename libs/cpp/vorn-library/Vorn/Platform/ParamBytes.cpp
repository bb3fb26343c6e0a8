/*
 * Refuses a parameter over its byte limit with an invalidOperation error.
 */
#include <Vorn/Format.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/ParamBytes.h>
#include <Vorn/Variant.h>

#include <string>

namespace Vorn::Platform {

void requireAtMostBytes(std::string_view parameter, size_t bytes, size_t maximum, const OperationRef& where)
{
    // A length equal to the maximum passes: 10 bytes against a maximum of 10 returns here.
    if (bytes <= maximum) {
        return;
    }
    // The views become an owned Operation only here, when refusing.
    throw InvalidOperationException(Vorn::format("Parameter is too long | parameter=%s | bytes=%zu | maximum=%zu",
                                                 std::string(parameter).c_str(), bytes, maximum),
                                    Vorn::Variant(), where.toOperation());
}

} // namespace Vorn::Platform
