/*
 * Wraps the process environment behind one mutex, so that reads, writes and expansions by this
 * class do not overlap. An empty value unsets the variable. remove is therefore set with an empty
 * value, and get cannot tell an unset variable from an empty one. append is built from get and
 * set, each taking the lock on its own.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/System/Environment.h>

#include <cerrno>
#include <cstdlib>

namespace Vorn::System {

std::mutex Environment::m_mutex;

namespace {

// Reads without the lock; callers hold it.
const char* lookup(std::string_view name)
{
    // An empty name counts as unset and is not passed to getenv.
    return name.empty() ? nullptr : std::getenv(std::string(name).c_str());
}

} // namespace

std::string Environment::get(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    const char* value = lookup(name);
    return value != nullptr ? std::string(value) : std::string();
}

void Environment::set(std::string_view name, std::string_view value)
{
    std::lock_guard lock(m_mutex);
    const std::string key(name);
    const int result = value.empty() ? unsetenv(key.c_str()) : setenv(key.c_str(), std::string(value).c_str(), 1);
    if (result != 0) {
        throw GenericException(
            Vorn::format("Error while setting an environmental variable | name=%s | value=%s | error=%d", key.c_str(),
                         std::string(value).c_str(), errno));
    }
}

void Environment::remove(std::string_view name)
{
    set(name, "");
}

void Environment::append(std::string_view name, std::string_view value, std::string_view separator)
{
    std::string current = get(name);
    if (!current.empty()) {
        current += separator;
    }
    current += value;
    set(name, current);
}

std::string Environment::expandEnvironmentVariables(std::string_view text)
{
    std::lock_guard lock(m_mutex);
    std::string result;
    result.reserve(text.size());
    size_t pos = 0;
    // Example with HOME set to /h: "%HOME%/x" gives "/h/x". In "50%% off" the empty name is not
    // set, so the first '%' is kept. The second '%' then opens a reference that never closes, and
    // the text comes back unchanged.
    while (pos < text.size()) {
        const size_t open = text.find('%', pos);
        if (open == std::string_view::npos) {
            break;
        }
        result.append(text, pos, open - pos);
        const size_t close = text.find('%', open + 1);
        // An unmatched '%' and everything after it are copied as they are.
        if (close == std::string_view::npos) {
            pos = open;
            break;
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        if (const char* value = lookup(name)) {
            result += value;
            pos = close + 1;
        } else {
            // Not a reference: keep "%NAME" and let its closing '%' start the next one.
            result.append(text, open, close - open);
            pos = close;
        }
    }
    if (pos < text.size()) {
        result.append(text, pos, std::string_view::npos);
    }
    return result;
}

} // namespace Vorn::System
