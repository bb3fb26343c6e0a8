/*
 * Gives every session a default bulk read and a wide-character open. Both reduce to the virtual
 * overloads that concrete sessions implement.
 */
#include <Vorn/Snmp/Session.h>

namespace Vorn::Snmp {

Session::~Session() = default;

void Session::getBulk(const std::vector<std::string>& oids, std::vector<Binding>& values)
{
    // Counting every OID as a non-repeater with one repetition makes the request act like a
    // get-next for each OID.
    getBulk(oids, values, static_cast<int32_t>(oids.size()), 1);
}

void Session::open(const wchar_t* address)
{
    // A null address becomes an empty string, which the string overload then has to reject.
    std::wstring wide = address ? address : L"";
    std::string text;
    // Encodes each wchar_t as UTF-8, e.g. 0xE9 becomes 0xC3 0xA9. The four-byte branch is reached
    // only where wchar_t holds values above 0xFFFF.
    for (wchar_t c : wide) {
        const auto cp = static_cast<uint32_t>(c);
        if (cp < 0x80) {
            text += static_cast<char>(cp);
        } else if (cp < 0x800) {
            text += static_cast<char>(0xC0 | (cp >> 6));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            text += static_cast<char>(0xE0 | (cp >> 12));
            text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (cp >> 18));
            text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    open(text);
}

} // namespace Vorn::Snmp
