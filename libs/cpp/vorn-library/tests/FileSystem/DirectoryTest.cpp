/*
 * Tests the static Directory helpers against real temporary folders: creating, removing with
 * counts, copying, renaming, emptiness, write time and the current folder. It also covers the
 * lazily read Entries sequence and the regex-based FileSearch with its iterator. Failures are
 * turned into strings by failureOf. Library messages are compared in full, while std::filesystem
 * errors carry an "fs:" prefix and are only searched for the operation name. The collect helpers
 * drain a sequence into a set, so the order in which the system lists a folder never matters.
 */
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Directory.h>
#include <Vorn/FileSystem/FileSearchIt.h>
#include <Vorn/FileSystem/Path.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using Vorn::FileSystem::Directory;
using Vorn::Test::TempDir;

namespace {

std::string str(const fs::path& path)
{
    return path.string();
}

/// Writes a file, creating its folders first.
void writeFile(const fs::path& path, const std::string& content)
{
    // Parents are created here so a test can write a nested path in one call.
    fs::create_directories(path.parent_path());
    Vorn::Test::writeFile(path, content);
}

/// The filesystem error's operation name, or the exception's text for anything else.
template <class F> std::string failureOf(F&& action)
{
    // The catch order matters: filesystem_error derives from std::exception, so it must come first
    // or the "fs:" prefix would never appear. "no failure" turns an unexpected success into a
    // readable mismatch.
    try {
        action();
    } catch (const fs::filesystem_error& e) {
        return std::string("fs:") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Taken by value, so a temporary Entries can be passed straight in. The set also collapses any
// duplicate entry.
std::set<std::string> collect(Directory::Entries entries)
{
    std::set<std::string> names;
    for (const std::string& entry : entries)
        names.insert(entry);
    return names;
}

std::set<std::string> collect(const Vorn::FileSystem::FileSearch& search)
{
    std::set<std::string> names;
    for (const std::string& entry : search)
        names.insert(entry);
    return names;
}

} // namespace

TEST(DirectoryTest, CreatesFoldersOnceAndReportsWhatIsInTheWay)
{
    TempDir dir;
    const std::string a = str(dir / "a");
    const std::string nested = str(dir / "x" / "y");
    writeFile(dir / "file", "data");

    Directory::create(a, false);
    EXPECT_TRUE(Directory::exists(a));
    // With failIfExists false, calling create again on the existing folder succeeds silently.
    Directory::create(a, false); // an existing folder is no error without failIfExists
    EXPECT_EQ(failureOf([&] { Directory::create(a, true); }),
              "Directory \"" + a + "\" can not be created, because it already exists");
    EXPECT_EQ(failureOf([&] { Directory::createDirectories(a, true); }),
              "Directory \"" + a + "\" can not be created, because it already exists");
    EXPECT_EQ(failureOf([&] { Vorn::FileSystem::Path::createPath(a, true); }),
              "Directory \"" + a + "\" can not be created, because it already exists");
    Directory::createDirectories(a, false);

    // create makes one level only. A missing parent surfaces as the filesystem's create_directory
    // error, while createDirectories builds the whole chain.
    EXPECT_NE(failureOf([&] { Directory::create(nested, false); }).find("fs:filesystem error: create_directory"),
              std::string::npos);
    Directory::createDirectories(nested, false);
    EXPECT_TRUE(Directory::exists(nested));

    const std::string file = str(dir / "file");
    EXPECT_FALSE(Directory::exists(file));
    // A plain file in the way fails with a filesystem error under either flag, not with the
    // "already exists" message. That message is given only when a folder is already there.
    for (bool failIfExists : {false, true}) {
        EXPECT_NE(failureOf([&] { Directory::create(file, failIfExists); }).find("create_directory"),
                  std::string::npos);
        EXPECT_NE(failureOf([&] { Directory::createDirectories(file, failIfExists); }).find("create_directories"),
                  std::string::npos);
    }
}

TEST(DirectoryTest, RemovesAndCountsWhatItRemoved)
{
    TempDir dir;
    const fs::path tree = dir / "tree";
    writeFile(tree / "one.txt", "1");
    writeFile(tree / "sub" / "two.txt", "2");
    writeFile(tree / "sub" / "three.txt", "3");
    // A link to a folder outside the tree is not entered.
    writeFile(dir / "outside" / "keep.txt", "k");
    fs::create_directory_symlink(dir / "outside", tree / "link");

    // The 3 removals are one.txt, two.txt and three.txt. Folders stay, and the link to "outside"
    // is neither followed nor removed.
    EXPECT_EQ(Directory::removeFilesRecursively(str(tree)), 3u);
    EXPECT_TRUE(Directory::exists(str(tree / "sub")));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
    // The surviving link is removed by hand, so that the count below covers only the tree itself.
    fs::remove(tree / "link");

    writeFile(tree / "one.txt", "1");
    writeFile(tree / "sub" / "two.txt", "2");
    writeFile(tree / "sub" / "three.txt", "3");
    // The 4 removals are one.txt, sub, and the two files inside sub. Every entry removed is
    // counted, folders included, while the tree folder itself stays.
    EXPECT_EQ(Directory::removeContent(str(tree)), 4u);
    EXPECT_TRUE(Directory::exists(str(tree)));
    EXPECT_TRUE(Directory::empty(str(tree)));

    EXPECT_TRUE(Directory::remove(str(tree)));
    EXPECT_FALSE(Directory::remove(str(tree))); // nothing left: false, no error
    // After removal the folder is gone, and removeContent fails when it opens the folder for
    // listing.
    EXPECT_NE(failureOf([&] { Directory::removeContent(str(tree)); }).find("directory_iterator::directory_iterator"),
              std::string::npos);
}

TEST(DirectoryTest, CopiesOneLevelOrTheWholeTree)
{
    TempDir dir;
    const fs::path source = dir / "source";
    writeFile(source / "file.txt", "first");
    writeFile(source / "sub" / "inner.txt", "inner");

    // Without recursion only the top level is copied, so sub is absent from "flat".
    Directory::copy(str(source), str(dir / "flat"), false);
    EXPECT_EQ(Vorn::Test::readFile(dir / "flat" / "file.txt"), "first");
    EXPECT_FALSE(fs::exists(dir / "flat" / "sub"));

    Directory::copyRecursively(str(source), str(dir / "deep"), false);
    EXPECT_EQ(Vorn::Test::readFile(dir / "deep" / "sub" / "inner.txt"), "inner");

    // A second copy onto existing files fails when overwriting is not allowed; with true it
    // replaces them with the new contents.
    EXPECT_NE(failureOf([&] { Directory::copy(str(source), str(dir / "flat"), false); }).find("copy"),
              std::string::npos);
    writeFile(source / "file.txt", "second");
    writeFile(source / "sub" / "inner.txt", "changed");
    Directory::copy(str(source), str(dir / "flat"), true);
    EXPECT_EQ(Vorn::Test::readFile(dir / "flat" / "file.txt"), "second");
    Directory::copyRecursively(str(source), str(dir / "deep"), true);
    EXPECT_EQ(Vorn::Test::readFile(dir / "deep" / "sub" / "inner.txt"), "changed");

    // A single file goes into an existing folder under its own name.
    Directory::copy(str(source / "file.txt"), str(dir / "deep" / "sub"), true);
    EXPECT_EQ(Vorn::Test::readFile(dir / "deep" / "sub" / "file.txt"), "second");
    EXPECT_NE(failureOf([&] { Directory::copy(str(dir / "missing"), str(dir / "x"), false); }).find("copy"),
              std::string::npos);
}

TEST(DirectoryTest, RenamesOnlyFolders)
{
    TempDir dir;
    writeFile(dir / "from" / "f", "x");
    writeFile(dir / "file", "x");
    Directory::rename(str(dir / "from"), str(dir / "to"));
    EXPECT_TRUE(fs::exists(dir / "to" / "f"));
    // A missing source and a plain file both get the same message, so only folders can be renamed.
    for (const char* name : {"missing", "file"}) {
        const std::string from = str(dir / name);
        EXPECT_EQ(failureOf([&] { Directory::rename(from, str(dir / "other")); }),
                  "Directory \"" + from + "\" can not be renamed to \"" + str(dir / "other") +
                      "\", because it doesn't exists");
    }
}

TEST(DirectoryTest, EmptinessTimeAndCurrentFolder)
{
    TempDir dir;
    writeFile(dir / "zero", "");
    writeFile(dir / "full", "x");
    EXPECT_TRUE(Directory::empty(str(dir.path())) == false);
    // empty also answers for files: a zero-length file counts as empty, and a file with content
    // does not.
    EXPECT_TRUE(Directory::empty(str(dir / "zero")));
    EXPECT_FALSE(Directory::empty(str(dir / "full")));
    EXPECT_NE(failureOf([&] { Directory::empty(str(dir / "missing")); }).find("is_empty"), std::string::npos);

    // The folder was just written, so its time must lie between slightly before now and now. The
    // subtraction leaves slack for a coarse timestamp.
    const Vorn::DateTime before = Vorn::DateTime::nowUtc() - 2;
    const Vorn::DateTime written = Directory::lastWriteTime(str(dir.path()), true);
    EXPECT_GE(written, before);
    EXPECT_LE(written, Vorn::DateTime::nowUtc());
    // A plain file is reported as a missing directory.
    EXPECT_EQ(failureOf([&] { Directory::lastWriteTime(str(dir / "full"), true); }),
              "Can not retrieve last write time of directory: \"" + str(dir / "full") +
                  "\", the directory does not exist");

    const fs::path previous = fs::current_path();
    Directory::setCurrent(str(dir.path()));
    // Compared with the canonical form because the current path reported by the system is
    // resolved, while the temporary path may not be. The previous path is restored so later tests
    // run where they started.
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
    fs::current_path(previous);
    EXPECT_NE(failureOf([&] { Directory::setCurrent(str(dir / "missing")); }).find("current_path(const path&)"),
              std::string::npos);
}

TEST(DirectoryTest, EntriesMatchTheExtensionExactlyAndOwnTheirArguments)
{
    TempDir dir;
    const std::string folder = str(dir.path());
    for (const char* name : {"a.log", "b.TXT", "c.txt", "c.txt.bak"})
        writeFile(dir / name, "x");
    fs::create_directory(dir / "d.txt");

    // Both arguments are temporaries that are gone before the sequence is read.
    Directory::Entries entries = Directory::entries(folder + "", std::string(".txt"));
    // The extension is matched exactly and case-sensitively, leading dot included. b.TXT and
    // c.txt.bak are left out, while the folder d.txt is listed like a file.
    EXPECT_EQ(collect(entries), (std::set<std::string>{folder + "/c.txt", folder + "/d.txt"}));
    // A trailing slash on the folder does not double the separator in the results. "log" without
    // its dot matches nothing.
    EXPECT_EQ(collect(Directory::entries(folder + "/", "log")), std::set<std::string>{});
    EXPECT_EQ(collect(Directory::entries(folder + "/", ".log")), std::set<std::string>{folder + "/a.log"});
    // An empty extension lists all 5 entries: the 4 files and the d.txt folder.
    EXPECT_EQ(collect(Directory::entries(folder, "")).size(), 5u);

    // An iterator outlives its sequence.
    auto it = Directory::entries(folder, ".log").begin();
    EXPECT_EQ(*it, folder + "/a.log");
    // Only a.log matches, so one increment reaches the default-constructed end iterator.
    EXPECT_TRUE(++it == Directory::Entries::iterator());

    // Nothing is read before the first element is asked for.
    Directory::Entries missing = Directory::entries(folder + "/missing", "");
    // The missing folder is opened only by begin(), so entries() itself does not throw.
    EXPECT_NE(failureOf([&] { missing.begin(); }).find("directory_iterator::directory_iterator"), std::string::npos);
}

TEST(DirectoryTest, FileSearchMatchesWholeNamesOfRegularFiles)
{
    TempDir dir;
    const std::string folder = str(dir.path());
    for (const char* name : {"a.dll", "b.txt", "plugin_x.dll", "myplugin_x.dll"})
        writeFile(dir / name, "x");
    fs::create_directory(dir / "c");
    fs::create_directory(dir / "plugin_dir.dll");
    fs::create_symlink(dir / "nowhere", dir / "plugin_dangling.dll");
    fs::create_symlink(dir / "a.dll", dir / "plugin_link.dll");

    using Vorn::FileSystem::FileSearch;
    // Only regular files, or links resolving to one, are found. The folders c and plugin_dir.dll
    // and the dangling link are skipped, while plugin_link.dll is kept.
    EXPECT_EQ(collect(FileSearch{folder, ".*", false}),
              (std::set<std::string>{"a.dll", "b.txt", "plugin_x.dll", "myplugin_x.dll", "plugin_link.dll"}));
    EXPECT_EQ(collect(FileSearch{folder, "plugin_.*\\.dll", false}),
              (std::set<std::string>{"plugin_x.dll", "plugin_link.dll"}));
    // The pattern must match the whole name. "plugin" finds nothing, and "plugin_.*\.dll" leaves
    // out myplugin_x.dll.
    EXPECT_EQ(collect(FileSearch{folder, "plugin", false}), std::set<std::string>{});
    EXPECT_EQ(collect(FileSearch{folder, "b\\.txt", true}), std::set<std::string>{folder + "/b.txt"});

    const FileSearch none{folder, "nothing", false};
    Vorn::FileSystem::FileSearchIt end = none.begin();
    EXPECT_TRUE(end == none.end());
    // The end iterator refuses both dereference and increment with the library's own message.
    EXPECT_EQ(failureOf([&] { *end; }), "File search iterator: invalid operation");
    EXPECT_EQ(failureOf([&] { ++end; }), "File search iterator: invalid operation");
    EXPECT_NE(failureOf([&] {
                  FileSearch{folder + "/missing", ".*", false}.begin();
              }).find("directory_iterator"),
              std::string::npos);
}

TEST(DirectoryTest, FileSearchPassesOverEntriesItMayNotExamine)
{
    const std::string found = Vorn::Test::runUnprivileged([] {
        TempDir dir;
        writeFile(dir / "ok.txt", "x");
        fs::create_directory(dir / "locked");
        fs::create_symlink(dir / "locked" / "inner.txt", dir / "through.txt");
        // With no permissions on "locked", the target of through.txt cannot be examined. The
        // search must pass over it and still report ok.txt.
        fs::permissions(dir / "locked", fs::perms::none);
        std::string names;
        for (const std::string& name : collect(Vorn::FileSystem::FileSearch{str(dir.path()), ".*\\.txt", false}))
            names += name + ";";
        // Permissions are restored before returning so the temporary folder can be removed.
        fs::permissions(dir / "locked", fs::perms::owner_all);
        return names;
    });
    EXPECT_EQ(found, "ok.txt;");
}
