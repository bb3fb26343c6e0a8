#include <Vorn/Data/IniFile.h>

#include <Vorn/Data/DurationText.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/FileStream.h>
#include <Vorn/Strings.h>

#include <limits>
#include <stdexcept>

namespace Vorn::Data {

namespace {

// Longest value, and longest name, that a line may hold.
constexpr size_t kMaxValueLength = 1022;
constexpr size_t kMaxNameLength = 1023;

// The scanner works on the text by length: a NUL byte is an ordinary control byte, not the end.
class Scanner {
public:
    Scanner(const std::string& text, size_t pos) : m_text(text), m_pos(pos) {}

    size_t pos() const { return m_pos; }
    bool atEnd() const { return m_pos >= m_text.size(); }
    unsigned char peek() const { return atEnd() ? 0 : static_cast<unsigned char>(m_text[m_pos]); }

    // A tab counts as a space: "\tport = 1" is what its writer means by "port=1".
    static bool isBlank(unsigned char c) { return c == '\t' || (c >= 0x0E && c <= 0x20); }
    static bool isLineEnd(unsigned char c) { return c == '\n' || c == '\r'; }
    static bool isNameStop(unsigned char c)
    {
        return c == '#' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']';
    }

    void advance() { ++m_pos; }

    void skipBlanks()
    {
        while (!atEnd() && isBlank(peek()))
            ++m_pos;
    }

    // Past the end of the current line and its one line-end byte (CR LF leaves an empty line
    // between them, which every walk skips).
    void skipLine()
    {
        while (!atEnd() && !isLineEnd(peek()))
            ++m_pos;
        if (!atEnd())
            ++m_pos;
    }

    // A name that is used (a header's, a key's, an array element) holds at most 1023 bytes. A long
    // run of text on a line that turns out to be no header or value line is skipped as before.
    static const std::string& checked(const std::string& name)
    {
        if (name.size() > kMaxNameLength)
            throw GenericException("Line too long");
        return name;
    }

    // A section name, key or array element: quoted ("" for a quote) or unquoted (trailing spaces
    // removed).
    std::string readName()
    {
        skipBlanks();
        std::string name;
        if (peek() == '"' && !atEnd()) {
            ++m_pos;
            while (!atEnd()) {
                const unsigned char c = peek();
                if (c <= 0x0D || c >= 0x80)
                    break;
                if (c == '"') {
                    ++m_pos;
                    if (peek() != '"' || atEnd())
                        break;
                }
                append(name, c);
                ++m_pos;
            }
            return name;
        }
        while (!atEnd()) {
            const unsigned char c = peek();
            if (c < 0x20 || c >= 0x80 || isNameStop(c))
                break;
            append(name, c);
            ++m_pos;
        }
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        return name;
    }

    // The rest of the line as a value: control bytes dropped, everything else kept.
    std::string readValue()
    {
        std::string value;
        while (!atEnd() && !isLineEnd(peek())) {
            const unsigned char c = peek();
            if (c >= 0x20) {
                if (value.size() == kMaxValueLength)
                    throw GenericException("Line too long");
                value.push_back(static_cast<char>(c));
            }
            ++m_pos;
        }
        if (!atEnd())
            ++m_pos;
        return value;
    }

    // At the start of a line: a header line gives its name and moves past the line.
    bool readHeader(std::string& name, std::string* rest = nullptr)
    {
        const size_t start = m_pos;
        skipBlanks();
        if (peek() != '[' || atEnd()) {
            m_pos = start;
            return false;
        }
        ++m_pos;
        std::string candidate = readName();
        skipBlanks();
        if (peek() != ']' || atEnd()) {
            m_pos = start;
            return false;
        }
        if (rest != nullptr) {
            const size_t after = m_pos + 1;
            size_t end = after;
            while (end < m_text.size() && !isLineEnd(m_text[end]))
                ++end;
            *rest = m_text.substr(after, end - after);
        }
        skipLine();
        name = checked(candidate);
        return true;
    }

