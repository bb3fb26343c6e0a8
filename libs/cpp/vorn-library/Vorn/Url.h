#pragma once

#include <string>
#include <unordered_map>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

namespace Vorn {

/// A parsed URL: scheme, host, port, path, query attributes and fragment; the text form is rebuilt
/// on demand. A query attribute holds a string, or a vector of strings when its name was written
/// with "[]". Absolute URLs have a scheme ("http://host:port/path?query#fragment", no user
/// information); relative ones begin with "/". The parser is a single linear pass, so any length of
/// outside text is safe. A plain value.
class VORN_API Url {
public:
    using Attributes = std::unordered_map<std::string, Variant>;

    Url() = default;
    Url(const std::string& text);
    Url(const char* text) : Url(std::string(text)) {}
    explicit Url(const Variant& dto);

    /// Parses the text; GenericException "Invalid URL syntax | url=%s" leaves the URL cleared.
    /// A port outside 1 to 65535 is invalid syntax.
    Url& setUrl(const std::string& text);
    Url& clear();
    /// Stores the host without one leading "[" and one trailing "]".
    Url& setHost(const std::string& host);
    Url& setPort(int port);
    /// GenericException "URL: Path must begin with a slash" for a non-empty path without one.
    Url& setPath(const std::string& path);
    Url& setFragment(const std::string& fragment);
    /// Replaces the attributes with those of a query text that begins with "?" (empty: none).
    Url& setQuery(const std::string& query);

    Variant attribute(const std::string& name, const Variant& defaultValue) const;
    Url& setAttribute(const std::string& name, const std::string& value);
    Url& eraseAttribute(const std::string& name);
    Url& clearAttributes();

    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    bool defaultPort() const { return m_defaultPort; }
    const std::string& path() const { return m_path; }
    const std::string& fragment() const { return m_fragment; }
    const Attributes& attributes() const { return m_attributes; }
    bool empty() const;
    bool absolute() const { return !m_scheme.empty(); }
    bool relative() const { return m_scheme.empty(); }

    /// "?name=value&..." with every attribute encoded ("" without attributes).
    std::string query() const;
    std::string toString() const;

    /// Percent-encoding up to the first NUL: letters, digits, "-", "." and "_" stay, a space becomes
    /// "+", "/" stays unless bit 0 of flags is set, every other byte becomes "%xx" (lower case).
    static std::string encode(const char* text, unsigned int flags);
    static std::string encode(const std::string& text, unsigned int flags);
    /// Percent-decoding up to the first NUL: "+" is a space, "%xx" a byte (a non-hex digit counts
    /// as 0); a decoded NUL or a cut-off escape gives the byte `invalid`.
    static std::string decode(const std::string& text, char invalid);

    /// The text with the password of any user information ("user:password@") replaced by "****",
    /// for messages that name a URL from outside.
    static std::string withoutPasswords(std::string text);

    /// {"scheme","host","port","defaultPort","path","attributes","fragment"}.
    std::string toJson() const;
    /// Reads the seven members of toJson; a missing one throws the variant's key error.
    void fromDto(const Variant& dto);

    /// Everything but the defaultPort flag.
    bool operator==(const Url& other) const;
    bool operator!=(const Url& other) const { return !(*this == other); }

private:
    void parse(const std::string& text);
    static std::string stripBrackets(const std::string& host);

    std::string m_scheme;
    std::string m_host;
    int m_port = 0;
    bool m_defaultPort = true;
    std::string m_path;
    Attributes m_attributes;
    std::string m_fragment;
};

} // namespace Vorn
