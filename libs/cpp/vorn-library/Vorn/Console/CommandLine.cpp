/*
 * Walks the text once, collecting characters into the current argument. The argument is pushed
 * when an unquoted blank or tab ends it, or when the text ends.
 */
#include <Vorn/Console/CommandLine.h>

namespace Vorn::Console {

std::vector<std::string> splitCommandLine(std::string_view text)
{
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false;
    // Kept apart from current.empty() so that a quoted empty pair "" still yields one empty
    // argument.
    bool inArgument = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if ((c == ' ' || c == '\t') && !inQuotes) {
            if (inArgument) {
                args.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            size_t end = i;
            while (end < text.size() && text[end] == '\\') {
                ++end;
            }
            const size_t count = end - i;
            // Only a run of backslashes followed by a quote is halved. For example, a\\\"b has
            // three backslashes: it gives one backslash plus a literal quote, so a\"b. With two
            // backslashes, one is kept and the quote is left for the next pass to toggle grouping.
            if (end < text.size() && text[end] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current += '"';
                    ++end;
                }
            } else {
                current.append(count, '\\');
            }
            i = end;
            continue;
        }
        if (c == '"') {
            inQuotes = !inQuotes;
        } else {
            current += c;
        }
        ++i;
    }
    if (inArgument) {
        args.push_back(std::move(current));
    }
    return args;
}

} // namespace Vorn::Console
