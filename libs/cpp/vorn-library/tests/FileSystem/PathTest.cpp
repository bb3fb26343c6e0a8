/*
 * Checks the path and file helpers against the real file system. Path parsing, extension
 * replacement and lexical normalization are pure string work and run first. The later tests cover
 * absolute and relative resolution, the library's temp folder and file operations inside scratch
 * folders made by TempDir. The temp-folder tests share one folder that getTempPath recreates on
 * demand, so they delete it and call again to see it come back. Expected exception texts are
 * compared in full, so changing a message in File breaks these tests.
 */
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/FileSystem/Path.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Vorn::FileSystem::File;
using Vorn::FileSystem::Path;
using Vorn::Test::readFile;
using Vorn::Test::TempDir;
using Vorn::Test::writeFile;
namespace fs = std::filesystem;

// Paths follow POSIX rules: '/' is the only separator, '\\' and ':' are name bytes, there are
// no drive letters. The cases below are the Windows cases rewritten in that form.
TEST(PathTest, TakesPathsApart)
{
    // One row per input path, holding the expected result of each of the five parse functions for
    // that same string.
    struct Case {
        std::string path, filename, directory, stem, extension, format;
    };
    // Only the last dot splits, so "/a/archive.tar.gz" keeps ".tar" in the stem and gives ".gz";
    // the format is the extension without its dot. In "/dir/" nothing follows the last '/', so the
    // filename is empty and the directory drops the slash. A leading dot alone, as in ".profile",
    // is no extension. "a." yields "." with an empty format, and ':' stays a name byte, so
    // "name.txt:s" gives ".txt:s".
    const Case cases[] = {
        {"/dir/", "", "/dir", "", "", ""},
        {"/x", "x", "", "x", "", ""},
        {"a/b/c.txt", "c.txt", "a/b", "c", ".txt", "txt"},
        {"a\\b.txt", "a\\b.txt", "", "a\\b", ".txt", "txt"}, // backslash is part of the name
        {"/a/archive.tar.gz", "archive.tar.gz", "/a", "archive.tar", ".gz", "gz"},
        {"C:file.txt", "C:file.txt", "", "C:file", ".txt", "txt"},
        {"name.txt:s", "name.txt:s", "", "name", ".txt:s", "txt:s"},
        {".profile", ".profile", "", ".profile", "", ""},
        {"a.", "a.", "", "a", ".", ""},
        {"x/..", "..", "x", "..", "", ""},
        {"plain", "plain", "", "plain", "", ""},
    };
    // Every row runs all five parsers, and the trace tags any failure with its input path, since
    // all rows share one set of checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Path::parseFilename(c.path), c.filename);
        EXPECT_EQ(Path::parseDirectoryPath(c.path), c.directory);
        EXPECT_EQ(Path::parseFilenameWithoutExtension(c.path), c.stem);
        EXPECT_EQ(Path::parseExtension(c.path), c.extension);
        EXPECT_EQ(Path::parseFormat(c.path), c.format);
    }
}

// replaceExtension accepts the new extension with or without its dot, drops the old one when given
// "", and appends when there is none; ".profile" has no extension, so "x" is added after it.
TEST(PathTest, ReplacesExtensions)
{
    struct Case {
        const char* path;
        const char* extension;
        const char* result;
    };
    for (const Case& c :
         {Case{"a/b.txt", "log", "a/b.log"}, Case{"a/b.txt", ".log", "a/b.log"}, Case{"a/b.txt", "", "a/b"},
          Case{"a/b", "log", "a/b.log"}, Case{"a/.profile", "x", "a/.profile.x"}}) {
        SCOPED_TRACE(c.path + std::string(" + ") + c.extension);
        EXPECT_EQ(Path::replaceExtension(c.path, c.extension), c.result);
    }
}

