#include <Vorn/Log/LoggingRootDirectory.h>

#include <cstring>

namespace Vorn::Log {

LoggingRootDirectory::LoggingRootDirectory(const char* root)
{
    const size_t length = root ? std::strlen(root) : 0;
    if (length < 2)
        return;
    // Skip the trailing separator, then find the separator in front of the root folder's name.
    for (size_t i = length - 1; i-- > 0;) {
        if (root[i] == '/' || root[i] == '\\') {
            m_offset = static_cast<int64_t>(i);
            return;
        }
    }
}

const char* LoggingRootDirectory::makeRelative(const char* file) const
{
    if (!file)
        return file;
    // Look only as far as the offset: a long path is never measured to its end.
    const size_t length = strnlen(file, static_cast<size_t>(m_offset) + 1);
    return static_cast<size_t>(m_offset) < length ? file + m_offset : file;
}

std::string LoggingRootDirectory::rootOf(const char* sourceFile, int depth)
{
    std::string path = sourceFile ? sourceFile : "";
    // Drop the file name, then one folder per level, keeping the separator that ends the root.
    for (int separators = 0; !path.empty();) {
        const char c = path.back();
        if ((c == '/' || c == '\\') && separators++ == depth)
            break;
        path.pop_back();
    }
    return path;
}

} // namespace Vorn::Log

// The library's root is the folder that holds this file's folder.
VORN_LOG_DEFINE_RELATIVE_SOURCE_FILE(Vorn::Log::LoggingRootDirectory::rootOf(__FILE__, 1).c_str())
