#include <Vorn/DateTime.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogFile.h>
#include <Vorn/Log/ThreadContext.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vorn::Log {

LogFile::LogFile(const std::string& path) : m_path(path)
{
    // O_APPEND: every line lands at the end, also when another writer appends to the same file.
    // O_NOFOLLOW and a regular file only: a folder others can write must not make the log append
    // to (or a device or pipe stand in for) some other file.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat status {};
    if (m_fd >= 0 && (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(m_fd);
        m_fd = -1;
        errno = EINVAL;
    }
    if (m_fd < 0) {
        throw GenericException(
            format("The file \"%s\" can not be opened. | error=%s", path.c_str(), std::strerror(errno)));
    }
    // Writes may block as usual.
    ::fcntl(m_fd, F_SETFL, O_APPEND);
}

LogFile::~LogFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string LogFile::formatLine(Level level, const std::string& message, const std::string& data, const char* file,
                                int line)
{
    const std::string time = DateTime::now().format("Y-M-D H:m:S");
    const std::string name(levelName(level));
    const std::string subsystem = std::to_string(ThreadContext::subsystem());
    const std::string context = ThreadContext::context();
    std::string text = format("%s\t%-8s\t%-4s\t%s\t%s\t", time.c_str(), name.c_str(), subsystem.c_str(),
                              context.c_str(), message.c_str());
    if (file != nullptr && file[0] != '\0') {
        text += format("%s(%d)", file, line);
    }
    text += '\t';
    text += data;
    text += "\r\n";
    return text;
}

void LogFile::appendLocked(const std::string& text)
{
    if (m_fd < 0) {
        throw GenericException("Can not seek in file stream. | error=File is not opened.");
    }
    if (const int err = Vorn::detail::writeAll(m_fd, text.data(), text.size()); err != 0) {
        throw GenericException(format("The write operation on file stream failed. | error=%s", std::strerror(err)));
    }
}

void LogFile::log(Level level, const std::string& message, const std::string& data, DataType, const char* file,
                  int line)
{
    if (!levelEnabled(level)) {
        return;
    }
    const std::string text = formatLine(level, message, data, file, line);
    std::lock_guard<std::mutex> lock(m_mutex);
    appendLocked(text);
}

} // namespace Vorn::Log
