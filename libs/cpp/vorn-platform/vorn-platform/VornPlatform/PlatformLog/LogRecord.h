#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Log/DataType.h>
#include <Vorn/Log/Level.h>

namespace VornPlatform::PlatformLog {

/// One accepted log call, completed on the caller's thread. Texts are valid UTF-8.
struct LogRecord {
    int64_t timestamp = 0; ///< 100-ns ticks since 1970-01-01 00:00 UTC
    Vorn::Log::Level level = Vorn::Log::Level::Info;
    std::string message;
    std::string data;
    Vorn::Log::DataType dataType = Vorn::Log::DataType::None;
    std::string filename;
    int32_t line = 0;
    int32_t subsystem = 0;
    std::string context;
    /// Logged (on any thread) while the log writer was taking a batch: possibly the writer's own.
    bool duringWrite = false;
};

} // namespace VornPlatform::PlatformLog
