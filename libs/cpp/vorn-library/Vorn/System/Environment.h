#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn::System {

/// The process's environment variables. Names are case-sensitive. Reads and writes made through
/// this class are serialised by one mutex; changes are meant for start-up, because libraries
/// read the environment without that mutex, and children get an explicit environment.
class VORN_API Environment {
public:
    /// The value, or an empty text when the variable is not set.
    static std::string get(std::string_view name);
    /// Sets the variable; an empty value removes it.
    static void set(std::string_view name, std::string_view value);
    static void remove(std::string_view name);
    /// Appends a value to a list held in a variable; the separator only between values.
    /// The read and the write are two steps, not one atomic change.
    static void append(std::string_view name, std::string_view value, std::string_view separator);
    /// Replaces each %NAME% whose variable is set by its value; references to variables that
    /// are not set, and a lone '%', stay as written. Values are not expanded again.
    static std::string expandEnvironmentVariables(std::string_view text);

private:
    static std::mutex m_mutex;
};

} // namespace Vorn::System
