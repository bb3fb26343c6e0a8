#pragma once

#include <cstdint>
#include <Vorn/Log/LogFile.h>

namespace Vorn::Log {

/// A LogFile that keeps only the tail of its file: once the file reaches maxSize, it is replaced
/// by its last keepSize bytes from the first line boundary on. The newest record always stays, and
/// the file is replaced atomically, so a crash during rotation leaves the old file whole.
class VORN_API LogFileRotating : public LogFile {
public:
    /// keepSize must be below maxSize.
    LogFileRotating(const std::string& path, uint64_t maxSize, uint64_t keepSize);
    ~LogFileRotating() override;

    /// Writes like LogFile, then checks the size; the check runs also when the level is not enabled.
    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;

private:
    void rotateLocked();
    std::string keptTail(uint64_t size) const;

    uint64_t m_maxSize;
    uint64_t m_keepSize;
};

} // namespace Vorn::Log
