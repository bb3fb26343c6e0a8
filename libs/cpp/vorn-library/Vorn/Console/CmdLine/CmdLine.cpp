/*
 * Raw arguments are taken either as given or split from one command string, then parsed lazily
 * against option names declared beforehand into positional arguments, simple flags and option
 * values. Names are compared in lower case. Every reader calls parse, which runs only once, so
 * declare options and set the raw arguments before the first read: later changes are not seen.
 */
#include <Vorn/Console/CmdLine/CmdLine.h>
#include <Vorn/Format.h>
#include <Vorn/Strings.h>

namespace Vorn::Console::CmdLine {

SyntaxErrorException::~SyntaxErrorException() = default;

CmdLine& CmdLine::addSimpleOption(const std::string& name)
{
    // Names are stored lowered, so "Verbose" after "verbose" is a duplicate. A name declared as
    // both kinds is parsed as simple, since parse checks that set first.
    if (!m_simpleOptions.insert(toLower(name)).second) {
        throw GenericException(
            format("Can not add simple option '%s' to command line - option already added.", name.c_str()));
    }
    return *this;
}

CmdLine& CmdLine::addValueOption(const std::string& name)
{
    if (!m_valueOptions.insert(toLower(name)).second) {
        throw GenericException(
            format("Can not add value option '%s' to command line - option already added.", name.c_str()));
    }
    return *this;
}

void CmdLine::setCmdLine(const std::vector<std::string>& args)
{
    m_rawArgs = args;
}

void CmdLine::setCmdLine(const std::string& text)
{
    // Only a space separates, and a '"' inside a plain argument is kept as a character, so a"b c
    // gives a"b and c; "" gives an empty argument.
    enum class State { Between, Quoted, Plain } state = State::Between;
    std::string current;
    for (const char c : text) {
        switch (state) {
        case State::Between:
            if (c == ' ') {
                break;
            }
            if (c == '"') {
                state = State::Quoted;
            } else {
                current.assign(1, c);
                state = State::Plain;
            }
            break;
        case State::Quoted:
        case State::Plain:
            // A quoted argument ends at its closing quote, a plain one at a blank.
            if (c == (state == State::Quoted ? '"' : ' ')) {
                m_rawArgs.push_back(std::move(current));
                current.clear();
                state = State::Between;
            } else {
                current += c;
            }
            break;
        }
    }
    // An unfinished quoted argument is dropped; a plain one ends with the text.
    if (state == State::Plain) {
        m_rawArgs.push_back(std::move(current));
    }
}

void CmdLine::parse() const
{
    if (m_parsed) {
        return;
    }
    std::unordered_set<std::string> given;
    std::unordered_map<std::string, std::string> values;
    std::vector<std::string> positional;
    bool optionsStarted = false;
    for (size_t i = 0; i < m_rawArgs.size(); ++i) {
        const std::string& arg = m_rawArgs[i];
        // Positional arguments must all come before the first option; an empty argument counts as
        // positional.
        if (arg.empty() || arg[0] != '-') {
            if (optionsStarted) {
                throw SyntaxErrorException("Can not parse command line - unexpected argument while parsing options.");
            }
            positional.push_back(arg);
            continue;
        }
        // Every leading '-' is stripped, so -x, --x and ---x name the same option; "-" alone gives
        // the empty name, unknown unless declared.
        const std::string name =
            arg.substr(arg.find_first_not_of('-') == std::string::npos ? arg.size() : arg.find_first_not_of('-'));
        const std::string key = toLower(name);
        if (isSimpleOption(key)) {
            given.insert(key);
        } else if (isValueOption(key)) {
            if (i + 1 >= m_rawArgs.size()) {
                throw SyntaxErrorException(
                    format("Can not parse command line - option '%s' requires value", name.c_str()));
            }
            // The next argument is the value even when it starts with '-'. A repeated value option
            // keeps its first value, since emplace does not overwrite.
            values.emplace(key, m_rawArgs[++i]);
        } else {
            throw SyntaxErrorException(format("Can not parse command line - unknown option '%s'", name.c_str()));
        }
        optionsStarted = true;
    }
    // Results are stored only after the whole loop, so a syntax error leaves m_parsed false and
    // the next read parses and throws again.
    m_givenOptions = std::move(given);
    m_optionValues = std::move(values);
    m_args = std::move(positional);
    m_parsed = true;
}

bool CmdLine::isOptionSet(const std::string& name) const
{
    parse();
    const std::string key = toLower(name);
    return m_givenOptions.count(key) != 0 || m_optionValues.count(key) != 0;
}

std::string CmdLine::optionValue(const std::string& name, const std::string& defaultValue) const
{
    parse();
    const auto it = m_optionValues.find(toLower(name));
    return it == m_optionValues.end() ? defaultValue : it->second;
}

const std::vector<std::string>& CmdLine::args() const
{
    parse();
    return m_args;
}

int CmdLine::argCount() const
{
    parse();
    return static_cast<int>(m_args.size());
}

bool CmdLine::empty() const
{
    parse();
    // This tests the raw arguments, but the parse before it can still throw.
    return m_rawArgs.empty();
}

bool CmdLine::isSimpleOption(const std::string& name) const
{
    return m_simpleOptions.count(toLower(name)) != 0;
}

bool CmdLine::isValueOption(const std::string& name) const
{
    return m_valueOptions.count(toLower(name)) != 0;
}

bool CmdLine::isOption(const std::string& name) const
{
    return isSimpleOption(name) || isValueOption(name);
}

// Backslashes are held back until the next character is known. Before a quote they are doubled
// plus one to escape it, so a\"b becomes "a\\\"b". At the end they are doubled so the closing
// quote stays a quote, and elsewhere they pass unchanged.
std::string escapeParam(const std::string& arg)
{
    std::string out = "\"";
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

} // namespace Vorn::Console::CmdLine
