#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <string>

namespace Vorn::Log {

/// Turns a compile-time source path into the short path printed with a log record, by skipping a
/// fixed number of characters: those before the separator in front of the module's root folder
/// ("/src/libs/Vorn/Tasks/Queue.cpp" with root "/src/libs/Vorn/" gives "/Vorn/Tasks/Queue.cpp").
class VORN_API LoggingRootDirectory {
public:
    LoggingRootDirectory() = default;
    /// `root` is the module's source root folder as the build knows it, ending in a separator.
    explicit LoggingRootDirectory(const char* root);

    /// `file` from the remembered offset on when the offset is smaller than its length, otherwise
    /// `file` unchanged. Points into `file`: nothing is copied, the prefix is not compared.
    const char* makeRelative(const char* file) const;

    int64_t offset() const { return m_offset; }

    /// The folder `depth` levels above the folder of `sourceFile`, with its trailing separator:
    /// how a module names its root from one of its own source files (rootOf(__FILE__, 1) in a
    /// file of Vorn/Log/ gives ".../Vorn/").
    static std::string rootOf(const char* sourceFile, int depth);

private:
    int64_t m_offset = 0;
};

/// The module's own short source path for the file argument of log calls. Every module (the
/// library, the host, a plug-in, a test program) defines its own copy with its own root, through
/// VORN_LOG_DEFINE_RELATIVE_SOURCE_FILE; it is deliberately not exported. Weak: in a module that
/// defines none its address is null, and the log calls keep the compiler's path.
__attribute__((weak, visibility("hidden"))) const char* relativeSourceFile(const char* file);

} // namespace Vorn::Log

/// Defines this module's Vorn::Log::relativeSourceFile over the given root (a const char*
/// expression, evaluated once on first use).
#define VORN_LOG_DEFINE_RELATIVE_SOURCE_FILE(rootExpression)                                                           \
    const char* Vorn::Log::relativeSourceFile(const char* file)                                                        \
    {                                                                                                                  \
        static const Vorn::Log::LoggingRootDirectory root(rootExpression);                                             \
        return root.makeRelative(file);                                                                                \
    }
