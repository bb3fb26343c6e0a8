/*
 * Builds the text of SQL string literals: escape copies the input and doubles each single quote,
 * and format quotes the escaped values and joins them.
 */
#include <Vorn/Db/Escape.h>

namespace Vorn::Db {

std::string escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

std::string escape(char c)
{
    // A single character is escaped as a one-character view, so ' gives ''.
    return escape(std::string_view(&c, 1));
}

std::string format(const std::vector<std::string>& values)
{
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            out += ',';
        out += '\'';
        out += escape(values[i]);
        out += '\'';
    }
    return out;
}

} // namespace Vorn::Db
