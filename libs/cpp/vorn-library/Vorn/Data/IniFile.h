#pragma once

#include <Vorn/Export.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Vorn::Data {

/// An in-memory INI reader over bytes (no charset conversion; a UTF-8 byte-order mark at the very
/// start of the text is skipped, anywhere else it is an ordinary byte). It walks the
/// text section by section and key by key, and answers keyed lookups in the current section with
/// typed conversions. Blanks are the bytes 0x0E to 0x20 (a tab is not one); LF and CR end lines.
/// Walking and lookups share one read position. Not thread-safe.
class VORN_API IniFile {
public:
    /// One line as the walk and the lookups read it.
    struct Line {
        enum class Kind {
            Empty,        ///< nothing but blanks, or a comment (first byte ';' or '#')
            Header,       ///< "[name]": `name` is the section's name
            BrokenHeader, ///< begins with "[" but is no header; it ends the values of the section above
            Value,        ///< "key = value": `name` and `value` as read (a quoted name unquoted)
            Other,        ///< holds something but no "key=value": skipped
        };
        Kind kind = Kind::Empty;
        std::string name;
        std::string value;
        /// Header: what follows its "]" on the line, which the reader passes over.
        std::string rest;
    };
    /// Reads one line (without its line end) as the reader reads it, so that a check of a file
    /// agrees with what the reader applies. Throws GenericException "Line too long" where the
    /// reader would.
    static Line readLine(const std::string& line);

    IniFile() = default;
    ~IniFile();

    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;
    IniFile(IniFile&&) = default;
    IniFile& operator=(IniFile&&) = default;

    /// Reads the whole file; a file error propagates and leaves the reader empty.
    void open(const std::string& path);
    void fromString(const std::string& text);
    void close();
    void resetPos() { m_pos = 0; }

    /// Finds, from the start of the text, the header whose name equals `name` without regard to
    /// ASCII case (null: the first header) and moves to the line after it.
    bool setSection(const char* name);
    /// As setSection, searching from the current position.
    bool nextSection(const char* name);
    /// The next header from the current position: its name as written; false at the end.
    bool nextSection(std::string& name);
    /// The next key/value line of the current section; false at the end of the text or at a line
    /// beginning with "[". Comment lines, empty lines and lines without "=" are skipped.
    bool nextValue(std::string& key, std::string& value);
    /// The number of the line (1 for the first) of the header or key/value line the walk read last,
    /// counted as an editor counts: LF, CR LF and a lone CR each end one line; 0 before the walk.
    int lineNumber();
    /// The path the text was opened from; empty for a text given as a string.
    const std::string& path() const { return m_path; }

    // Keyed lookups in the current section from the current position; they do not move it.
    std::string valueString(const char* key, const char* defaultValue) const;
    int valueInt(const char* key, int defaultValue) const;
    uint32_t valueUnsignedLong(const char* key, uint32_t defaultValue) const;
    float valueFloat(const char* key, float defaultValue) const;
    std::chrono::milliseconds valueMilliseconds(const char* key, std::chrono::milliseconds defaultValue) const;
    bool valueBool(const char* key, bool defaultValue) const;
    std::vector<std::string> valueStringArray(const std::string& key,
                                              const std::vector<std::string>& defaultValue) const;
    std::vector<double> valueDoubleArray(const std::string& key, const std::vector<double>& defaultValue) const;

private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    void skipByteOrderMark();
    /// `headerStart`, when given, gets where the header's line begins.
    size_t findSection(size_t from, const char* name, std::string* foundName, size_t* headerStart = nullptr) const;
    /// The position of the key's value (after "=" and blanks), searching from `from`; npos when
    /// the key is not in the section.
    size_t findField(const std::string& key, size_t from) const;

    std::string m_text;
    std::string m_path;
    size_t m_pos = 0;
    /// Where the line the walk read last begins; npos before the walk.
    size_t m_lineStart = npos;
    /// Line ends counted up to m_countedTo, so a walk from start to end counts each byte once.
    size_t m_countedTo = 0;
    int m_countedEnds = 0;
};

} // namespace Vorn::Data
