#include "support/ConsoleLine.h"

#include <cstdint>
#include <vector>

namespace VornPlatform::Test {

namespace {

/// The text of an escaped field: "\\" a backslash, "\|" a bar, "\n", "\r", "\t", "\xNN" and
/// "\uNNNN" the characters they name; none for any other escape.
std::optional<std::string> unescaped(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            plain += text[i];
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case '\\':
        case '|':
            plain += text[i];
            break;
        case 'n':
            plain += '\n';
            break;
        case 'r':
            plain += '\r';
            break;
        case 't':
            plain += '\t';
            break;
        case 'x':
        case 'u': {
            const size_t digits = text[i] == 'x' ? 2 : 4;
            const std::string hex = text.substr(i + 1, digits);
            if (hex.size() != digits || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return std::nullopt;
            }
            const auto code = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
            i += digits;
            if (code < 0x80) {
                plain += static_cast<char>(code);
            } else if (code < 0x800) {
                plain += static_cast<char>(0xC0 | (code >> 6));
                plain += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                plain += static_cast<char>(0xE0 | (code >> 12));
                plain += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                plain += static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return plain;
}

std::string trimmedBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

std::optional<ConsoleRecord> readConsoleLine(const std::string& line)
{
    // The line split at its bars that are not escaped (an escape is a backslash and the character
    // after it, so "\\|" is a backslash and a bar).
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            pieces.back() += line.substr(i, 2);
            ++i;
        } else if (line[i] == '|') {
            pieces.emplace_back();
        } else {
            pieces.back() += line[i];
        }
    }
    if (pieces.size() < 7) {
        return std::nullopt;
    }
    // The first four bars end time, level, subsystem and context; the last two begin the source
    // and the data; the message, bars and all, lies between: " message " without its two blanks.
    std::string message;
    for (size_t i = 4; i + 2 < pieces.size(); ++i) {
        message += (i == 4 ? "" : "|") + pieces[i];
    }
    if (message.size() < 2 || message.front() != ' ' || message.back() != ' ') {
        return std::nullopt;
    }
    const std::string& data = pieces.back();
    const std::vector<std::optional<std::string>> fields = {
        unescaped(trimmedBlanks(pieces[0])),
        unescaped(trimmedBlanks(pieces[1])),
        unescaped(trimmedBlanks(pieces[2])),
        unescaped(pieces[3].size() >= 2 ? pieces[3].substr(1, pieces[3].size() - 2) : std::string()),
        unescaped(message.substr(1, message.size() - 2)),
        unescaped(trimmedBlanks(pieces[pieces.size() - 2])),
        unescaped(data.empty() ? data : data.substr(1)),
    };
    for (const auto& field : fields) {
        if (!field) {
            return std::nullopt;
        }
    }
    return ConsoleRecord{*fields[0], *fields[1], *fields[2], *fields[3], *fields[4], *fields[5], *fields[6]};
}

} // namespace VornPlatform::Test
