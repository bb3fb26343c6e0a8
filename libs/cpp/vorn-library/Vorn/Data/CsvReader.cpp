/*
 * Parses ";"-separated lines with a three-state machine. FieldStart decides whether a field is
 * quoted, Unquoted copies up to the next separator, and Quoted copies up to a closing quote, with
 * a doubled quote as a literal. read takes line after line from the stream and appends one row per
 * line that is not blank.
 */
#include <Vorn/Data/CsvReader.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/FileStream.h>
#include <Vorn/Strings.h>

namespace Vorn::Data {

void CsvReader::read(IO::IStream& stream, Rows& rows)
{
    // Blank lines advance the count too, so error messages give the physical line.
    int lineNumber = 0;
    while (!stream.eof()) {
        const std::string line = stream.readLine();
        ++lineNumber;
        if (trim(line).empty())
            continue;
        std::vector<std::string> fields;
        parseLine(line, lineNumber, fields);
        rows.push_back(std::move(fields));
    }
}

void CsvReader::readFile(const std::string& path, Rows& rows)
{
    IO::FileStream stream(path, IO::FileStream::In);
    read(stream, rows);
    stream.close();
}

void CsvReader::parseLine(const std::string& line, int lineNumber, std::vector<std::string>& fields)
{
    enum class State { FieldStart, Unquoted, Quoted };
    State state = State::FieldStart;
    std::string field;
    size_t pos = 0;
    while (pos < line.size()) {
        const char c = line[pos];
        switch (state) {
        case State::FieldStart:
            field.clear();
            if (c == '"') {
                state = State::Quoted;
                ++pos;
            } else {
                // pos is not advanced here, so the same character is handled again as Unquoted. A
                // ';' right at a field start therefore ends an empty field.
                state = State::Unquoted;
            }
            break;
        case State::Unquoted:
            if (c == ';') {
                fields.push_back(std::move(field));
                field.clear();
                state = State::FieldStart;
            } else {
                field.push_back(c);
            }
            ++pos;
            break;
        case State::Quoted:
            if (c == '"') {
                // For example, "a""b"c;d gives the fields a"bc and d. The doubled quote becomes
                // one quote, the closing quote switches to Unquoted, and c is appended.
                if (pos + 1 < line.size() && line[pos + 1] == '"') {
                    field.push_back('"');
                    pos += 2;
                } else {
                    // The field goes on unquoted up to the next separator.
                    state = State::Unquoted;
                    ++pos;
                }
            } else {
                field.push_back(c);
                ++pos;
            }
            break;
        }
    }
    // Still Quoted at the end means the opening quote was never closed, as in the line " alone.
    if (state == State::Quoted)
        throw GenericException(format("CSV reader: Unexpected end of line | line=%d", lineNumber));
    // The last field is always pushed, so "a;" gives two fields, "a" and an empty one.
    fields.push_back(std::move(field));
}

} // namespace Vorn::Data
