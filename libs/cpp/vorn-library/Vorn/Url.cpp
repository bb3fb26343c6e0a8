/*
 * Parses URL text into scheme, host, port, path, query attributes and fragment, and rebuilds text
 * from those members. parse first cuts the text with character-class scanners (splitAbsolute for
 * scheme-led text, splitTail for path, query and fragment) into UrlParts, then decodes the path
 * and fragment and hands the query to setQuery, which builds the attribute map. toString and query
 * go the other way through encode. Every parse starts from clear(), and setUrl clears again when
 * parsing throws, so a failed parse leaves an empty URL rather than part of one.
 */
#include <Vorn/detail/Hex.h>
#include <Vorn/Encoding/Charsets.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Strings.h>
#include <Vorn/Url.h>

#include <algorithm>

#include <cstring>

namespace Vorn {

namespace {

bool isWord(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isHex(char c)
{
    return detail::hexDigitValue(static_cast<unsigned char>(c)) >= 0;
}

/// The characters a query or fragment may hold as they stand.
bool isQueryChar(char c)
{
    // The NUL test is needed because strchr also finds the string's own terminator when asked for
    // '\0', which would let a NUL byte pass as a query character.
    return isWord(c) || (c != '\0' && std::strchr("-%./+~!$&'()*,;=:@", c) != nullptr);
}
/// A path may hold the same and blanks.
bool isPathChar(char c)
{
    return c == ' ' || isQueryChar(c);
}
bool isHostChar(char c)
{
    return isWord(c) || c == '-' || c == '.';
}

/// A byte that is no hexadecimal digit counts as 0.
int hexValue(char c)
{
    return std::max(detail::hexDigitValue(static_cast<unsigned char>(c)), 0);
}

// Any other scheme gets 0, which toString treats as no port to print.
int defaultPortOf(const std::string& scheme)
{
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    if (scheme == "ipp")
        return 631;
    return 0;
}

/// The pieces of a URL text, each with its leading mark ("?" or "#") where it has one.
struct UrlParts {
    std::string scheme;
    // Still bracketed for an IPv6 literal; parse strips the brackets when it stores the host.
    std::string host;
    std::string port;
    bool hasPath = false;
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    // Without its '#', unlike query, which keeps its '?' because setQuery demands it.
    std::string fragment;
};

/// A run of characters of one class from `at`.
template <class Accept> size_t scan(const std::string& text, size_t at, Accept accept)
{
    while (at < text.size() && accept(text[at]))
        ++at;
    return at;
}

/// Path, query and fragment from `at` to the end; false when anything else remains.
bool splitTail(const std::string& text, size_t at, UrlParts& parts)
{
    // The pieces are each optional but must come in this order: '?' is no path character and '#'
    // no query character, so each scan stops there and the next test picks up the mark.
    if (at < text.size() && text[at] == '/') {
        const size_t end = scan(text, at + 1, isPathChar);
        parts.hasPath = true;
        parts.path = text.substr(at, end - at);
        at = end;
    }
    if (at < text.size() && text[at] == '?') {
        const size_t end = scan(text, at + 1, isQueryChar);
        parts.hasQuery = true;
        parts.query = text.substr(at, end - at);
        at = end;
    }
    if (at < text.size() && text[at] == '#') {
        const size_t end = scan(text, at + 1, isQueryChar);
        parts.hasFragment = true;
        parts.fragment = text.substr(at + 1, end - at - 1);
        at = end;
    }
    // Any other character left over, such as '<' or a second '#', makes the whole text invalid.
    return at == text.size();
}

/// scheme "://" (name | "[" IPv6 "]") [":" digits] tail.
bool splitAbsolute(const std::string& text, UrlParts& parts)
{
    size_t at = scan(text, 0, isWord);
    if (at == 0 || text.compare(at, 3, "://") != 0)
        return false;
    parts.scheme = text.substr(0, at);
    at += 3;
    if (at < text.size() && text[at] == '[') {
        const size_t end = scan(text, at + 1, [](char c) { return isHex(c) || c == ':'; });
        // Rejects an empty "[]", a bracket never closed, and a bracket holding anything but hex
        // digits and colons.
        if (end == at + 1 || end >= text.size() || text[end] != ']')
            return false;
        parts.host = text.substr(at, end + 1 - at);
        at = end + 1;
    } else {
        const size_t end = scan(text, at, isHostChar);
        parts.host = text.substr(at, end - at);
        at = end;
    }
    if (at < text.size() && text[at] == ':') {
        const size_t end = scan(text, at + 1, isDigit);
        if (end == at + 1)
            return false;
        parts.port = text.substr(at + 1, end - at - 1);
        at = end;
    }
    return splitTail(text, at, parts);
}

/// The port's value, or -1 outside 1 to 65535 (an explicit port 0 names no port at all).
int portValue(const std::string& digits)
{
    // Stopping as soon as the value passes 65535 keeps a long run of digits from overflowing:
    // "65536" returns -1 at its fifth digit, while "0080" gives 80.
    long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > 65535)
            return -1;
    }
    return value == 0 ? -1 : static_cast<int>(value);
}

/// Attribute values compared as the variant compares them; vectors of strings element by element,
/// since the variant itself does not compare containers.
bool sameAttribute(const Variant& a, const Variant& b)
{
    if (a.isVector() != b.isVector())
        return false;
    if (!a.isVector())
        return a == b;
    if (a.size() != b.size())
        return false;
    for (uint64_t i = 0; i < a.size(); ++i) {
        if (!(a[static_cast<int>(i)] == b[static_cast<int>(i)]))
            return false;
    }
    return true;
}

/// Encoding of the query and fragment: "/" too becomes %2f.
constexpr unsigned EncodeSlash = 1;

} // namespace

