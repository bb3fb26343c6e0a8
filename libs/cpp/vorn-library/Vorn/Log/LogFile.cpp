#include <Vorn/DateTime.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogFile.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Log/VisibleText.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vorn::Log {

int LogFile::openFile(const std::string& path)
{
    // O_APPEND: every line lands at the end, also when another writer appends to the same file.
    // O_NOFOLLOW and a regular file only: a folder others can write must not make the log append
    // to (or a device or pipe stand in for) some other file.
    // Records may carry what only the service's user and its group should read: no access for others.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        throw GenericException(
            format("The file \"%s\" can not be opened. | error=%s", path.c_str(), std::strerror(errno)));
    }
    // Writes may block as usual.
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

LogFile::LogFile(const std::string& path) : m_path(path), m_fd(openFile(path)) {}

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
    // One line a record with its fields apart: nothing a caller passes can break the line, start
    // a record of its own, shift a field or act on the terminal that shows the file. Fields are
    // escaped as on the console, backslashes doubled: a line break and a typed "\n" differ.
    std::string text = format("%s\t%-8s\t%-4s\t%s\t%s\t", time.c_str(), name.c_str(), subsystem.c_str(),
                              escapedField(context).c_str(), escapedField(message).c_str());
    if (file != nullptr && file[0] != '\0') {
        text += format("%s(%d)", escapedField(file).c_str(), line);
    }
    text += '\t';
    text += escapedField(data);
    text += "\r\n";
    return text;
}

void LogFile::reopenIfGoneLocked()
{
    struct stat open {};
    struct stat named {};
    if (::fstat(m_fd, &open) != 0 ||
        (::lstat(m_path.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino)) {
        return;
    }
    // The file was removed or moved aside: lines written to it now would reach nobody.
    const int fd = openFile(m_path);
    ::close(m_fd);
    m_fd = fd;
}

void LogFile::appendLocked(const std::string& text)
{
    if (const int error = tryAppendLocked(text); error != 0) {
        throwWriteFailed(error);
    }
}

int LogFile::tryAppendLocked(const std::string& text)
{
    if (m_fd < 0) {
        throw GenericException("Can not seek in file stream. | error=File is not opened.");
    }
    reopenIfGoneLocked();
    struct stat before {};
    const bool sized = ::fstat(m_fd, &before) == 0;
    const int err = Vorn::detail::writeAll(m_fd, text.data(), text.size());
    if (err != 0) {
        // A write cut short (a full disk) leaves part of the line; the next line would be glued
        // onto it. The file goes back to its last whole line.
        struct stat after {};
        if (sized && ::fstat(m_fd, &after) == 0 && after.st_size > before.st_size) {
            (void)::ftruncate(m_fd, before.st_size);
        }
    }
    return err;
}

void LogFile::throwWriteFailed(int error) const
{
    throw GenericException(format("The write operation on file stream failed. | path=%s | error=%s", m_path.c_str(),
                                  std::strerror(error)));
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
