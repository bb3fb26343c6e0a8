#pragma once

// Windows time-zone names and the IANA zone each stands for. Library-internal.

#include <cstddef>

namespace Vorn::detail {

struct WindowsZoneName {
    const char* windowsName;
    const char* ianaName;
};

extern const WindowsZoneName windowsZoneNames[];
extern const size_t windowsZoneNameCount;

} // namespace Vorn::detail
