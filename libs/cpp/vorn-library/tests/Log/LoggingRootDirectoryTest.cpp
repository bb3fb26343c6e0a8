/*
 * Tests LoggingRootDirectory, which shortens source paths for log records. Its offset keeps the
 * root's last folder name, makeRelative returns a pointer into the caller's own text, and rootOf
 * climbs folders up from a file path. Through VORN_LOG_DEFINE_RELATIVE_SOURCE_FILE, the ILog
 * shorthands record their caller's file in that short form.
 */
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LoggingRootDirectory.h>

#include <gtest/gtest.h>

#include <string>

using Vorn::Log::LoggingRootDirectory;

// This test program's own copy, rooted at the tests folder as the compiler names it (relative when ccache
// rewrites paths under CCACHE_BASEDIR, so the root must come from __FILE__ itself).
VORN_LOG_DEFINE_RELATIVE_SOURCE_FILE(Vorn::Log::LoggingRootDirectory::rootOf(__FILE__, 1).c_str())

TEST(LoggingRootDirectoryTest, KeepsTheRootFolderName)
{
    const std::string root = "/src/libs/cpp/vorn-library/Vorn/";
    LoggingRootDirectory dir(root.c_str());
    // The offset is the root length less the six characters of "/Vorn/", so it points at the slash
    // before the root's last folder: 32 − 6 = 26.
    EXPECT_EQ(dir.offset(), static_cast<int64_t>(root.size() - 6));
    const std::string file = root + "Tasks/Queue.cpp";
    const char* relative = dir.makeRelative(file.c_str());
    EXPECT_STREQ(relative, "/Vorn/Tasks/Queue.cpp");
    EXPECT_EQ(relative, file.c_str() + dir.offset()); // a pointer into the caller's text

    EXPECT_EQ(LoggingRootDirectory("C:\\src\\Vorn\\").makeRelative("C:\\src\\Vorn\\Json\\Reader.cpp"),
              std::string("\\Vorn\\Json\\Reader.cpp"));
}

TEST(LoggingRootDirectoryTest, ShortPathsAndShortRootsStayUnchanged)
{
    LoggingRootDirectory dir("/abc/Vorn/");
    ASSERT_EQ(dir.offset(), 4);
    // With offset 4, a path of at most four characters, such as "/abc" or "/ab", comes back as the
    // same pointer; "/abc/x" becomes "/x".
    for (const char* file : {"", "/abc", "/ab"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(dir.makeRelative(file), file);
    }
    EXPECT_STREQ(dir.makeRelative("/abc/x"), "/x");
    EXPECT_EQ(dir.makeRelative(nullptr), nullptr);
    // Roots with no folder above their last, or no folder at all, give offset 0, so paths are left
    // whole.
    for (const char* root : {"", "/", "Vorn/", "x"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(LoggingRootDirectory(root).offset(), 0);
    }
    LoggingRootDirectory copy;
    copy = dir;
    EXPECT_EQ(copy.offset(), 4);
}

TEST(LoggingRootDirectoryTest, ModuleRootComesFromItsOwnSourceFile)
{
    // The second argument counts folders to climb above the file's own: 1 gives /src/Vorn/, 0
    // gives the file's folder, and a bare file name gives an empty root.
    EXPECT_EQ(LoggingRootDirectory::rootOf("/src/Vorn/Log/File.cpp", 1), "/src/Vorn/");
    EXPECT_EQ(LoggingRootDirectory::rootOf("/src/Vorn/Log/File.cpp", 0), "/src/Vorn/Log/");
    EXPECT_EQ(LoggingRootDirectory::rootOf("File.cpp", 0), "");

    const std::string libraryRoot = LoggingRootDirectory::rootOf(VORN_TEST_SOURCE_DIR "/../Vorn/Log/X.cpp", 1);
    const std::string queue = libraryRoot + "Tasks/Queue.cpp";
    EXPECT_STREQ(LoggingRootDirectory(libraryRoot.c_str()).makeRelative(queue.c_str()), "/Vorn/Tasks/Queue.cpp");

    // Uses the module root defined at the top, one folder above this file's own, so the short form
    // starts at /tests.
    EXPECT_STREQ(Vorn::Log::relativeSourceFile(__FILE__), "/tests/Log/LoggingRootDirectoryTest.cpp");
}

namespace {

/// Keeps the file and line of the last record.
class WhereLog : public Vorn::Log::ILog {
public:
    void log(Vorn::Log::Level, const std::string&, const std::string&, Vorn::Log::DataType, const char* file,
             int line) override
    {
        m_file = file != nullptr ? file : "(none)";
        m_line = line;
    }

    std::string m_file;
    int m_line = -1;
};

} // namespace

TEST(LoggingRootDirectoryTest, RecordsCarryTheCallersFileAndLineInItsModulesShortForm)
{
    WhereLog log;
    // The line of the warning call just below, which the shorthand must report as its caller's.
    const int line = __LINE__ + 1;
    log.warning("here");
    EXPECT_EQ(log.m_file, "/tests/Log/LoggingRootDirectoryTest.cpp");
    EXPECT_EQ(log.m_line, line);
}
