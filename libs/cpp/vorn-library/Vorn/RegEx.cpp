/*
 * Provides the regex API on Boost.Regex. Standard syntax options are mapped to Boost flags, and
 * each pattern is compiled once into a mutex-guarded, bounded cache keyed by flags and pattern.
 * Boost errors are rethrown as std::regex_error with the nearest standard code. Replacement runs
 * Boost's regex_replace with a formatter that applies the ECMAScript $ rules itself. A
 * runtime_error from Boost during a match or replace is reported as error_complexity.
 */
#include <Vorn/RegEx.h>

#include <boost/regex.hpp>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Vorn {

namespace {

namespace sc = std::regex_constants;
using BoostFlags = boost::regex_constants::syntax_option_type;

bool has(sc::syntax_option_type options, sc::syntax_option_type flag)
{
    return (options & flag) == flag;
}

// Takes the first grammar that is set, in the order basic, extended, awk, grep, egrep, and falls
// back to ECMAScript. Then icase, nosubs and collate are added whatever the grammar.
BoostFlags toBoost(sc::syntax_option_type options)
{
    BoostFlags flags = boost::regex::ECMAScript;
    if (has(options, sc::basic)) {
        flags = boost::regex::basic;
    } else if (has(options, sc::extended)) {
        flags = boost::regex::extended;
    } else if (has(options, sc::awk)) {
        flags = boost::regex::awk;
    } else if (has(options, sc::grep)) {
        flags = boost::regex::grep;
    } else if (has(options, sc::egrep)) {
        flags = boost::regex::egrep;
    } else {
        // The standard grammar: "." stops at line ends (here also at a form feed, which Boost counts
        // as one) and "^"/"$" anchor at the ends of the text only, unless multiline asks otherwise.
        // Boost's Perl defaults differ on both.
        flags |= boost::regex::no_mod_s;
        if (!has(options, sc::multiline)) {
            flags |= boost::regex::no_mod_m;
        }
    }
    if (has(options, sc::icase)) {
        flags |= boost::regex::icase;
    }
    if (has(options, sc::nosubs)) {
        flags |= boost::regex::nosubs;
    }
    if (has(options, sc::collate)) {
        flags |= boost::regex::collate;
    }
    return flags;
}

sc::error_type toStd(boost::regex_constants::error_type code)
{
    namespace bc = boost::regex_constants;
    // Boost codes without a standard counterpart map to the nearest one: a pattern ending too
    // early becomes error_escape, a stray right paren error_paren, an oversized pattern
    // error_space.
    switch (code) {
    case bc::error_collate:
        return sc::error_collate;
    case bc::error_ctype:
        return sc::error_ctype;
    case bc::error_escape:
        return sc::error_escape;
    case bc::error_end:
        return sc::error_escape;
    case bc::error_backref:
        return sc::error_backref;
    case bc::error_brack:
        return sc::error_brack;
    case bc::error_paren:
        return sc::error_paren;
    case bc::error_right_paren:
        return sc::error_paren;
    case bc::error_brace:
        return sc::error_brace;
    case bc::error_badbrace:
        return sc::error_badbrace;
    case bc::error_range:
        return sc::error_range;
    case bc::error_space:
        return sc::error_space;
    case bc::error_size:
        return sc::error_space;
    case bc::error_stack:
        return sc::error_stack;
    case bc::error_complexity:
        return sc::error_complexity;
    default:
        return sc::error_badrepeat; // empty or misplaced constructs
    }
}

// Patterns come from a small set of callers and repeat; compiling them once pays. The cache is
// emptied when it grows past a bound, so varying patterns cannot make it grow without end.
constexpr size_t kCacheLimit = 128;

std::shared_ptr<const boost::regex> compile(const std::string& pattern, sc::syntax_option_type options)
{
    static std::mutex cacheMutex;
    static std::unordered_map<std::string, std::shared_ptr<const boost::regex>> cache;

    const BoostFlags flags = toBoost(options);
    // The numeric Boost flags are put before the pattern, so one pattern used with different
    // options gets separate entries. For example, flags F with pattern "a+" give the key "F/a+".
    std::string key = std::to_string(static_cast<unsigned>(flags)) + '/' + pattern;
    {
        const std::lock_guard<std::mutex> lock(cacheMutex);
        const auto found = cache.find(key);
        if (found != cache.end()) {
            return found->second;
        }
    }
    // Compiling happens outside the lock, so a slow pattern does not hold up lookups. Two threads
    // missing on one key may both compile; emplace keeps the entry stored first, and each thread
    // returns its own copy.
    std::shared_ptr<const boost::regex> compiled;
    try {
        compiled = std::make_shared<const boost::regex>(pattern, flags);
    } catch (const boost::regex_error& e) {
        throw std::regex_error(toStd(e.code()));
    }
    const std::lock_guard<std::mutex> lock(cacheMutex);
    // Clearing drops every entry at once. A caller that still holds a shared_ptr keeps its regex
    // alive.
    if (cache.size() >= kCacheLimit) {
        cache.clear();
    }
    cache.emplace(std::move(key), compiled);
    return compiled;
}

// The ECMAScript replacement format, as std::regex_replace applies it.
class EcmaFormatter {
public:
    // Only a reference is kept, so the replacement string must outlive the formatter, as it does
    // within regExReplace.
    explicit EcmaFormatter(const std::string& replacement) : m_replacement(replacement) {}