Url::Url(const std::string& text)
{
    setUrl(text);
}

Url::Url(const Variant& dto)
{
    fromDto(dto);
}

Url& Url::setUrl(const std::string& text)
{
    try {
        parse(text);
    } catch (...) {
        clear();
        throw;
    }
    return *this;
}

/// Each '@' ends one user information: its password begins after the first ':' past the last '/'
/// before it.
std::string Url::withoutPasswords(std::string text)
{
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        const size_t slash = text.find_last_of('/', at);
        const size_t colon = text.find(':', slash == std::string::npos ? 0 : slash + 1);
        if (colon < at) {
            text.replace(colon + 1, at - colon - 1, "****");
            at = colon + 5;
        }
    }
    return text;
}

void Url::parse(const std::string& text)
{
    clear();
    const auto invalid = [&text] {
        return GenericException(format("Invalid URL syntax | url=%s", withoutPasswords(text).c_str()));
    };
    if (text.empty())
        throw invalid();
    UrlParts parts;
    // Text beginning with '/' goes through splitTail alone and keeps the empty scheme and host and
    // port 0 that clear() set.
    const bool relativeText = text[0] == '/' || text[0] == '.';
    if (!(relativeText ? splitTail(text, 0, parts) : splitAbsolute(text, parts)))
        throw invalid();
    if (!relativeText) {
        m_scheme = toLower(parts.scheme);
        m_host = stripBrackets(parts.host);
        // An explicit port sets defaultPort false even when it equals the scheme's default, so
        // toString prints it; without one the scheme's default is stored.
        if (!parts.port.empty()) {
            m_port = portValue(parts.port);
            if (m_port < 0)
                throw invalid();
            m_defaultPort = false;
        } else {
            m_port = defaultPortOf(m_scheme);
            m_defaultPort = true;
        }
    }
    // Decoding uses '?' for a cut-off escape or a decoded NUL, so "/a%2" becomes "/a?", and '+'
    // becomes a space.
    if (parts.hasPath)
        m_path = decode(parts.path, '?');
    if (parts.hasQuery)
        setQuery(parts.query);
    if (parts.hasFragment)
        m_fragment = decode(parts.fragment, '?');
}

