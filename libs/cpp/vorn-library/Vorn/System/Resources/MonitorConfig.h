#pragma once

#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System::Resources {

/// What a resource monitor samples. Crosses the plug-in boundary as
/// {"monitorCPU","monitorMemory","monitorDisks","processes","processGroups"}.
struct VORN_API MonitorConfig {
    bool monitorCPU = true;
    bool monitorMemory = true;
    bool monitorDisks = true;
    /// Process names ("php", "php#1" for the second-oldest process of that name).
    std::vector<std::string> processes;
    /// Name patterns ("php*"); a group's sample sums the processor time of its processes.
    std::vector<std::string> processGroups;

    std::string toJson() const;
    /// Every member must be present with its type; otherwise the Variant's conversion error
    /// or the JSON reader's error is thrown.
    static MonitorConfig fromJson(const std::string& json);

    bool operator==(const MonitorConfig&) const = default;
};

} // namespace Vorn::System::Resources
