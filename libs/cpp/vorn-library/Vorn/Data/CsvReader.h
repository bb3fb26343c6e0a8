#pragma once

#include <Vorn/Export.h>

#include <string>
#include <vector>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Data {

/// Reads ";"-separated text into rows of fields. A field may be quoted with '"' ("" inside quotes
/// is one quote; text after the closing quote is appended); nothing is trimmed inside fields.
/// Lines holding only white space are skipped, but counted for error messages. Holds no state.
class VORN_API CsvReader {
public:
    using Rows = std::vector<std::vector<std::string>>;

    /// Appends one row for every line of the stream that is not blank. A line whose quotes are not
    /// closed throws GenericException "CSV reader: Unexpected end of line | line=%d".
    void read(IO::IStream& stream, Rows& rows);
    /// read over the file, opened for reading; file errors propagate.
    void readFile(const std::string& path, Rows& rows);

private:
    void parseLine(const std::string& line, int lineNumber, std::vector<std::string>& fields);
};

} // namespace Vorn::Data
