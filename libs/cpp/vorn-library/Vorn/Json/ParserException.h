#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Export.h>

namespace Vorn::Json {

/// The JSON reader's error. Its code is the number conversion's error (22 invalid, 34 out of
/// range) or 0.
class VORN_API ParserException : public GenericException {
public:
    ParserException(const std::string& message, int32_t code) : GenericException(message, code) {}
    ~ParserException() override;
};

} // namespace Vorn::Json
