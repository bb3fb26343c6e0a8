#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform {

/// The service-call envelope, the one document every call on the service bus answers with:
/// {"result":0,"data":...} on success, the error form of ServiceException for result 1359, and
/// {"result":31,"errMsg":...} for a plug-in whose initialisation failed.
class VORN_API Envelope {
public:
    static constexpr int32_t resultSuccess = 0;
    static constexpr int32_t resultInitFailed = 31;
    static constexpr int32_t resultServiceError = 1359;

    /// Reads a parsed reply: "result" 1359 throws the ServiceException it describes; any other
    /// result is a success whose payload is "data", or null without it. A reply that is not a
    /// map, or has no "result", throws the Variant's lookup exception.
    static Variant readReply(const Variant& reply);
    /// Parses the text first (an empty text is null, so it fails the lookup).
    static Variant readReply(std::string_view text);

    /// The text of what a service operation returned: a string value is the envelope text
    /// itself, any other value is written as JSON.
    static std::string toText(const Variant& result);

    /// The error form of the exception being handled; call only inside a catch block. A
    /// ServiceException writes itself; any other exception becomes an internal server error with
    /// its what() text ("Unknown exception" for one that is no std::exception).
    static std::string currentErrorText();

    /// {"result":31,"errMsg":message}: the failed initialisation of a plug-in.
    static std::string initFailureText(const std::string& message);
};

} // namespace Vorn::Platform
