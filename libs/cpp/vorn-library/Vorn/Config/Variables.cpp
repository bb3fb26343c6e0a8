#include <Vorn/Config/Variables.h>

#include <cstdlib>

namespace Vorn::Config {

namespace {

// "%NAME%" of a set environment variable is replaced; anything else stays as written.
std::string expandEnvironment(const std::string& text)
{
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find('%', pos);
        if (open == std::string::npos)
            break;
        const size_t close = text.find('%', open + 1);
        if (close == std::string::npos)
            break;
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            result.append(text, pos, open - pos).append(value);
            pos = close + 1;
        } else {
            // The closing '%' may open the next reference.
            result.append(text, pos, close - pos);
            pos = close;
        }
    }
    result.append(text, pos, std::string::npos);
    return result;
}

} // namespace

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
                pos += value.size();
            }
        }
    }
    return expandEnvironment(result);
}

} // namespace Vorn::Config
