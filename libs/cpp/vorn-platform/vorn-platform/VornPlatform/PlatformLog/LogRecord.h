#pragma once

#include <cstddef>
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

    /// What the record holds in memory while it waits, as the log's byte bound counts it: its
    /// texts and a fixed share for the record itself and the call that carries it.
    size_t bytes() const { return overheadBytes + message.size() + data.size() + filename.size() + context.size(); }
    static constexpr size_t overheadBytes = 512;
};

} // namespace VornPlatform::PlatformLog