// normalizePath only cancels '..' against a preceding name ("a/b/../c" gives "a/c") and drops
// leading '..' of a relative path ("../x" gives "x"). '.' segments, doubled slashes and a trailing
// slash stay as they are, so this is not a full canonical form.
TEST(PathTest, NormalizesLexically)
{
    struct Case {
        const char* path;
        const char* result;
    };
    for (const Case& c : {Case{"a/b/../c", "a/c"}, Case{"../x", "x"}, Case{"a/../../b", "b"}, Case{"", ""},
                          Case{"/", "/"}, Case{"a/./b", "a/./b"}, Case{"/dir/", "/dir/"}, Case{"a//b", "a//b"},
                          // The root of an absolute path stays: ".." never climbs above it.
                          Case{"/../etc", "/etc"}, Case{"/..", "/"}, Case{"/a/../../b", "/b"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Path::normalizePath(c.path), c.result);
    }
}

// Absolute and relative resolution consult the real file system, so the directories are created
// before any call.
TEST(PathTest, AbsoluteRelativeAndExecutable)
{
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    // "a/./b/.." collapses to "a", and the expected result carries a trailing '/'.
    EXPECT_EQ(Path::absolute((dir / "a" / "." / "b" / "..").string()), (dir / "a").string() + "/");
    // A relative name that does not exist is joined to the current path, with no trailing slash.
    EXPECT_EQ(Path::absolute("x"), Path::currentPath() + "/x");
    // relative(target, base) gives target as seen from base: two levels down is "a/b", two levels
    // up is "../..", and the same folder is ".".
    EXPECT_EQ(Path::relative((dir / "a" / "b").string(), dir.path().string()), "a/b");
    EXPECT_EQ(Path::relative(dir.path().string(), (dir / "a" / "b").string()), "../..");
    EXPECT_EQ(Path::relative(dir.path().string(), dir.path().string()), ".");

    // The expected file name is that of this test executable, so renaming the test binary breaks
    // this line.
    const std::string exe = Path::exePath();
    EXPECT_EQ(Path::parseFilename(exe), "VornTests_FileSystem");
    // exeFolder is the directory part of exePath with a '/' appended.
    EXPECT_EQ(Path::exeFolder(), Path::parseDirectoryPath(exe) + "/");
}

// getTempPath must give the same path on every call, ending in '/', with mode 0700, and must
// recreate the folder after it is deleted.
TEST(PathTest, TempFolderIsPrivateAndComesBack)
{
    const std::string temp = Path::getTempPath();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '/');
    EXPECT_EQ(Path::getTempPath(), temp);
    struct stat info {};
    ASSERT_EQ(stat(temp.c_str(), &info), 0);
    // Masking with 0777 compares only the permission bits and ignores the file-type bits of
    // st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The folder is removed outside the library, so the next call must rebuild it at the same path
    // instead of failing.
    fs::remove_all(temp);
    EXPECT_EQ(Path::getTempPath(), temp);
    EXPECT_TRUE(fs::is_directory(temp));

    // getTempPathName only builds a name inside the temp folder and creates nothing; with an empty
    // extension the name still ends in '.'.
    const std::string name = Path::getTempPathName("tmp");
    EXPECT_TRUE(std::regex_match(name, std::regex(temp + "tmp-[0-9a-f]+-[0-9]+\\.tmp"))) << name;
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(Path::getTempPathName("").back(), '.');

    // createTempFile does create the file, with mode 0600, so createExclusive on the same path
    // must fail.
    const std::string created = Path::createTempFile("dat");
    ASSERT_TRUE(File::exists(created));
    ASSERT_EQ(stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_THROW(File::createExclusive(created), fs::filesystem_error);

    // removeTempPath deletes the whole folder, including the file created above.
    Path::removeTempPath();
    EXPECT_FALSE(fs::exists(temp));
}

// A symlink to another directory placed at the temp folder's path must make getTempPath throw
// GenericException. Once the link is gone, the folder is recreated at the same path.
TEST(PathTest, TempFolderRefusesAForeignReplacement)
{
    const std::string temp = Path::getTempPath();
    fs::remove_all(temp);
    TempDir elsewhere;
    // The trailing '/' is cut off so that the link itself takes the folder's name.
    fs::create_directory_symlink(elsewhere.path(), temp.substr(0, temp.size() - 1));
    EXPECT_THROW(Path::getTempPath(), Vorn::GenericException);
    // fs::remove deletes the link and not the directory it points to.
    fs::remove(temp.substr(0, temp.size() - 1));
    EXPECT_EQ(Path::getTempPath(), temp);
}

// File::exists is true only for a regular file: a directory and a missing path both give false.
TEST(FileTest, ExistsRemoveAndSize)
{
    TempDir dir;
    const std::string file = (dir / "f").string();
    writeFile(file, "12345");
    EXPECT_TRUE(File::exists(file));
    EXPECT_FALSE(File::exists(dir.path().string()));
    EXPECT_FALSE(File::exists((dir / "missing").string()));
    EXPECT_EQ(File::fileSize(file), 5u);
    // fileSize on a directory throws GenericException, and its message is compared word for word.
    try {
        File::fileSize(dir.path().string());
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can not retrieve file size of file: \"" + dir.path().string() + "\", the file does not exists");
    }
    // remove returns true only when it deleted something, so a second call returns false whatever
    // the flag. On a non-empty directory, true makes it throw filesystem_error and false makes it
    // return false.
    EXPECT_TRUE(File::remove(file, true));
    EXPECT_FALSE(File::remove(file, true));
    EXPECT_FALSE(File::remove(file, false));
    fs::create_directories(dir / "full" / "x");
    EXPECT_THROW(File::remove((dir / "full").string(), true), fs::filesystem_error);
    EXPECT_FALSE(File::remove((dir / "full").string(), false));
}

