// Masking runs on every JSON document that is logged: any text must pass without a crash, and a
// text without a private key word must come back unchanged.
#include <Vorn/Log/HidePrivateStringInJson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string output = Vorn::Log::hidePrivateStringInJson(input);
    std::string lower = input;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    bool mayHoldKey = false;
    for (const char* key :
         {"pwd", "password", "pin", "token", "community", "clientsecret", "apikey", "authorization", "cookie"}) {
        mayHoldKey = mayHoldKey || lower.find(key) != std::string::npos;
    }
    if (!mayHoldKey && output != input)
        std::abort();
    return 0;
}
