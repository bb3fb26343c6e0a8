#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <Vorn/Console/CmdLine/SyntaxErrorException.h>
#include <Vorn/Export.h>

namespace Vorn::Console::CmdLine {

/// The arguments of a program or of one command, the options declared for them and the result of
/// parsing them. Declare options, then read: the first read parses once. Not thread-safe.
class VORN_API CmdLine {
public:
    CmdLine() = default;

    CmdLine& addSimpleOption(const std::string& name);
    CmdLine& addValueOption(const std::string& name);

    /// Replaces the raw arguments.
    void setCmdLine(const std::vector<std::string>& args);
    /// Splits the text at blanks ('"' groups) and appends the pieces to the raw arguments.
    void setCmdLine(const std::string& text);

    void parse() const;
    bool isOptionSet(const std::string& name) const;
    std::string optionValue(const std::string& name, const std::string& defaultValue) const;
    const std::vector<std::string>& args() const;
    int argCount() const;
    bool empty() const;
    const std::vector<std::string>& rawArgs() const { return m_rawArgs; }

private:
    bool isSimpleOption(const std::string& name) const;
    bool isValueOption(const std::string& name) const;
    bool isOption(const std::string& name) const;

    std::vector<std::string> m_rawArgs;
    std::unordered_set<std::string> m_simpleOptions;
    std::unordered_set<std::string> m_valueOptions;
    mutable bool m_parsed = false;
    mutable std::unordered_set<std::string> m_givenOptions;
    mutable std::unordered_map<std::string, std::string> m_optionValues;
    mutable std::vector<std::string> m_args;
};

/// One argument quoted by the Windows command-line rules (always in quotes, backslashes doubled before a quote).
VORN_API std::string escapeParam(const std::string& arg);

} // namespace Vorn::Console::CmdLine