TEST(FileTest, CopyAndMoveRespectExistingDestinations)
{
    TempDir dir;
    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    writeFile(a, "A");
    writeFile(b, "B");
    // copy with false refuses to overwrite b and throws; with true it replaces b's content.
    EXPECT_THROW(File::copy(a, b, false), fs::filesystem_error);
    File::copy(a, b, true);
    EXPECT_EQ(readFile(b), "A");

    writeFile(b, "B");
    // For move, true refuses an existing destination and leaves both files untouched, while false
    // overwrites it.
    try {
        File::move(a, b, true);
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_EQ(std::string(e.what()), "File " + a + " can not be moved to an existing file " + b);
    }
    EXPECT_EQ(readFile(a), "A");
    EXPECT_EQ(readFile(b), "B");
    File::move(a, b, false);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(readFile(b), "A");
    // Moving back onto a, which no longer exists, succeeds even with the refusing flag.
    File::move(b, a, true);
    EXPECT_EQ(readFile(a), "A");
    // A missing source surfaces as std::filesystem_error, not as GenericException.
    EXPECT_THROW(File::move((dir / "none").string(), b, false), fs::filesystem_error);
}

// touch only updates the modification time. On a missing file it throws the error from
// last_write_time and creates nothing.
TEST(FileTest, TouchNeverCreates)
{
    TempDir dir;
    const std::string missing = (dir / "missing").string();
    try {
        File::touch(missing);
        FAIL();
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("last_write_time"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(missing));

    const std::string file = (dir / "f").string();
    writeFile(file, "x");
    // The stamp is set a day back so the check after touch can tell a fresh time from the old one.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
    File::touch(file);
    EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(file), std::chrono::hours(1));
}

TEST(FileTest, LastWriteTimeInUtcAndLocalTime)
{
    TempDir dir;
    const std::string file = (dir / "f").string();
    writeFile(file, "x");
    // 2021-03-04 05:06:07 UTC
    const timespec times[2] = {{1614834367, 0}, {1614834367, 500000000}};
    // The first entry sets the access time and the second the modification time. The modification
    // time carries an extra half second, and the whole-second expected value below must still
    // match.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const Vorn::DateTime utc = File::lastWriteTime(file, true);
    EXPECT_EQ(utc, Vorn::DateTime(2021, 3, 4, 5, 6, 7));
    // With false, the expected value comes from the same instant through DateTime's local-time
    // constructor, so the check holds in any time zone.
    EXPECT_EQ(File::lastWriteTime(file, false),
              Vorn::DateTime(std::chrono::system_clock::from_time_t(1614834367), false));
    // A directory is refused like a missing file, and the message is checked in full.
    try {
        File::lastWriteTime(dir.path().string(), true);
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can not retrieve last write time of file: \"" + dir.path().string() + "\", the file does not exist");
    }
}

TEST(FileTest, MakesFileNamesValid)
{
    struct Case {
        std::string name;
        std::string result;
    };
    // Each of ':' '*' '?' '"' '<' '>' '|' '/' '\\' becomes '-', while a tab and a trailing dot
    // stay. The embedded NUL cuts the 8-byte input to "cut", and bytes above 0x7F pass unchanged.
    // Names made of only one or two dots become dashes, but "..." is kept.
    const Case cases[] = {
        {"a:b*c?.txt", "a-b-c-.txt"},
        {"\"<>|/\\", "------"},
        {"tab\there.", "tab\there."},
        {std::string("cut\0here", 8), "cut"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        // Names that would point at the folder itself or its parent.
        {".", "-"},
        {"..", "--"},
        {"...", "..."},
        {"../x", "..-x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(File::makeFileNameValid(c.name), c.result);
    }
}

// When there is no default list to inherit from, inheritPermissions must leave the owner-only mode
// exactly as it was.
TEST(FileTest, InheritPermissionsWithoutDefaultListKeepsTheMode)
{
    TempDir dir;
    const std::string file = (dir / "f").string();
    writeFile(file, "x");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    File::inheritPermissions(file);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
