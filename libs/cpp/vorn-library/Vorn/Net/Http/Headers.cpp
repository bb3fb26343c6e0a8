/*
 * Keeps HTTP header fields in a hash map keyed by name, with ASCII case folded in both the hash
 * and the equality, so "content-length" and "Content-Length" find the same entry. Erase and clear
 * extract map nodes instead of destroying them and park up to kMaxSpare of them in m_spare. Set
 * refills a parked node before it allocates a new one. The typed getters and the forwarded-address
 * lookup read through the same map. toString and toJson write it out in hash-table order.
 */
#include <Vorn/Json/Writer.h>
#include <Vorn/Net/Http/Headers.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Strings.h>
#include <Vorn/Variant.h>

namespace Vorn::Net::Http {

namespace {

// Only 'A' to 'Z' are changed; bytes 0x80 and up pass through, so non-ASCII letters are compared
// as raw bytes.
inline unsigned char foldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

const std::string kEmpty;
// More than a usual request or response holds; a message that once held hundreds does not keep them all.
constexpr size_t kMaxSpare = 32;

} // namespace

size_t HashCaseAsciiInsensitive::operator()(const std::string& name) const noexcept
{
    // Each byte is folded before it is hashed, so names that differ only in ASCII case hash alike,
    // as the map's case-insensitive equality requires.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        hash ^= foldAscii(static_cast<unsigned char>(c));
        hash *= 0x100000001b3ULL;
    }
    return static_cast<size_t>(hash);
}

bool EqualToAsciiCaseInsensitive::operator()(const std::string& a, const std::string& b) const noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldAscii(static_cast<unsigned char>(a[i])) != foldAscii(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

const std::string Headers::CONTENT_LENGTH = "Content-Length";
const std::string Headers::CONTENT_TYPE = "Content-Type";
const std::string Headers::AUTHORIZATION_HEADER = "Authorization";

Headers::Headers(const Headers& other) : m_headers(other.m_headers) {}

Headers& Headers::operator=(const Headers& other)
{
    m_headers = other.m_headers; // reuses this map's entries for the copies
    return *this;
}

Headers::~Headers() = default;

Headers& Headers::set(const std::string& name, const std::string& value)
{
    auto found = m_headers.find(name);
    if (found != m_headers.end()) {
        found->second = value; // the stored name keeps its first letter case
    } else if (!m_spare.empty()) {
        // A spare node still holds the strings of an erased field, and assigning into them can
        // reuse their storage. The name was not found, so the insert cannot collide.
        Map::node_type node = std::move(m_spare.back());
        m_spare.pop_back();
        node.key() = name;
        node.mapped() = value;
        m_headers.insert(std::move(node));
    } else {
        m_headers.emplace(name, value);
    }
    return *this;
}

void Headers::keep(Map::node_type&& node)
{
    // Nodes past the limit are dropped here, which frees their strings.
    if (m_spare.size() < kMaxSpare) {
        m_spare.push_back(std::move(node));
    }
}

Headers& Headers::set(const std::string& name, const char* value)
{
    return set(name, std::string(value));
}

Headers& Headers::set(const std::string& name, int64_t value)
{
    return set(name, std::to_string(value));
}

Headers& Headers::setContentLength(int64_t length)
{
    return set(CONTENT_LENGTH, length);
}

Headers& Headers::setContentType(const std::string& type)
{
    if (type.empty()) {
        return erase(CONTENT_TYPE);
    }
    return set(CONTENT_TYPE, type);
}

Headers& Headers::erase(const std::string& name)
{
    // An absent name yields an empty node, and nothing is kept.
    if (Map::node_type node = m_headers.extract(name)) {
        keep(std::move(node));
    }
    return *this;
}

Headers& Headers::clear()
{
    // Each field is extracted rather than erased so that its node can go to the spare list; past
    // 32 the rest are freed.
    while (!m_headers.empty()) {
        keep(m_headers.extract(m_headers.begin()));
    }
    return *this;
}

void Headers::setKeepAlive(bool keepAlive)
{
    set("Connection", keepAlive ? "keep-alive" : "close");
}

bool Headers::isSet(const std::string& name) const
{
    return m_headers.find(name) != m_headers.end();
}

const std::string& Headers::get(const std::string& name, const std::string& defaultValue) const
{
    auto found = m_headers.find(name);
    return found != m_headers.end() ? found->second : defaultValue;
}

int64_t Headers::get(const std::string& name, int64_t defaultValue) const
{
    auto found = m_headers.find(name);
    // A value such as "12abc" gives 12; "abc" makes std::stoll throw std::invalid_argument.
    return found != m_headers.end() ? std::stoll(found->second) : defaultValue;
}

std::optional<int64_t> Headers::contentLength() const
{
    auto found = m_headers.find(CONTENT_LENGTH);
    if (found == m_headers.end()) {
        return std::nullopt;
    }
    return std::stoll(found->second);
}

std::string Headers::contentType() const
{
    return get(CONTENT_TYPE, kEmpty);
}

std::string Headers::authorizationHeader() const
{
    return get(AUTHORIZATION_HEADER, kEmpty);
}

std::optional<IpAddress> Headers::getFirstForwardedAddress() const
{
    const std::string& value = get("X-Forwarded-For", kEmpty);
    if (value.empty()) {
        return std::nullopt;
    }
    const std::vector<std::string> parts = explode(value, ",", 10000000);
    if (parts.empty()) {
        return std::nullopt;
    }
    std::string first = trim(parts.front());
    // A zone suffix, as in "fe80::1%eth0", is cut off before the text is parsed.
    const size_t zone = first.find('%');
    if (zone != std::string::npos) {
        first.resize(zone);
    }
    return stringToIp(first);
}

std::string Headers::toString() const
{
    std::string text;
    for (const auto& [name, value] : m_headers) {
        text.append(name).append(": ").append(value).append("\r\n");
    }
    return text;
}

std::string Headers::toJson() const
{
    std::string json = "{";
    for (const auto& [name, value] : m_headers) {
        // When only the opening brace is present, no member has been written yet, so no comma goes
        // first.
        if (json.size() > 1) {
            json += ',';
        }
        // Names set in code or merged from a DTO may hold any byte, so they are escaped like values.
        json.append(Vorn::Json::_encodeString(name)).append(":").append(Vorn::Json::_encodeString(value));
    }
    json += '}';
    return json;
}

void Headers::fromDto(const Variant& dto)
{
    if (dto.isVector()) {
        for (const auto& element : dto) {
            set(std::string(), static_cast<std::string>(element.value()));
        }
        return;
    }
    for (const auto& member : dto) {
        set(member.key(), static_cast<std::string>(member.value()));
    }
}

} // namespace Vorn::Net::Http
