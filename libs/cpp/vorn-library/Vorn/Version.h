#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn {

class App;

/// A version of up to four numbers and an optional tag, such as 1.2.3-beta.
/// Ordering compares the numbers only; equality also compares the tag.
class VORN_API Version {
public:
    Version() = default;
    Version(int major, int minor, int revision, int build, const std::string& tag = {});
    Version(std::string_view text, char separator = '.', char tagSeparator = '-');

    Version& set(int major, int minor, int revision, int build, const std::string& tag = {});
    /// Throws ArgumentException "Invalid version syntax | version=%s | separator=%c"; the object keeps its value.
    Version& set(std::string_view text, char separator = '.', char tagSeparator = '-');
    static std::optional<Version> fromString(std::string_view text, char separator = '.', char tagSeparator = '-');

    /// major in bits 24-31, minor 16-23, revision 8-15, build 0-7; the tag is kept.
    Version& fromDword(unsigned int value);
    unsigned int toDword() const;

    std::string toString(bool withBuild = true, bool withTag = true, char separator = '.',
                         char tagSeparator = '-') const;

    int major() const { return m_major; }
    int minor() const { return m_minor; }
    int revision() const { return m_revision; }
    int build() const { return m_build; }
    std::string tag() const { return m_tag; }
    bool empty() const;

    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const { return !(*this == other); }
    bool operator<(const Version& other) const { return compareNumbers(other) < 0; }
    bool operator>(const Version& other) const { return compareNumbers(other) > 0; }
    bool operator<=(const Version& other) const { return compareNumbers(other) <= 0; }
    bool operator>=(const Version& other) const { return compareNumbers(other) >= 0; }

private:
    friend class App;
    bool parseString(std::string_view text, char separator, char tagSeparator);
    int compareNumbers(const Version& other) const;

    int m_major = 0;
    int m_minor = 0;
    int m_revision = 0;
    int m_build = 0;
    std::string m_tag;
};

} // namespace Vorn
