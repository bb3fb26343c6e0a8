#pragma once

#include <Vorn/Export.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Vorn::Config {

/// The "%name%" placeholders of a configuration tree, each a function evaluated at every
/// expansion. Thread-safe (its own mutex, taken after the tree's). A variable's function runs
/// under both locks, so it must not read configuration values or define variables.
class VORN_API Variables {
public:
    Variables();
    ~Variables();

    Variables(const Variables&) = delete;
    Variables& operator=(const Variables&) = delete;

    /// Adds "%name%"; when it exists already, the first definition stays.
    Variables& set(const std::string& name, std::function<std::string()>&& fn);
    Variables& set(const std::string& name, const std::string& value);

    /// The text with every variable replaced (a value holding its own marker is not expanded
    /// again), then every "%NAME%" of a defined environment variable.
    std::string eval(const std::string& text) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::function<std::string()>> m_variables;
};

} // namespace Vorn::Config
