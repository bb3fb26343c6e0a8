#pragma once

#include <cstddef>
#include <cstdio>

namespace VornPlatform::PlatformLog {

/// How the platform log is set up.
struct Config {
    /// Echo Info and more severe records to the console (off in service mode).
    bool consoleOutput = true;
    /// Where the console echo goes.
    std::FILE* console = stdout;
    /// Most records the queue keeps; beyond it the oldest go.
    size_t maxQueueSize = 100000;
};

} // namespace VornPlatform::PlatformLog
