#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn {
class Variant;
}
namespace Vorn::Net {
class IpAddress;
}

namespace Vorn::Net::Http {

/// FNV-1a (64 bit) over the name with ASCII letters folded to lower case.
struct VORN_API HashCaseAsciiInsensitive {
    size_t operator()(const std::string& name) const noexcept;
};

/// Equal length and equal bytes after folding 'A'..'Z' to lower case.
struct VORN_API EqualToAsciiCaseInsensitive {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

/// HTTP header fields: one value per name, names matched without regard to ASCII case. A stored
/// name keeps the letter case of its first insertion. Iteration follows the hash table, not the
/// insertion order. A plain value. The entries cleared or erased are kept (a few dozen) and filled
/// again by the next sets, so a message reused request after request (a server connection's)
/// does not allocate its headers anew each time.
class VORN_API Headers {
public:
    using Map = std::unordered_map<std::string, std::string, HashCaseAsciiInsensitive, EqualToAsciiCaseInsensitive>;

    Headers() = default;
    /// Copies the fields only; the kept entries stay with the original.
    Headers(const Headers& other);
    Headers(Headers&& other) noexcept = default;
    Headers& operator=(const Headers& other);
    Headers& operator=(Headers&& other) noexcept = default;
    ~Headers();

    static const std::string CONTENT_LENGTH;
    static const std::string CONTENT_TYPE;
    static const std::string AUTHORIZATION_HEADER;

    Headers& set(const std::string& name, const std::string& value);
    Headers& set(const std::string& name, const char* value);
    Headers& set(const std::string& name, int64_t value);
    Headers& setContentLength(int64_t length);
    /// An empty type erases the header.
    Headers& setContentType(const std::string& type);
    Headers& erase(const std::string& name);
    Headers& clear();
    void setKeepAlive(bool keepAlive);

    bool isSet(const std::string& name) const;
    const std::string& get(const std::string& name, const std::string& defaultValue) const;
    /// Read as std::stoll reads (leading number, rest ignored); its exceptions propagate.
    int64_t get(const std::string& name, int64_t defaultValue) const;
    std::optional<int64_t> contentLength() const;
    std::string contentType() const;
    std::string authorizationHeader() const;
    /// The first address of "X-Forwarded-For" (zone cut off), empty when absent or no literal.
    std::optional<Vorn::Net::IpAddress> getFirstForwardedAddress() const;

    /// "Name: value\r\n" for each header.
    std::string toString() const;
    /// A JSON object of the headers, names and values escaped.
    std::string toJson() const;
    /// Adds the members of a map (values as text); a vector's elements go under the empty name.
    void fromDto(const Vorn::Variant& dto);

    const Map& headers() const { return m_headers; }

private:
    void keep(Map::node_type&& node);

    Map m_headers;
    /// Entries taken out, their strings' storage kept for the next sets.
    std::vector<Map::node_type> m_spare;
};

} // namespace Vorn::Net::Http
