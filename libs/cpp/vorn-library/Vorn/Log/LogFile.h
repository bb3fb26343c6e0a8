#pragma once

#include <mutex>
#include <Vorn/Log/ILog.h>

namespace Vorn::Log {

/// Appends one line per record to a file:
/// time TAB level(8) TAB subsystem(4) TAB context TAB message TAB file(line) TAB data CR LF.
/// Thread-safe; each line is one append, so lines never mix.
class VORN_API LogFile : public ILog {
public:
    /// Opens or creates the file; records go after any existing content.
    explicit LogFile(const std::string& path);
    ~LogFile() override;

    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;

    const std::string& path() const { return m_path; }

protected:
    /// The record as one line, with the calling thread's context.
    static std::string formatLine(Level level, const std::string& message, const std::string& data, const char* file,
                                  int line);
    /// Appends the text at the end of the file, reopening the path when the file was removed or
    /// moved aside; a failed write leaves no part of the text. m_mutex must be held.
    void appendLocked(const std::string& text);
    /// As appendLocked, with a failed write returned as its errno (0: written) instead of thrown; a
    /// file that cannot be reopened still throws.
    int tryAppendLocked(const std::string& text);
    [[noreturn]] void throwWriteFailed(int error) const;
    /// Opens or creates the path for appending: a regular file, not through a link.
    static int openFile(const std::string& path);

    void reopenIfGoneLocked();

    std::mutex m_mutex;
    std::string m_path;
    int m_fd = -1;
};

} // namespace Vorn::Log
