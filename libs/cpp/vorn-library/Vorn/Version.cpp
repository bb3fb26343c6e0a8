/*
 * Holds a version of four numbers and an optional tag, and converts it to and from text and a
 * packed 32-bit word. parseString builds the numbers and tag in locals. It writes them to the
 * object through set only when the whole text is accepted, so a failed parse leaves the object
 * unchanged. set(text) turns that failure into an ArgumentException, and fromString turns it into
 * an empty optional. Ordering compares only the four numbers, from major to build, while equality
 * also needs equal tags.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Version.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Vorn {

Version::Version(int major, int minor, int revision, int build, const std::string& tag)
    : m_major(major), m_minor(minor), m_revision(revision), m_build(build), m_tag(tag)
{
}

Version::Version(std::string_view text, char separator, char tagSeparator)
{
    set(text, separator, tagSeparator);
}

Version& Version::set(int major, int minor, int revision, int build, const std::string& tag)
{
    m_major = major;
    m_minor = minor;
    m_revision = revision;
    m_build = build;
    m_tag = tag;
    return *this;
}

Version& Version::set(std::string_view text, char separator, char tagSeparator)
{
    if (!parseString(text, separator, tagSeparator)) {
        throw ArgumentException(format("Invalid version syntax | version=%.*s | separator=%c",
                                       static_cast<int>(text.size()), text.data(), separator));
    }
    return *this;
}

std::optional<Version> Version::fromString(std::string_view text, char separator, char tagSeparator)
{
    Version version;
    if (!version.parseString(text, separator, tagSeparator)) {
        return std::nullopt;
    }
    return version;
}

// Example with the defaults: "1.2.3-beta" reads 1, 2 and 3 and stores "beta" as the tag, leaving
// build at 0, and "1.2" gives 1.2.0.0. An empty text, a trailing separator ("1.") or any other
// character after a number returns false.
bool Version::parseString(std::string_view text, char separator, char tagSeparator)
{
    int numbers[4] = {0, 0, 0, 0};
    std::string tag;
    size_t pos = 0;
    int index = 0;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto commit = [&] {
        set(numbers[0], numbers[1], numbers[2], numbers[3], tag);
        return true;
    };
    while (index < 4) {
        if (pos >= text.size() || !isDigit(text[pos])) {
            return false;
        }
        // Up to ten digits; a value beyond int32 cannot be held, so it fails like a malformed one.
        int64_t value = 0;
        size_t digits = 0;
        while (pos < text.size() && isDigit(text[pos])) {
            if (++digits > 10) {
                return false;
            }
            value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        // Ten digits fit in int64 without overflow, so this bound check is exact: 2147483647
        // passes and 2147483648 fails.
        if (value > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        numbers[index] = static_cast<int>(value);
        if (pos >= text.size()) {
            return commit();
        }
        const char c = text[pos++];
        if (c == separator) {
            if (c == tagSeparator) {
                tag.assign(text.substr(pos));
                return commit();
            }
            ++index;
        } else if (c == tagSeparator) {
            tag.assign(text.substr(pos));
            return commit();
        } else {
            return false;
        }
    }
    return commit();
}

Version& Version::fromDword(unsigned int value)
{
    // Example: 0x01020304 gives major 1, minor 2, revision 3 and build 4.
    m_major = static_cast<int>((value >> 24) & 0xFF);
    m_minor = static_cast<int>((value >> 16) & 0xFF);
    m_revision = static_cast<int>((value >> 8) & 0xFF);
    m_build = static_cast<int>(value & 0xFF);
    return *this;
}

unsigned int Version::toDword() const
{
    const auto byte = [](int n) { return static_cast<unsigned int>(std::min(n, 255)) & 0xFFu; };
    return byte(m_major) << 24 | byte(m_minor) << 16 | byte(m_revision) << 8 | byte(m_build);
}

std::string Version::toString(bool withBuild, bool withTag, char separator, char tagSeparator) const
{
    std::string text =
        withBuild ? format("%d%c%d%c%d%c%d", m_major, separator, m_minor, separator, m_revision, separator, m_build)
                  : format("%d%c%d%c%d", m_major, separator, m_minor, separator, m_revision);
    if (withTag && !m_tag.empty()) {
        text += tagSeparator;
        text += m_tag;
    }
    return text;
}

bool Version::empty() const
{
    return m_major == 0 && m_minor == 0 && m_revision == 0 && m_build == 0 && m_tag.empty();
}

bool Version::operator==(const Version& other) const
{
    return compareNumbers(other) == 0 && m_tag == other.m_tag;
}

int Version::compareNumbers(const Version& other) const
{
    const int mine[4] = {m_major, m_minor, m_revision, m_build};
    const int theirs[4] = {other.m_major, other.m_minor, other.m_revision, other.m_build};
    for (int i = 0; i < 4; ++i) {
        if (mine[i] != theirs[i]) {
            return mine[i] < theirs[i] ? -1 : 1;
        }
    }
    return 0;
}

} // namespace Vorn
