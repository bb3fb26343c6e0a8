#pragma once

#include <string>

namespace Vorn::Log {

/// The current local time as "YYYY-MM-DD hh:mm:ss", the time field of every log line. Not exported.
std::string localTimeText();

} // namespace Vorn::Log