    template <class OutputIterator>
    OutputIterator operator()(const boost::smatch& match, OutputIterator out,
                              boost::regex_constants::match_flag_type) const
    {
        const std::string& f = m_replacement;
        const auto emit = [&out](const boost::ssub_match& sub) {
            if (sub.matched) {
                out = std::copy(sub.first, sub.second, out);
            }
        };
        // Any character other than $ is copied as it is. A $ at the very end is written literally,
        // and so is a $ followed by a character not handled below.
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] != '$' || i + 1 == f.size()) {
                *out++ = f[i];
                continue;
            }
            const char next = f[i + 1];
            if (next == '$') {
                *out++ = '$';
                ++i;
            } else if (next == '&') {
                emit(match[0]);
                ++i;
            } else if (next == '`') {
                emit(match.prefix());
                ++i;
            } else if (next == '\'') {
                emit(match.suffix());
                ++i;
            } else if (next >= '0' && next <= '9') {
                // At most two digits are read as the group number, so "$12" asks for group 12. A
                // number at or beyond match.size() (group 0 counts) writes nothing, but its digits
                // are still consumed. With groups 0 to 3, for example, "$12" disappears from the
                // output.
                size_t group = static_cast<size_t>(next - '0');
                ++i;
                if (i + 1 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '9') {
                    group = group * 10 + static_cast<size_t>(f[i + 1] - '0');
                    ++i;
                }
                if (group < match.size()) {
                    emit(match[static_cast<int>(group)]);
                }
            } else {
                *out++ = '$';
            }
        }
        return out;
    }

private:
    const std::string& m_replacement;
};

} // namespace

bool regExMatch(const std::string& pattern, const std::string& text, sc::syntax_option_type options)
{
    const auto compiled = compile(pattern, options);
    try {
        // regex_match succeeds only when the whole text matches, not just a part of it.
        return boost::regex_match(text, *compiled);
    } catch (const boost::regex_error& e) {
        throw std::regex_error(toStd(e.code()));
    } catch (const std::runtime_error&) {
        throw std::regex_error(sc::error_complexity);
    }
}

std::string regExReplace(const std::string& pattern, const std::string& text, const std::string& replacement,
                         sc::syntax_option_type options)
{
    const auto compiled = compile(pattern, options);
    std::string result;
    try {
        // Text between matches is appended unchanged, and each match is replaced by the
        // formatter's output.
        boost::regex_replace(std::back_inserter(result), text.begin(), text.end(), *compiled,
                             EcmaFormatter(replacement));
    } catch (const boost::regex_error& e) {
        throw std::regex_error(toStd(e.code()));
    } catch (const std::runtime_error&) {
        throw std::regex_error(sc::error_complexity);
    }
    return result;
}

} // namespace Vorn
