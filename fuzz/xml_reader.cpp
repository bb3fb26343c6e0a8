// Feeds arbitrary bytes to the XML reader; whatever it accepts is written and read again, and
// from the second trip on the written text must be stable.
#include <Vorn/Xml.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (int flags : {2, 1 | 4}) {
        std::string first;
        try {
            Vorn::Xml::Parser parser(flags);
            first = parser.parseString(text, 65001)->toString(3);
        } catch (const Vorn::GenericException&) {
            continue;
        }
        // Written text must read back (an exception here ends the run).
        Vorn::Xml::Parser again;
        const std::string second = again.parseString(first, 65001)->toString(3);
        const std::string third = again.parseString(second, 65001)->toString(3);
        if (second != third)
            std::abort();
    }
    return 0;
}
