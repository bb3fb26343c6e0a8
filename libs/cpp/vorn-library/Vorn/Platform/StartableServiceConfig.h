#pragma once

#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Platform {

/// The start-order constraints of a service the host starts and stops in order: references of
/// services to start before it (startAfter) and after it (startBefore).
struct VORN_API StartableServiceConfig {
    std::vector<std::string> startAfter;
    std::vector<std::string> startBefore;

    /// {"startAfter":[...],"startBefore":[...]}
    std::string toJson() const;
};

} // namespace Vorn::Platform