    // At the start of a line: the next line of the section that holds "key = value", up to the
    // value; false at the end of the text or at a line beginning with "[".
    bool nextKey(std::string& key)
    {
        for (;;) {
            skipBlanks();
            if (atEnd() || peek() == '[')
                return false;
            key = readName();
            skipBlanks();
            if (peek() == '=' && !atEnd()) {
                checked(key);
                ++m_pos;
                skipBlanks();
                return true;
            }
            skipLine();
        }
    }

private:
    static void append(std::string& name, unsigned char c) { name.push_back(static_cast<char>(c)); }

    const std::string& m_text;
    size_t m_pos;
};

bool equalsFolded(const std::string& a, const char* b)
{
    return toLower(a) == toLower(b);
}

} // namespace

IniFile::~IniFile() = default;

IniFile::Line IniFile::readLine(const std::string& text)
{
    Line line;
    if (Scanner(text, 0).readHeader(line.name, &line.rest)) {
        line.kind = Line::Kind::Header;
        return line;
    }
    Scanner scanner(text, 0);
    scanner.skipBlanks();
    if (scanner.atEnd() || scanner.peek() == ';' || scanner.peek() == '#') {
        line.kind = Line::Kind::Empty;
        return line;
    }
    if (scanner.peek() == '[') {
        line.kind = Line::Kind::BrokenHeader;
        return line;
    }
    if (scanner.nextKey(line.name)) {
        line.kind = Line::Kind::Value;
        line.value = scanner.readValue();
        return line;
    }
    line.name.clear();
    line.kind = Line::Kind::Other;
    return line;
}

void IniFile::open(const std::string& path)
{
    close();
    IO::FileStream stream(path, IO::FileStream::In);
    m_text = stream.toString();
    stream.close();
    m_path = path;
    skipByteOrderMark();
}

void IniFile::fromString(const std::string& text)
{
    m_text = text;
    skipByteOrderMark();
}

void IniFile::skipByteOrderMark()
{
    // Editors on some systems start a UTF-8 file with one; left in, it hides the first header.
    m_pos = 0;
    m_lineStart = npos;
    m_countedTo = 0;
    m_countedEnds = 0;
    if (m_text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        m_text.erase(0, 3);
}

void IniFile::close()
{
    m_text.clear();
    m_text.shrink_to_fit();
    m_path.clear();
    m_pos = 0;
    m_lineStart = npos;
    m_countedTo = 0;
    m_countedEnds = 0;
}

int IniFile::lineNumber()
{
    if (m_lineStart == npos)
        return 0;
    if (m_lineStart < m_countedTo) {
        m_countedTo = 0;
        m_countedEnds = 0;
    }
    for (; m_countedTo < m_lineStart; ++m_countedTo) {
        const char c = m_text[m_countedTo];
        // CR LF is one end: its CR is counted at the LF.
        if (c == '\n' || (c == '\r' && (m_countedTo + 1 >= m_text.size() || m_text[m_countedTo + 1] != '\n')))
            ++m_countedEnds;
    }
    return m_countedEnds + 1;
}

size_t IniFile::findSection(size_t from, const char* name, std::string* foundName, size_t* headerStart) const
{
    Scanner scanner(m_text, from);
    while (!scanner.atEnd()) {
        std::string header;
        const size_t lineStart = scanner.pos();
        if (scanner.readHeader(header)) {
            if (!name || equalsFolded(header, name)) {
                if (foundName)
                    *foundName = std::move(header);
                if (headerStart)
                    *headerStart = lineStart;
                return scanner.pos();
            }
        } else {
            scanner.skipLine();
        }
    }
    return npos;
}

bool IniFile::setSection(const char* name)
{
    const size_t found = findSection(0, name, nullptr);
    if (found == npos)
        return false;
    m_pos = found;
    return true;
}

bool IniFile::nextSection(const char* name)
{
    const size_t found = findSection(m_pos, name, nullptr);
    if (found == npos)
        return false;
    m_pos = found;
    return true;
}

bool IniFile::nextSection(std::string& name)
{
    std::string header;
    size_t headerStart = npos;
    const size_t found = findSection(m_pos, nullptr, &header, &headerStart);
    if (found == npos)
        return false;
    m_pos = found;
    m_lineStart = headerStart;
    name = std::move(header);
    return true;
}

bool IniFile::nextValue(std::string& key, std::string& value)
{
    Scanner scanner(m_text, m_pos);
    std::string foundKey;
    if (!scanner.nextKey(foundKey))
        return false;
    // The key's line: the value begins on it.
    m_lineStart = scanner.pos();
    std::string foundValue = scanner.readValue();
    m_pos = scanner.pos();
    key = std::move(foundKey);
    value = std::move(foundValue);
    return true;
}

size_t IniFile::findField(const std::string& key, size_t from) const
{
    Scanner scanner(m_text, from);
    std::string found;
    while (scanner.nextKey(found)) {
        if (equalsFolded(found, key.c_str()))
            return scanner.pos();
        scanner.skipLine();
    }
    return npos;
}

std::string IniFile::valueString(const char* key, const char* defaultValue) const
{
    const size_t field = findField(key, m_pos);
    std::string value;
    if (field != npos)
        value = Scanner(m_text, field).readValue();
    if (value.empty() && defaultValue)
        return defaultValue;
    return value;
}

int IniFile::valueInt(const char* key, int defaultValue) const
{
    const std::string text = valueString(key, nullptr);
    return text.empty() ? defaultValue : std::stoi(text);
}

uint32_t IniFile::valueUnsignedLong(const char* key, uint32_t defaultValue) const
{
    const std::string text = valueString(key, nullptr);
    if (text.empty())
        return defaultValue;
    // unsigned long is 64 bits here: keep the 32-bit range, with a negated value wrapping
    // within 32 bits as the standard conversion does there.
    const unsigned long long value = std::stoull(text);
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    const bool negative = first != std::string::npos && text[first] == '-';
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (magnitude > std::numeric_limits<uint32_t>::max())
        throw std::out_of_range("stoul argument out of range");
    return negative ? static_cast<uint32_t>(0U - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(value);
}

float IniFile::valueFloat(const char* key, float defaultValue) const
{
    const std::string text = valueString(key, nullptr);
    return text.empty() ? defaultValue : std::stof(text);
}

std::chrono::milliseconds IniFile::valueMilliseconds(const char* key, std::chrono::milliseconds defaultValue) const
{
    const std::string text = valueString(key, nullptr);
    if (text.empty())
        return defaultValue;
    const auto duration = parseDurationText(text);
    if (!duration)
        throw GenericException(format("INI: Invalid duration value | field=%s | value=%s", key, text.c_str()));
    if (*duration > longestDuration)
        throw GenericException(
            format("INI: Invalid duration value | field=%s | value=%s | longest=%lldh", key, text.c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::hours>(longestDuration).count())));
    return *duration;
}

bool IniFile::valueBool(const char* key, bool defaultValue) const
{
    const std::string text = valueString(key, nullptr);
    if (text.empty())
        return defaultValue;
    const std::string lower = toLower(text);
    return lower == "1" || lower == "true" || lower == "yes";
}

std::vector<std::string> IniFile::valueStringArray(const std::string& key,
                                                   const std::vector<std::string>& defaultValue) const
{
    std::vector<std::string> elements;
    size_t from = m_pos;
    for (size_t field; (field = findField(key, from)) != npos;) {
        Scanner scanner(m_text, field);
        while (!scanner.atEnd()) {
            elements.push_back(Scanner::checked(scanner.readName()));
            scanner.skipBlanks();
            if (scanner.peek() != ',' || scanner.atEnd())
                break;
            scanner.advance();
        }
        from = scanner.pos();
    }
    return elements.empty() ? defaultValue : elements;
}

std::vector<double> IniFile::valueDoubleArray(const std::string& key, const std::vector<double>& defaultValue) const
{
    const std::vector<std::string> elements = valueStringArray(key, {});
    if (elements.empty())
        return defaultValue;
    std::vector<double> values;
    values.reserve(elements.size());
    for (const std::string& element : elements)
        values.push_back(std::stod(element));
    return values;
}

} // namespace Vorn::Data
