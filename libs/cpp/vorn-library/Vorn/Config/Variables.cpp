/*
 * Each variable is stored under its full "%name%" marker with a function that yields its value.
 * Expansion replaces every marker in turn under the mutex, then hands the result to the
 * environment expansion outside it.
 */
#include <Vorn/Config/Variables.h>

#include <Vorn/System/Environment.h>

namespace Vorn::Config {

Variables::Variables() = default;
Variables::~Variables() = default;

Variables& Variables::set(const std::string& name, std::function<std::string()>&& fn)
{
    std::lock_guard lock(m_mutex);
    m_variables.try_emplace("%" + name + "%", std::move(fn));
    return *this;
}

Variables& Variables::set(const std::string& name, const std::string& value)
{
    return set(name, [value] { return value; });
}

std::string Variables::eval(const std::string& text) const
{
    std::string result = text;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [marker, fn] : m_variables) {
            const std::string value = fn();
            for (size_t pos = result.find(marker); pos != std::string::npos; pos = result.find(marker, pos)) {
                result.replace(pos, marker.size(), value);
                // The search resumes past the inserted value, so a value holding its own marker is
                // neither expanded again nor looped on forever.
                pos += value.size();
            }
        }
    }
    return System::Environment::expandEnvironmentVariables(result);
}

} // namespace Vorn::Config
