// docs/test-timing.md lists the suite's time bounds, one table row each: "file (Suite.Test)", then
// the bound. A row is only worth its place while the test it names exists and still bounds what
// the row says: this reads the table and the test sources and checks both.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path repository = fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "../../../../..";

struct Row {
    std::string text;
    std::string file;  ///< as the row writes it, under libs/cpp
    std::string suite; ///< the test's suite and name
    std::string test;
    std::string bound; ///< the Bound cell
};

std::vector<Row> rowsOfTheTable()
{
    std::vector<Row> rows;
    std::istringstream doc(Vorn::Test::readFile(repository / "docs" / "test-timing.md"));
    const std::regex where(R"(^\| (vorn-(?:library|platform)/\S+\.cpp) \((\w+)\.(\w+)\) \| ([^|]+) \|)");
    std::string line;
    while (std::getline(doc, line)) {
        if (!line.starts_with("| vorn-")) {
            continue;
        }
        std::smatch found;
        Row row{line, "", "", "", ""};
        if (std::regex_search(line, found, where)) {
            row = {line, found[1], found[2], found[3], found[4]};
        }
        rows.push_back(row);
    }
    return rows;
}

/// The file a row names: the platform's tests lie one folder deeper than the row writes.
fs::path sourceOf(const std::string& file)
{
    const fs::path cpp = repository / "libs" / "cpp";
    if (file.starts_with("vorn-platform/")) {
        return cpp / "vorn-platform" / file;
    }
    return cpp / file;
}

/// The regular expressions that find the bound a cell begins with in code, or none for "none".
std::vector<std::string> formsOf(const std::string& bound)
{
    std::smatch found;
    if (bound.starts_with("none")) {
        return {};
    }
    if (bound.starts_with("relative:")) {
        // "... N × ...": a factor of a comparison.
        if (std::regex_search(bound, found, std::regex(R"((\d+) ×)"))) {
            return {"\\b" + found[1].str() + " \\*"};
        }
        return {"(no factor in the cell)"};
    }
    if (std::regex_search(bound, found, std::regex(R"(^curl --max-time (\d+))"))) {
        return {"\"--max-time\", \"" + found[1].str() + "\""};
    }
    if (!std::regex_search(bound, found, std::regex(R"(^(\d+) (ms|s)\b)"))) {
        return {"(no bound at the start of the cell)"};
    }
    const long long number = std::stoll(found[1]);
    const long long ms = found[2] == "s" ? number * 1000 : number;
    const std::string n = std::to_string(number);
    // A count compared in an upper bound: seconds or milliseconds read from a log or a clock.
    std::vector<std::string> forms = {R"((EXPECT|ASSERT)_L[TE]\([^;]*,\s*)" + n + R"(\))",
                                      "milliseconds\\(" + std::to_string(ms) + "\\)",
                                      "[^\\w.]" + std::to_string(ms) + "ms\\b"};
    if (found[2] == "s") {
        forms.push_back("seconds\\(" + n + "\\)");
        forms.push_back("[^\\w.]" + n + "s\\b");
        if (number % 60 == 0) {
            forms.push_back("minutes\\(" + std::to_string(number / 60) + "\\)");
        }
    }
    return forms;
}

TEST(TestTimingDocTest, EveryRowNamesAnExistingTestAndTheBoundItHolds)
{
    const std::vector<Row> rows = rowsOfTheTable();
    ASSERT_GT(rows.size(), 50u) << "the table was not found";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 200));
        ASSERT_FALSE(row.test.empty()) << "a row begins with \"file (Suite.Test) | bound |\"";
        const fs::path file = sourceOf(row.file);
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        const std::string source = Vorn::Test::readFile(file);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(
            source, found, std::regex("TEST(_F|_P)?\\(\\s*" + row.suite + "\\s*,\\s*" + row.test + "\\s*\\)")))
            << "no such test in " << row.file;
        // The test's text runs to the next test; what comes before the first test (fixtures,
        // helpers) may hold a bound too.
        const std::size_t begin = static_cast<std::size_t>(found.position(0));
        const std::size_t next = source.find("\nTEST", begin + 1);
        const std::string body = source.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
        const std::string preamble = source.substr(0, source.find("\nTEST"));
        const std::vector<std::string> forms = formsOf(row.bound);
        if (forms.empty()) {
            continue;
        }
        // Looked for line by line: the standard library's matcher recurses over long texts.
        std::vector<std::string> lines;
        std::istringstream text(body + "\n" + preamble);
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        bool written = false;
        for (const std::string& form : forms) {
            const std::regex pattern(form);
            for (const std::string& line : lines) {
                written = written || std::regex_search(line, pattern);
            }
        }
        EXPECT_TRUE(written) << "the bound \"" << row.bound << "\" is not written in " << row.suite << "." << row.test;
    }
}

} // namespace
