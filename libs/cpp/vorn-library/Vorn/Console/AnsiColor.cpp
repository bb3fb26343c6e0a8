/*
 * Turns a console attribute word into an ANSI colour escape and writes it only to streams that are
 * terminals.
 */
#include <Vorn/Console/AnsiColor.h>

#include <unistd.h>

namespace Vorn::Console {

namespace {

// Windows orders the colour bits blue, green, red; ANSI orders them red, green, blue.
int ansiIndex(unsigned bits)
{
    // The red and blue bits swap places and green stays, e.g. bits 6 (green and red) give ANSI
    // index 3.
    return static_cast<int>(((bits & 1) << 2) | (bits & 2) | ((bits & 4) >> 2));
}

} // namespace

std::string AnsiColor::escape(uint16_t attribute)
{
    if (attribute == 7) {
        return "\x1b[0m";
    }
    const unsigned fg = attribute & 0x0F;
    const unsigned bg = (attribute >> 4) & 0x0F;
    // The intensity bit picks the bright range, e.g. 0x0C (intense red) gives 90 + 1, so
    // "\x1b[91m".
    std::string text = "\x1b[" + std::to_string((fg & 8 ? 90 : 30) + ansiIndex(fg & 7));
    // A zero background writes no background code, so the terminal's current background stays.
    if (bg != 0) {
        text += ';';
        text += std::to_string((bg & 8 ? 100 : 40) + ansiIndex(bg & 7));
    }
    return text + "m";
}

bool AnsiColor::isTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) == 1;
}

void AnsiColor::set(std::FILE* stream, uint16_t attribute)
{
    if (isTerminal(stream)) {
        const std::string text = escape(attribute);
        std::fwrite(text.data(), 1, text.size(), stream);
    }
}

} // namespace Vorn::Console
