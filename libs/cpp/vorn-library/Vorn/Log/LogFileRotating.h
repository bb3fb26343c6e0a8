#pragma once

#include <cstdint>
#include <sys/types.h>
#include <Vorn/Log/LogFile.h>

namespace Vorn::Log {

/// A LogFile that keeps only the tail of its file: once the file reaches maxSize, it is replaced
/// by its last keepSize bytes from the first line boundary on. The newest record always stays. The
/// file is replaced atomically where the disk has room for the tail beside it, so a crash during
/// rotation leaves the old file whole; on a nearly full disk it is emptied and the tail written in.
/// A record that finds the disk full (ENOSPC, EDQUOT) rotates the file before it reached maxSize,
/// keeping at most keepSize bytes and at most half the file, and is written again: on a full disk
/// the newest records win over the oldest. Only a record the freed room cannot take is refused.
/// Opening the log removes the files that rotations of a process killed mid-rotation left beside it.
class VORN_API LogFileRotating : public LogFile {
public:
    /// keepSize must be below maxSize.
    LogFileRotating(const std::string& path, uint64_t maxSize, uint64_t keepSize);
    ~LogFileRotating() override;

    /// Writes like LogFile, then checks the size; the check runs also when the level is not enabled.
    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;

private:
    /// True when the file was at maxSize or beyond, or `forRoom` (the disk is full) and it held
    /// more than its newest record, and now holds its tail.
    bool rotateLocked(bool forRoom);
    /// Writes the kept text beside the file and renames it over it; false when that failed.
    bool replaceBesideLocked(const std::string& kept, mode_t mode);
    std::string keptTail(uint64_t size, uint64_t keepSize) const;

    uint64_t m_maxSize;
    uint64_t m_keepSize;
};

} // namespace Vorn::Log
