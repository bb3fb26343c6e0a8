#pragma once

#include <optional>
#include <Vorn/Exception.h>

namespace Vorn::Xml {

/// "Error while parsing xml on line %d: %s" (lines count from 0), or without the line.
class VORN_API ParserException : public GenericException {
public:
    explicit ParserException(const std::string& message, std::optional<int> line = std::nullopt);
    ~ParserException() override;
};

} // namespace Vorn::Xml