Url& Url::clear()
{
    m_scheme.clear();
    m_host.clear();
    m_port = 0;
    m_defaultPort = true;
    m_path.clear();
    m_attributes.clear();
    m_fragment.clear();
    return *this;
}

// At most one bracket is removed at each end, independently: "[::1]" and "::1]" both give "::1".
std::string Url::stripBrackets(const std::string& host)
{
    size_t begin = 0;
    size_t end = host.size();
    if (end > 0 && host[0] == '[')
        begin = 1;
    if (end > begin && host[end - 1] == ']')
        --end;
    return host.substr(begin, end - begin);
}

Url& Url::setHost(const std::string& host)
{
    m_host = stripBrackets(host);
    return *this;
}

// Stored as given, without the range test that parse applies; toString omits 0.
Url& Url::setPort(int port)
{
    m_port = port;
    m_defaultPort = false;
    return *this;
}

Url& Url::setPath(const std::string& path)
{
    if (!path.empty() && path[0] != '/')
        throw GenericException("URL: Path must begin with a slash");
    m_path = path;
    return *this;
}

Url& Url::setFragment(const std::string& fragment)
{
    m_fragment = fragment;
    return *this;
}

Url& Url::setQuery(const std::string& query)
{
    // An empty text clears the attributes; a text without the leading '?' throws before the old
    // attributes are touched.
    if (query.empty()) {
        m_attributes.clear();
        return *this;
    }
    if (query[0] != '?')
        throw GenericException(format("Invalid URL query syntax | query=%s", query.c_str()));
    m_attributes.clear();
    size_t at = 1;
    // Using <= runs one more round after a trailing '&'; the empty pair it yields is skipped by
    // the empty-name test, as are the pairs in "?&&".
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(at, end - at);
        at = end + 1;
        const size_t equals = pair.find('=');
        // Without '=', substr(0, npos) takes the whole pair as the name and the value stays empty.
        const std::string rawName = pair.substr(0, equals);
        if (rawName.empty())
            continue;
        std::string name = decode(rawName, '?');
        const std::string value = equals == std::string::npos ? std::string() : decode(pair.substr(equals + 1), '?');
        // Example: "?a[]=1&a[]=2&b=x&b=y" gives a as the vector ["1","2"] and b as "x". The suffix
        // is tested after decoding, so "a%5b%5d" is an array name too; a plain "a" before "a[]"
        // throws, while "a[]" before "a" keeps the vector.
        if (name.size() >= 2 && name.compare(name.size() - 2, 2, "[]") == 0) {
            name.resize(name.size() - 2);
            const auto present = m_attributes.find(name);
            if (present == m_attributes.end()) {
                Variant values = Variant::makeVector();
                values.push_back(Variant(value));
                m_attributes.emplace(name, std::move(values));
            } else if (present->second.isVector()) {
                present->second.push_back(Variant(value));
            } else {
                throw ArgumentException(
                    format("Invalid query - mixing array and non array values | query=%s", query.c_str()));
            }
        } else {
            m_attributes.emplace(name, Variant(value)); // the first value of a name stays
        }
    }
    return *this;
}

Variant Url::attribute(const std::string& name, const Variant& defaultValue) const
{
    const auto found = m_attributes.find(name);
    return found == m_attributes.end() ? defaultValue : found->second;
}

Url& Url::setAttribute(const std::string& name, const std::string& value)
{
    m_attributes.insert_or_assign(name, Variant(value));
    return *this;
}

Url& Url::eraseAttribute(const std::string& name)
{
    m_attributes.erase(name);
    return *this;
}

Url& Url::clearAttributes()
{
    m_attributes.clear();
    return *this;
}

bool Url::empty() const
{
    // Host and port are not consulted, so a URL holding only a host still counts as empty.
    return m_scheme.empty() && m_path.empty() && m_attributes.empty() && m_fragment.empty();
}

