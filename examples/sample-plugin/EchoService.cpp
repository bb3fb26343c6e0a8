/*
 * Registers a service named "Echo" whose "echo" operation hands its parameters back as JSON and
 * whose "reverse" operation answers {"text": ...} with that string reversed, stepping backward
 * over whole UTF-8 sequences.
 */
#include "EchoService.h"

#include <Vorn/Json.h>
#include <Vorn/Platform/InvalidOperationException.h>

namespace Sample {

EchoService::EchoService()
{
    setReference("Echo");
    addInterface("Echo");
    on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
    on("reverse", [](const Vorn::Variant& params) {
        const Vorn::Variant* text = params.isMap() ? params.find("text") : nullptr;
        if (text == nullptr || !text->isString()) {
            throw Vorn::Platform::InvalidOperationException("The parameter text is missing", Vorn::Variant(),
                                                            {"Echo", "reverse", ""});
        }
        return Vorn::Json::Object().add("text", reverseText(static_cast<std::string>(*text)));
    });
}

std::string EchoService::reverseText(const std::string& text)
{
    // Reverse whole UTF-8 sequences, so that multi-byte characters stay intact.
    std::string reversed;
    reversed.reserve(text.size());
    size_t end = text.size();
    while (end > 0) {
        size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte. For "aé" (61 C3 A9), end
        // 3 stops at start 1 and appends C3 A9, then end 1 appends 61, giving "éa".
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        reversed.append(text, start, end - start);
        end = start;
    }
    return reversed;
}

} // namespace Sample
