#pragma once
// A console line of the platform log read back as docs/host.md says a reader reads it: a test's
// check that each line is one record whose fields are the record's own.

#include <optional>
#include <string>

namespace VornPlatform::Test {

/// The fields of one console line, unescaped; subsystem and level without their padding.
struct ConsoleRecord {
    std::string time;
    std::string level;
    std::string subsystem;
    std::string context;
    std::string message;
    std::string source; ///< "file(line)"
    std::string data;
};

/// The record one console line (without its line break) holds; none for a line that is not one
/// (too few fields, an escape the writer does not write).
std::optional<ConsoleRecord> readConsoleLine(const std::string& line);

} // namespace VornPlatform::Test