std::string Url::query() const
{
    if (m_attributes.empty())
        return {};
    std::string out = "?";
    // Names come out in the unordered map's iteration order, not parse order. A vector yields one
    // "name[]=item" pair per element, and an empty value, plain or in a vector, is written as the
    // bare name without '='.
    for (const auto& [name, value] : m_attributes) {
        if (value.isVector()) {
            const std::string arrayName = encode(name + "[]", EncodeSlash);
            for (const auto& item : value) {
                const Variant& element = item.value();
                out += arrayName;
                if (!element.empty()) {
                    out += '=';
                    out += encode(static_cast<std::string>(element), EncodeSlash);
                }
                out += '&';
            }
        } else {
            out += encode(name, EncodeSlash);
            if (!value.empty()) {
                out += '=';
                out += encode(static_cast<std::string>(value), EncodeSlash);
            }
            out += '&';
        }
    }
    // Every pair was followed by '&', so the trailing one is dropped here.
    while (!out.empty() && out.back() == '&')
        out.pop_back();
    return out;
}

std::string Url::toString() const
{
    std::string out;
    if (!m_scheme.empty()) {
        out += m_scheme;
        out += "://";
        out += Net::hostIPv6Aware(m_host);
        // The port appears only when it was set explicitly and is not 0.
        if (!m_defaultPort && m_port != 0)
            out += format(":%d", m_port);
    }
    out += encode(m_path, 0);
    if (!m_attributes.empty())
        out += query();
    if (!m_fragment.empty()) {
        out += '#';
        out += encode(m_fragment, EncodeSlash);
    }
    return out;
}

std::string Url::encode(const char* text, unsigned int flags)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        // Example: encode("a b/c", EncodeSlash) gives "a+b%2fc"; with flags 0 it gives "a+b/c".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' || c == '_' ||
            (c == '/' && (flags & EncodeSlash) == 0)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += Encoding::int2hexSmallLUT[byte >> 4];
            out += Encoding::int2hexSmallLUT[byte & 0x0F];
        }
    }
    return out;
}

std::string Url::encode(const std::string& text, unsigned int flags)
{
    return encode(text.c_str(), flags);
}

std::string Url::decode(const std::string& text, char invalid)
{
    // strlen stops at the first NUL, so anything after an embedded NUL is ignored.
    const size_t length = std::strlen(text.c_str());
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Fewer than two bytes after '%' is a cut-off escape: `invalid` is appended and
            // decoding ends.
            if (i + 2 >= length) {
                out += invalid;
                break;
            }
            // Non-hex digits count as 0, so "%41" gives 'A' and "%zz" gives NUL, which becomes
            // `invalid`.
            const char byte = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            out += byte == '\0' ? invalid : byte;
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Url::toJson() const
{
    Json::Object object;
    object.add("scheme", m_scheme)
        .add("host", m_host)
        .add("port", m_port)
        .add("defaultPort", m_defaultPort)
        .add("path", m_path)
        .add("attributes", m_attributes)
        .add("fragment", m_fragment);
    return object.toJson();
}

void Url::fromDto(const Variant& dto)
{
    m_scheme = static_cast<std::string>(dto["scheme"]);
    // The host passes through stripBrackets as in setHost, so a bracketed IPv6 host is stored
    // bare.
    m_host = stripBrackets(static_cast<std::string>(dto["host"]));
    m_port = static_cast<int>(dto["port"]);
    m_defaultPort = static_cast<bool>(dto["defaultPort"]);
    m_path = static_cast<std::string>(dto["path"]);
    m_attributes = dto["attributes"].toMap<Variant>();
    m_fragment = static_cast<std::string>(dto["fragment"]);
}

bool Url::operator==(const Url& other) const
{
    if (m_scheme != other.m_scheme || m_host != other.m_host || m_port != other.m_port || m_path != other.m_path ||
        m_fragment != other.m_fragment || m_attributes.size() != other.m_attributes.size())
        return false;
    // With equal sizes, finding each name of this map in the other with an equal value is enough,
    // since names are unique keys.
    for (const auto& [name, value] : m_attributes) {
        const auto found = other.m_attributes.find(name);
        if (found == other.m_attributes.end() || !sameAttribute(found->second, value))
            return false;
    }
    return true;
}

} // namespace Vorn
