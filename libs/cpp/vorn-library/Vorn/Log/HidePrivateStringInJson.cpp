#include <Vorn/Log/HidePrivateStringInJson.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace Vorn::Log {

namespace {

// Lower-case key words, in the order they are tried at one position (a shorter word before a
// longer one that starts with it is fine: a word counts only when a quote follows it).
constexpr std::string_view kPrivateKeys[] = {
    "communityread",
    "communitywrite",
    "pwd",
    "password",
    "pin",
    "pincard",
    "refreshtoken",
    "accesstoken",
    "token",
    "authtoken",
    "authenticationtoken",
    "clientsecret",
    "apikey",
    "pkcs12password",
    "authorization",
    "cookie",
};

// The first letters of the key words, to skip most positions at once.
constexpr std::array<bool, 256> firstLetters()
{
    std::array<bool, 256> letters{};
    for (std::string_view key : kPrivateKeys) {
        letters[static_cast<unsigned char>(key[0])] = true;
    }
    return letters;
}
constexpr std::array<bool, 256> kFirstLetters = firstLetters();

constexpr std::string_view kMask = "****";

char foldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isNumberChar(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The quote that closes a key and delimits its value: a plain quote, or an escaped one for JSON
// embedded as a string inside JSON.
enum class QuoteKind { Plain, Escaped };

std::string_view quoteText(QuoteKind kind)
{
    return kind == QuoteKind::Plain ? std::string_view("\"") : std::string_view("\\\"");
}

struct KeyMatch {
    size_t keyLength = 0;
    QuoteKind quote = QuoteKind::Plain;
};

// A private key word at `pos`, directly followed by a quote.
bool matchKey(std::string_view text, size_t pos, KeyMatch& match)
{
    if (!kFirstLetters[static_cast<unsigned char>(foldCase(text[pos]))])
        return false;
    for (std::string_view key : kPrivateKeys) {
        if (text.size() - pos < key.size())
            continue;
        bool equal = true;
        for (size_t i = 0; i < key.size() && equal; ++i)
            equal = foldCase(text[pos + i]) == key[i];
        if (!equal)
            continue;
        const size_t after = pos + key.size();
        if (text.size() - after >= 2 && text[after] == '\\' && text[after + 1] == '"') {
            match = {key.size(), QuoteKind::Escaped};
            return true;
        }
        if (after < text.size() && text[after] == '"') {
            match = {key.size(), QuoteKind::Plain};
            return true;
        }
    }
    return false;
}

// End of a plain JSON string whose content starts at `pos`: the position after its closing
// quote, or the end of the text when it is not closed.
size_t endOfPlainString(std::string_view text, size_t pos)
{
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '\\')
            pos += 2;
        else if (c == '"')
            return pos + 1;
        else
            ++pos;
    }
    return text.size();
}

// End of a string of JSON embedded in a JSON string, whose content starts at `pos`. The outer
// escapes are decoded on the way (\\ is one backslash of the inner text, \" one quote), and the
// inner string ends at an inner quote that the inner text does not escape. A raw quote ends the
// outer string, and with it the value.
size_t endOfEscapedString(std::string_view text, size_t pos)
{
    bool innerEscape = false;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"')
            return pos;
        char inner = c;
        size_t tokenLength = 1;
        if (c == '\\' && pos + 1 < text.size()) {
            inner = text[pos + 1];
            tokenLength = 2;
        }
        if (innerEscape) {
            innerEscape = false;
        } else if (tokenLength == 2 && inner == '\\') {
            innerEscape = true;
        } else if (tokenLength == 2 && inner == '"') {
            return pos + 2;
        }
        pos += tokenLength;
    }
    return text.size();
}

// End of an object or array that opens at `pos`, strings inside skipped by the quote rules of
// its kind: the position after the closing bracket, or where the value cannot go on (the end of
// the text; for embedded JSON also a raw quote, which ends the outer string).
size_t endOfContainer(std::string_view text, size_t pos, QuoteKind kind)
{
    size_t depth = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '{' || c == '[') {
            ++depth;
            ++pos;
        } else if (c == '}' || c == ']') {
            ++pos;
            if (--depth == 0)
                return pos;
        } else if (kind == QuoteKind::Plain && c == '"') {
            pos = endOfPlainString(text, pos + 1);
        } else if (kind == QuoteKind::Escaped && c == '"') {
            return pos;
        } else if (kind == QuoteKind::Escaped && text.substr(pos, 2) == "\\\"") {
            pos = endOfEscapedString(text, pos + 2);
        } else {
            ++pos;
        }
    }
    return text.size();
}

bool startsWord(std::string_view text, size_t pos, std::string_view word)
{
    return text.substr(pos, word.size()) == word;
}

} // namespace

bool mentionsPrivateKey(std::string_view text)
{
    for (size_t at = 0; at < text.size(); ++at) {
        if (!kFirstLetters[static_cast<unsigned char>(foldCase(text[at]))]) {
            continue;
        }
        for (std::string_view key : kPrivateKeys) {
            if (text.size() - at >= key.size() &&
                std::equal(key.begin(), key.end(), text.begin() + static_cast<long>(at),
                           [](char k, char c) { return k == foldCase(c); })) {
                return true;
            }
        }
    }
    return false;
}

std::string hidePrivateStringInJson(const std::string& json)
{
    const std::string_view text(json);
    std::string result;
    size_t copied = 0; // text before this position is already in the result (or replaced)
    size_t pos = 0;
    while (pos < text.size()) {
        KeyMatch key;
        if (!matchKey(text, pos, key)) {
            ++pos;
            continue;
        }
        const std::string_view quote = quoteText(key.quote);
        size_t cursor = pos + key.keyLength + quote.size();
        while (cursor < text.size() && isBlank(text[cursor]))
            ++cursor;
        if (cursor >= text.size() || text[cursor] != ':') {
            ++pos;
            continue;
        }
        ++cursor;
        while (cursor < text.size() && isBlank(text[cursor]))
            ++cursor;

        size_t valueEnd;
        if (text.substr(cursor, quote.size()) == quote) {
            const size_t content = cursor + quote.size();
            if (key.quote == QuoteKind::Plain) {
                valueEnd = endOfPlainString(text, content);
            } else {
                valueEnd = endOfEscapedString(text, content);
            }
        } else if (cursor < text.size() && ((text[cursor] >= '0' && text[cursor] <= '9') || text[cursor] == '-')) {
            // A secret given as a number is still a secret.
            valueEnd = cursor;
            while (valueEnd < text.size() && isNumberChar(text[valueEnd]))
                ++valueEnd;
        } else if (cursor < text.size() && (text[cursor] == '{' || text[cursor] == '[')) {
            // A secret with parts (a cookie's fields, a token's claims) is masked whole.
            valueEnd = endOfContainer(text, cursor, key.quote);
        } else if (startsWord(text, cursor, "true") || startsWord(text, cursor, "false")) {
            valueEnd = cursor + (text[cursor] == 't' ? 4 : 5);
        } else {
            ++pos;
            continue;
        }

        if (result.empty())
            result.reserve(text.size());
        result.append(text.substr(copied, pos - copied));
        result.append(text.substr(pos, key.keyLength));
        result.append(quote).append(":").append(quote).append(kMask).append(quote);
        copied = valueEnd;
        pos = valueEnd;
    }
    if (copied == 0)
        return json;
    result.append(text.substr(copied));
    return result;
}

} // namespace Vorn::Log
