#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Vorn::System::Resources {

/// The one series of CPU, memory, disk and process-group samples.
enum class LoadSeries : int32_t {
    load = 0,
};

/// The series of a monitored process.
enum class ProcessSeries : int32_t {
    cpu = 0,             // processor time in percent (may exceed 100 on several cores)
    handles = 1,         // open file descriptors
    privateBytesMiB = 2, // private memory and swap, whole MiB
    workingSetMiB = 3,   // resident memory, whole MiB
};

/// Samples per series, oldest first; -1 marks a sample that could not be taken.
template <class Key> using SampleSet = std::unordered_map<Key, std::vector<int32_t>>;

} // namespace Vorn::System::Resources
