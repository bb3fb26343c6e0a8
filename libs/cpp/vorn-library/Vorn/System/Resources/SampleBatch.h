#pragma once

#include <Vorn/DateTime.h>
#include <Vorn/Export.h>
#include <Vorn/System/Resources/Series.h>

#include <map>
#include <string>
#include <vector>

namespace Vorn::System::Resources {

/// The samples a monitor gathered since the previous batch: one timestamp per sample and, in
/// every series, one value per timestamp. Crosses the plug-in boundary as JSON:
/// {"timestamps":["Y-M-D H:m:S",...],"cpuSamples":{"0":[...]},"memorySamples":{...},
///  "diskSamples":{"<drive>":{...}},"processSamples":{"<name>":{"0":[...],...,"3":[...]}},
///  "processGroupSamples":{"<pattern>":{...}}}
struct VORN_API SampleBatch {
    std::vector<Vorn::DateTime> timestamps;
    SampleSet<LoadSeries> cpuSamples;
    SampleSet<LoadSeries> memorySamples;
    std::map<std::string, SampleSet<LoadSeries>> diskSamples;
    std::map<std::string, SampleSet<ProcessSeries>> processSamples;
    std::map<std::string, SampleSet<LoadSeries>> processGroupSamples;

    std::string toJson() const;
    /// Reads the JSON form. A series name that is not a decimal 32-bit number throws
    /// InvalidOperationException; one outside the series' range throws
    /// InvalidOperationException "Can not cast integer value to enum. Value outside of range. | value=%d".
    static SampleBatch fromJson(const std::string& json);

    bool operator==(const SampleBatch&) const = default;
};

} // namespace Vorn::System::Resources
