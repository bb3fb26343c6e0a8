#pragma once

#include <Vorn/Platform/Service.h>

namespace Sample {

/// "echo" answers its parameters unchanged; "reverse" answers the text of {"text": ...} reversed
/// character by character (UTF-8 aware).
class EchoService : public Vorn::Platform::Service {
public:
    EchoService();

    static std::string reverseText(const std::string& text);
};

} // namespace Sample
