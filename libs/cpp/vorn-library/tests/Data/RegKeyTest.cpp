/*
 * Exercises the file-backed registry: RegKey for path parsing, key creation, typed values and
 * enumeration, and RegistryStore for the lower-level value, key and lock calls. Each hive is a
 * folder under the store root (CurrentUser under "user", LocalMachine under "machine"). Each key
 * is a sub-folder holding its values in ".values.json" and a ".lock" file that writers take. The
 * fixture gives every test a fresh temporary root, so tests share no keys. Several tests start
 * threads or child processes to check that concurrent writers lose nothing, that deletes racing
 * writes leave nothing behind, and that lock waits are bounded and served in turn.
 */
#include <Vorn/Data/RegKey.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Win32Exception.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Vorn::Data::Hive;
using Vorn::Data::RegistryStore;
using Vorn::Data::RegKey;
using Vorn::Data::RegValue;
using Vorn::Test::win32CodeOf;
namespace RegType = Vorn::Data::RegType;

namespace {

// gtest builds a new fixture for each test, so each test gets its own temporary directory and keys
// written in one test never appear in another.
class RegKeyTest : public ::testing::Test {
protected:
    // String form of the directory, as the RegKey and RegistryStore constructors take it; tests
    // still use m_dir with / to reach files inside the hive folders.
    std::string root() const { return m_dir.path().string(); }
    Vorn::Test::TempDir m_dir;
};

} // namespace

TEST_F(RegKeyTest, ParsesRootWords)
{
    // Only the full upper-case root word is accepted. The text after the first backslash becomes
    // subKey as written, and a path that is just the root word gives an empty subKey.
    const auto parsed = RegKey::parsePath("HKEY_LOCAL_MACHINE\\Software\\Vorn");
    EXPECT_EQ(parsed.root, Hive::LocalMachine);
    EXPECT_EQ(parsed.subKey, "Software\\Vorn");
    EXPECT_EQ(RegKey::parsePath("HKEY_CURRENT_CONFIG").subKey, "");
    EXPECT_EQ(RegKey::parsePath("HKEY_USERS\\x").root, Hive::Users);
    EXPECT_EQ(RegKey::parsePath("HKEY_CLASSES_ROOT\\x").root, Hive::ClassesRoot);
    EXPECT_EQ(RegKey::parsePath("HKEY_CURRENT_USER\\").root, Hive::CurrentUser);
    // Lower-case spelling, the HKLM abbreviation and the empty path are each rejected with a
    // GenericException.
    for (const char* bad : {"hkey_local_machine\\Software", "HKLM\\Software", ""}) {
        SCOPED_TRACE(bad);
        try {
            RegKey::parsePath(bad);
            FAIL();
        } catch (const Vorn::GenericException& e) {
            // The message quotes the word before the first backslash. For a path with no
            // backslash, find gives npos and substr(0, npos) keeps the whole path as the word.
            const std::string word = std::string(bad).substr(0, std::string(bad).find('\\'));
            EXPECT_EQ(std::string(e.what()), "Unknown registry key | key=" + word + " | path=" + bad);
        }
    }
}

TEST_F(RegKeyTest, CreatesOpensAndEnumerates)
{
    RegKey key(root());
    // create makes every missing component of the path and leaves the key open, so the set below
    // can write into it.
    key.create(Hive::CurrentUser, "Software\\Vorn\\App");
    ASSERT_TRUE(key.opened());
    key.set("Name", "platform");

    // Existing components are opened, names match without regard to case, the first spelling stays.
    RegKey again(root());
    // A second create spelled in other cases reuses Software, Vorn and App and only adds Sub.
    again.create(Hive::CurrentUser, "SOFTWARE\\vorn\\App\\Sub");
    RegKey parent(root());
    // A third argument of true opens read-only; in ReadsAndWrites such a key rejects set with code
    // 5.
    parent.open(Hive::CurrentUser, "software\\VORN", true);
    EXPECT_EQ(parent.subKeyCount(), 1);
    std::string name;
    // subKeyName enumerates by index and returns false past the last sub-key. The name comes back
    // as App, the spelling of the first create, not that of the later lookups.
    ASSERT_TRUE(parent.subKeyName(0, name));
    EXPECT_EQ(name, "App");
    EXPECT_FALSE(parent.subKeyName(1, name)) << "the end of the enumeration";

    RegKey child(root());
    // open with a parent RegKey resolves the name relative to that open key, again without regard
    // to case.
    child.open(parent, "app", true);
    EXPECT_EQ(child.valueString("name", "none"), "platform");

    // Names that could leave their folder stay inside it.
    RegKey odd(root());
    // A component with a slash, a leading dot or a percent sign is kept as one key name; a/b does
    // not split into nested folders.
    odd.create(Hive::CurrentUser, "Software\\a/b\\.hidden\\100%");
    RegKey software(root());
    software.open(Hive::CurrentUser, "Software", true);
    std::vector<std::string> names;
    // Indexing until subKeyName fails collects Software's direct sub-keys: Vorn from above and the
    // single key a/b.
    for (int i = 0; software.subKeyName(i, name); ++i) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Vorn", "a/b"}));
    EXPECT_TRUE(odd.tryOpen(Hive::CurrentUser, "software\\A/B\\.HIDDEN\\100%", true));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "user/Software/a"));

    // A .. component is refused with code 87 even though the key was open, and the failed create
    // leaves it closed rather than on its earlier key.
    EXPECT_EQ(win32CodeOf([&] { key.create(Hive::CurrentUser, "Software\\..\\x"); }), 87u);
    EXPECT_FALSE(key.opened()) << "a failing create leaves the key closed";
    // Opening a missing key throws code 2, while tryOpen reports a miss as false; LocalMachine
    // holds nothing yet in this test.
    EXPECT_EQ(win32CodeOf([&] { key.open(Hive::CurrentUser, "Software\\Missing", true); }), 2u);
    EXPECT_FALSE(key.tryOpen(Hive::LocalMachine, "Software", true));
}

TEST_F(RegKeyTest, ReadsAndWritesEveryValueType)
{
    RegKey key(root());
    // RegKey writes ints, strings and binary here; the store is used below directly for expand
    // strings, qwords and string lists.
    key.create(Hive::LocalMachine, "Software\\Vorn");
    key.set("Count", -5);
    key.set("Text", std::string("h\xC3\xA9llo \"x\"\n"));
    key.set("", "default");
    key.set("Empty", "");
    // The explicit length 6 keeps the embedded zero byte. The literal is split so that the hex
    // escape \xFF does not swallow the following letters as more hex digits.
    key.setBinary("Blob", std::string("\x00\x01\xFF"
                                      "abc",
                                      6));
    key.set("count", 7); // same name in another case: replaced, first spelling kept

    const RegistryStore store(root());
    // Converting the RegKey to RegRoot exposes its store Key, so the test can write through
    // RegistryStore into the same key RegKey opened.
    const RegistryStore::Key place = static_cast<Vorn::Data::RegRoot>(key).key;
    RegValue value;
    value.name = "Expand";
    value.type = RegType::ExpandSz;
    value.data = "%HOME%";
    ASSERT_EQ(store.setValue(place, value), 0u);
    // RegValue fields are name, type, data, number and list in that order: a qword uses number and
    // a multi-string uses list. setValue returns 0 on success.
    value = RegValue{"Big", RegType::Qword, "", 0xFFFFFFFFFFFFFFFFull, {}};
    ASSERT_EQ(store.setValue(place, value), 0u);
    value = RegValue{"List", RegType::MultiSz, "", 0, {"a", "", "b c"}};
    ASSERT_EQ(store.setValue(place, value), 0u);

    RegKey reader(root());
    reader.open(Hive::LocalMachine, "software\\vorn", true);
    // Reads go through a separate read-only key that looks names up in any case: COUNT finds the
    // value last set as count, so 7.
    EXPECT_EQ(reader.valueInt("COUNT", 0), 7);
    EXPECT_EQ(reader.valueString("text", ""), "h\xC3\xA9llo \"x\"\n");
    EXPECT_EQ(reader.valueString("", ""), "default");
    EXPECT_EQ(reader.valueString("Empty", "x"), "");
    EXPECT_EQ(reader.valueBinary("Blob"), std::string("\x00\x01\xFF"
                                                      "abc",
                                                      6));
    ASSERT_EQ(store.queryValue(place, "big", value), 0u);
    EXPECT_EQ(value.number, 0xFFFFFFFFFFFFFFFFull);
    ASSERT_EQ(store.queryValue(place, "list", value), 0u);
    EXPECT_EQ(value.list, (std::vector<std::string>{"a", "", "b c"}));

    std::vector<std::pair<std::string, unsigned long>> listed;
    std::string name;
    unsigned long type = 0;
    // valueName lists names with their type codes sorted by name, not in the order they were
    // written. Count, set from an int, lists as 4, and the file below calls it REG_DWORD.
    for (int i = 0; reader.valueName(i, name, &type); ++i) {
        listed.emplace_back(name, type);
    }
    const std::vector<std::pair<std::string, unsigned long>> expected = {
        {"", 1}, {"Big", 11}, {"Blob", 3}, {"Count", 4}, {"Empty", 1}, {"Expand", 2}, {"List", 7}, {"Text", 1}};
    EXPECT_EQ(listed, expected);

    // Defaults and type errors.
    EXPECT_EQ(reader.valueString("Missing", "dflt"), "dflt");
    EXPECT_EQ(reader.valueInt("Missing", 3), 3);
    EXPECT_EQ(reader.valueBinary("Missing"), "");
    EXPECT_EQ(win32CodeOf([&] { reader.valueString("Count", ""); }), 13u);
    EXPECT_EQ(win32CodeOf([&] { reader.valueString("Expand", ""); }), 13u);
    EXPECT_EQ(win32CodeOf([&] { reader.valueInt("Text", 0); }), 13u);
    EXPECT_EQ(win32CodeOf([&] { reader.set("x", 1); }), 5u) << "a key opened read-only cannot be written";

    // The stored form is the documented JSON file.
    const std::string file = Vorn::Test::readFile(m_dir / "machine/Software/Vorn/.values.json");
    // Binary data is written base64-encoded and a dword as a bare JSON number, while the qword is
    // a quoted decimal string holding its full 64-bit value.
    EXPECT_NE(file.find("\"Blob\":{\"type\":\"REG_BINARY\",\"data\":\"AAH/YWJj\"}"), std::string::npos) << file;
    EXPECT_NE(file.find("\"Big\":{\"type\":\"REG_QWORD\",\"data\":\"18446744073709551615\"}"), std::string::npos);
    EXPECT_NE(file.find("\"Count\":{\"type\":\"REG_DWORD\",\"data\":7}"), std::string::npos);
    // Two bytes do not fill a base64 group of three, so the encoding ends with one = pad; reading
    // it back still gives exactly those two bytes.
    key.setBinary("Padded", "ab");
    EXPECT_NE(Vorn::Test::readFile(m_dir / "machine/Software/Vorn/.values.json").find("\"data\":\"YWI=\""),
              std::string::npos);
    EXPECT_EQ(reader.valueBinary("Padded"), "ab");

    // Names and texts are bytes: what is not UTF-8 survives the file as it was written.
    key.set("raw\xFF", std::string("\xFE\x01"));
    EXPECT_EQ(reader.valueString("raw\xFF", ""), std::string("\xFE\x01"));

    // deleteValue matches the name without regard to case; deleting the now missing Text again
    // throws code 2.
    key.deleteValue("TEXT");
    EXPECT_EQ(reader.valueString("Text", "gone"), "gone");
    EXPECT_EQ(win32CodeOf([&] { key.deleteValue("Text"); }), 2u);
}

TEST_F(RegKeyTest, BytesThatAreNotUtf8AreEscapedInTheFileAndReadBackWhole)
{
    // Names and texts are bytes; the file stays JSON another program reads (Python's surrogateescape
    // gives back the very bytes), and every value reads back as written.
    RegKey key(root());
    // The text mixes several byte sequences that are not valid UTF-8; the explicit length 16
    // counts every byte of them.
    key.create(Hive::LocalMachine, "Software\\Raw");
    const std::string badText("caf\xE9 \xED\xA0\x80 \xC0\xAF end\xFF", 16);
    key.set("name\xFE", badText);
    key.set("Name\xFF", "second"); // another name, though both are U+FFFD to a lenient reader
    // What looks like the escape but is text, and a character beyond 16 bits, stay as they are.
    key.set("lookalike", "\\udcff \xF0\x9F\x92\x80");
    const RegistryStore store(root());
    // A multi-string whose second entry is a single invalid byte is written through the store, so
    // lists are covered as well.
    RegValue list{"List", RegType::MultiSz, "", 0, {"ok", std::string("\x80", 1)}};
    ASSERT_EQ(store.setValue(static_cast<Vorn::Data::RegRoot>(key).key, list), 0u);

    const std::filesystem::path file = m_dir / "machine/Software/Raw/.values.json";
    // Python loads the file as strict UTF-8 JSON, turns each name and text back into bytes with
    // surrogateescape, and prints them in hex sorted by those bytes. json.load succeeding shows
    // the file is valid UTF-8, and the hex must equal the bytes written above.
    const auto python = Vorn::Test::runChild({"/usr/bin/python3", "-c",
                                              "import json, sys\n"
                                              "values = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                              "def raw(text): return text.encode('utf-8', 'surrogateescape').hex()\n"
                                              "for name in sorted(values, key=raw):\n"
                                              "    data = values[name]['data']\n"
                                              "    texts = data if isinstance(data, list) else [data]\n"
                                              "    print(raw(name), ' '.join(raw(t) for t in texts))\n",
                                              file.string()});
    ASSERT_EQ(python.exitCode, 0) << python.err;
    // List and Name sort before lookalike and name because the order is by raw bytes, in which
    // upper-case letters come first.
    EXPECT_EQ(python.out, "4c697374 6f6b 80\n"
                          "4e616d65ff 7365636f6e64\n"
                          "6c6f6f6b616c696b65 5c756463666620f09f9280\n"
                          "6e616d65fe 636166e920eda08020c0af20656e64ff\n");

    RegKey reader(root());
    reader.open(Hive::LocalMachine, "Software\\Raw", true);
    // Reading through RegKey gives back the same bytes. The two names that differ only in their
    // last invalid byte stay separate values.
    EXPECT_EQ(reader.valueString("name\xFE", ""), badText);
    EXPECT_EQ(reader.valueString("Name\xFF", ""), "second");
    EXPECT_EQ(reader.valueString("lookalike", ""), "\\udcff \xF0\x9F\x92\x80");
    RegValue read;
    ASSERT_EQ(store.queryValue(static_cast<Vorn::Data::RegRoot>(key).key, "list", read), 0u);
    EXPECT_EQ(read.list, list.list);
}

TEST_F(RegKeyTest, ClosedKeys)
{
    // On a key that was never opened, valueInt and valueBinary return their defaults. Reading a
    // string, writing, counting sub-keys and deleting a value each throw a GenericException with
    // the text Not open.
    RegKey key(root());
    EXPECT_EQ(key.valueInt("x", 9), 9);
    EXPECT_EQ(key.valueBinary("x"), "");
    for (const auto& action :
         std::vector<std::function<void()>>{[&] { key.valueString("x", ""); }, [&] { key.set("x", 1); },
                                            [&] { key.subKeyCount(); }, [&] { key.deleteValue("x"); }}) {
        try {
            action();
            ADD_FAILURE() << "no exception";
        } catch (const Vorn::GenericException& e) {
            EXPECT_STREQ(e.what(), "Not open");
        }
    }
}

TEST_F(RegKeyTest, DeletesKeys)
{
    RegKey key(root());
    key.create(Hive::CurrentUser, "A\\B");
    key.set("v", 1);
    // deleteKey refuses A with code 5 because B is still under it; names again match without
    // regard to case.
    EXPECT_EQ(win32CodeOf([&] { RegKey::deleteKey(root(), Hive::CurrentUser, "a"); }), 5u) << "it still has a sub-key";
    RegKey::deleteKey(root(), Hive::CurrentUser, "a\\b");
    RegKey::deleteKey(root(), Hive::CurrentUser, "a\\b"); // missing: no error
    // A path whose components are all missing is also not an error.
    RegKey::deleteKey(root(), Hive::CurrentUser, "x\\y\\z");
    EXPECT_FALSE(key.tryOpen(Hive::CurrentUser, "A\\B", true));
    // With B gone, A has no sub-keys left and is removed.
    RegKey::deleteKey(root(), Hive::CurrentUser, "A");
    EXPECT_FALSE(key.tryOpen(Hive::CurrentUser, "A", true));
}

TEST_F(RegKeyTest, ADeleteRacingWritersRemovesTheKeyWhole)
{
    // Writers that opened the key before a delete still reach for its folder while the delete
    // empties it: each either writes before the delete or finds the key gone, and the delete
    // succeeds every time, leaving no key behind.
    RegistryStore store(root());
    // Keys are named by hive and path, so the writers can keep using key across rounds in which
    // Raced is deleted and made again.
    const RegistryStore::Key parent{Hive::CurrentUser, {}};
    const RegistryStore::Key key{Hive::CurrentUser, {"Raced"}};
    constexpr int kRounds = 60;
    constexpr int kWriters = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // Each writer appends only to its own vector, and the vectors are read only after join, so
    // they need no lock.
    std::vector<std::vector<uint32_t>> unexpected(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            RegValue value;
            value.name = "w" + std::to_string(w);
            value.type = RegType::Dword;
            // Success and KeyDeleted are the only accepted results; any other code is kept and
            // checked after join.
            while (!stop) {
                const uint32_t code = store.setValue(key, value);
                if (code == 0)
                    ++written;
                else if (code != Vorn::Data::RegError::KeyDeleted)
                    unexpected[static_cast<size_t>(w)].push_back(code);
            }
        });
    }
    std::vector<std::string> failures;
    // Rounds stop early once five failures are collected, which keeps the report short.
    for (int round = 0; round < kRounds && failures.size() < 5; ++round) {
        RegistryStore::Key made;
        // The count before create lets waitFor wait until writers have written again, up to two
        // seconds, so the delete usually meets active writers.
        const int before = written;
        if (store.createKey(parent, "Raced", made) != 0u) {
            failures.push_back("create failed in round " + std::to_string(round));
            continue;
        }
        Vorn::Test::waitFor([&] { return written > before; }, std::chrono::seconds(2));
        // Every delete must succeed even with writers mid-write, and the key must then be gone:
        // openKey has to give NotFound, not a key or another error.
        if (const uint32_t code = store.deleteKey(parent, "Raced"); code != 0u)
            failures.push_back("delete gave " + std::to_string(code) + " in round " + std::to_string(round));
        RegistryStore::Key gone;
        if (const uint32_t code = store.openKey(parent, "Raced", gone); code != Vorn::Data::RegError::NotFound)
            failures.push_back("open after delete gave " + std::to_string(code));
    }
    // Writers stop only after all rounds, and joining them makes written and unexpected stable
    // before they are checked.
    stop = true;
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    for (const auto& codes : unexpected)
        EXPECT_EQ(codes, std::vector<uint32_t>{});
    // More than 30 successful writes in 60 rounds shows the writers really ran between creates and
    // deletes.
    EXPECT_GT(written, kRounds / 2);

    // With all writers joined, one more delete clears anything late writers left; it returns 0
    // whether or not the key exists.
    ASSERT_EQ(store.deleteKey(parent, "Raced"), 0u);
    std::vector<std::string> left;
    // Only the hive's own .lock may remain in the user folder.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir / "user"))
        if (entry.path().filename() != ".lock")
            left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "a later delete removes what late writers left aside";
}

TEST_F(RegKeyTest, FolderPermissionsDecideWriteAccess)
{
    // Runs as an unprivileged child, because file modes bind only non-root users; the outcome
    // comes back as one string compared below.
    const std::string result = Vorn::Test::runUnprivileged([] {
        Vorn::Test::TempDir dir;
        RegKey key(dir.path().string());
        key.create(Hive::LocalMachine, "Locked");
        key.close();
        // Mode 0555 leaves the key folder readable but not writable.
        if (::chmod((dir / "machine/Locked").c_str(), 0555) != 0)
            return std::string("chmod failed");
        // Opening with false asks for write access, which the folder's mode refuses with code 5.
        // The read-only open still succeeds, and the missing value gives its default 4.
        const uint32_t writing = win32CodeOf([&] { key.open(Hive::LocalMachine, "Locked", false); });
        key.open(Hive::LocalMachine, "Locked", true);
        const int value = key.valueInt("x", 4);
        ::chmod((dir / "machine/Locked").c_str(), 0755);
        return "write=" + std::to_string(writing) + " read=" + std::to_string(value);
    });
    EXPECT_EQ(result, "write=5 read=4");
}

TEST_F(RegKeyTest, DefaultStoreFollowsTheEnvironment)
{
    ::setenv("VORN_REGISTRY_ROOT", root().c_str(), 1);
    {
        // A default-constructed RegKey takes its store root from VORN_REGISTRY_ROOT, which is set
        // only around this scope so other tests are unaffected.
        RegKey key;
        key.create(Hive::CurrentUser, "Env");
        key.set("v", 1);
    }
    ::unsetenv("VORN_REGISTRY_ROOT");
    EXPECT_TRUE(std::filesystem::exists(m_dir / "user/Env/.values.json"));
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "user").c_str(), &st), 0);
    // Group and other permission bits must all be clear on the user hive folder.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the user's hive is private";
}

TEST_F(RegKeyTest, TwoProcessesWritingOneKeyLoseNothing)
{
    // Two copies of the writer program each write 150 values into one key at the same time. The
    // checks below see names such as a149 holding 149, and all 300 must survive, so no process
    // overwrote the other's update.
    const std::string program = Vorn::Test::fixtureProgram("vorn_registry_writer");
    constexpr int kCount = 150;
    Vorn::Test::ChildResult first, second;
    std::thread a([&] { first = Vorn::Test::runChild({program, root(), "Shared\\Key", "a", std::to_string(kCount)}); });
    std::thread b([&] {
        second = Vorn::Test::runChild({program, root(), "Shared\\Key", "b", std::to_string(kCount)});
    });
    a.join();
    b.join();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(second.exitCode, 0) << second.err;

    RegKey key(root());
    key.open(Hive::CurrentUser, "Shared\\Key", true);
    int found = 0;
    std::string name;
    // Counting through valueName without a type pointer gives the number of values in the key.
    while (key.valueName(found, name, nullptr)) {
        ++found;
    }
    EXPECT_EQ(found, 2 * kCount);
    EXPECT_EQ(key.valueInt("a149", -1), 149);
    EXPECT_EQ(key.valueInt("b0", -1), 0);
}

TEST_F(RegKeyTest, AFolderLockTakenByOthersStallsNothing)
{
    RegKey key(root());
    key.create(Hive::LocalMachine, "Software\\Shared");
    key.set("name", "before");

    // Any user who can read the 0755 key folder can lock the folder itself.
    Vorn::detail::UniqueFd folder(::open((m_dir / "machine/Software/Shared").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(folder.get(), 0);
    ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);

    std::atomic<bool> done{false};
    std::string read;
    std::thread worker([&] {
        RegKey other(root());
        other.open(Hive::LocalMachine, "Software\\Shared", false);
        other.set("name", "after");
        read = other.valueString("name", "");
        done = true;
    });
    // Waits up to ten seconds. The folder lock is released before join so that a blocked worker
    // still ends and the test reports a failure instead of hanging.
    const bool finished = Vorn::Test::waitFor([&] { return done.load(); }, std::chrono::seconds(10));
    ::flock(folder.get(), LOCK_UN);
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(read, "after");

    struct stat st {};
    // The key's lock file is readable and writable only by its owner, mode 0600.
    ASSERT_EQ(::lstat((m_dir / "machine/Software/Shared/.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegKeyTest, AWaitingWriterIsNotStarvedByWritersThatComeStraightBack)
{
    // Busy writers release the key's lock and take it again at once; one that waits gets its turn
    // after the writes already under way, not only when it happens to try in a gap between them
    // (with this many writers an unfair lock leaves it waiting past its limit).
    RegistryStore busy(root());
    // The patient store waits up to ten seconds for the key lock; busy keeps the default limit.
    RegistryStore patient(root(), std::chrono::seconds(10));
    RegistryStore::Key parent{Hive::CurrentUser, {}};
    RegistryStore::Key key;
    ASSERT_EQ(busy.createKey(parent, "Contended", key), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> busyWrites{0};
    constexpr int kWriters = 32;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            RegValue value;
            value.name = "busy" + std::to_string(w);
            value.type = RegType::Dword;
            while (!stop) {
                // busyWrites counts writes started, so the patient writer can measure how many
                // busy writes began while it waited.
                value.number = static_cast<uint32_t>(busyWrites++);
                busy.setValue(key, value);
            }
        });
    }
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return busyWrites >= 100; }));
    // Served in turn, the patient writer lets at most the writers queued ahead of it go first
    // (each busy one once, perhaps twice as it draws its ticket): not however many the machine
    // manages while it waits, whatever its speed.
    constexpr int kPatientWrites = 8;
    std::vector<uint32_t> codes;
    int mostOvertaken = 0;
    for (uint32_t i = 0; i < kPatientWrites; ++i) {
        RegValue value;
        value.name = "patient";
        value.type = RegType::Dword;
        value.number = i;
        // busyWrites minus before is the number of busy writes begun during one patient setValue.
        // A lock served in turn bounds it by the writers queued ahead, 2 * 32 + 2 = 66 below.
        const int before = busyWrites;
        codes.push_back(patient.setValue(key, value));
        mostOvertaken = std::max(mostOvertaken, busyWrites - before);
    }
    stop = true;
    for (auto& writer : writers)
        writer.join();
    // All eight patient writes must succeed, and the stored value is the last one written, 7.
    EXPECT_EQ(codes, std::vector<uint32_t>(kPatientWrites, 0u));
    EXPECT_LE(mostOvertaken, 2 * kWriters + 2);
    RegValue read;
    ASSERT_EQ(busy.queryValue(key, "patient", read), 0u);
    EXPECT_EQ(read.number, static_cast<uint32_t>(kPatientWrites - 1));
}

TEST_F(RegKeyTest, WritersWaitForTheKeyLockOnlyUpToTheLimit)
{
    // A 100 ms limit on waiting for a key lock keeps the timeout below quick.
    RegistryStore store(root(), std::chrono::milliseconds(100));
    RegistryStore::Key parent{Hive::CurrentUser, {}};
    RegistryStore::Key key;
    ASSERT_EQ(store.createKey(parent, "Busy", key), 0u);
    RegValue value;
    value.name = "v";
    value.type = RegType::Dword;
    value.number = 1;
    ASSERT_EQ(store.setValue(key, value), 0u);

    // Holding the key's .lock from another descriptor makes every store writer wait on it.
    Vorn::detail::UniqueFd lock(::open((m_dir / "user/Busy/.lock").c_str(), O_RDWR));
    ASSERT_GE(lock.get(), 0);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    value.number = 2;
    // The write gives up with Timeout after the limit, and the stored value keeps 1.
    EXPECT_EQ(store.setValue(key, value), Vorn::Data::RegError::Timeout);
    RegValue read;
    ASSERT_EQ(store.queryValue(key, "v", read), 0u) << "reads take no lock";
    EXPECT_EQ(read.number, 1u);

    ::flock(lock.get(), LOCK_UN);
    // Once the lock is released, the same write succeeds.
    EXPECT_EQ(store.setValue(key, value), 0u);
    EXPECT_EQ(store.deleteKey(parent, "Busy"), 0u) << "the lock file goes with its key";
}

TEST_F(RegKeyTest, ModesHoldUnderAnyUmaskAndLeftoversOfDeadWritersGo)
{
    // Under umask 077, anything created with default modes would lose its group and other bits, so
    // the modes checked below show the store does not depend on the umask.
    const mode_t old = ::umask(077);
    // Its missing parents are made too, readable by every user like the machine's hive.
    RegistryStore store(root() + "/var/lib/vorn", std::chrono::milliseconds(200));
    RegistryStore::Key machine{Hive::LocalMachine, {}};
    RegistryStore::Key key;
    const uint32_t created = store.createKey(machine, "Shared", key);
    ::umask(old);
    ASSERT_EQ(created, 0u);
    // A writer killed between its temporary file and the rename left this behind.
    Vorn::Test::writeFile(m_dir / "var/lib/vorn/machine/Shared/.values.json.123456", "{");
    RegValue value;
    value.name = "v";
    value.type = RegType::Dword;
    value.number = 7;
    ::umask(077);
    // The write also runs under umask 077, so the values file's mode is tested under it too.
    const uint32_t written = store.setValue(key, value);
    ::umask(old);
    ASSERT_EQ(written, 0u);
    // The machine's hive stays readable by every user.
    struct Expected {
        const char* path;
        mode_t mode;
    };
    // Every created folder must be 0755 and the values file 0644, whatever the umask.
    for (const Expected& e : {Expected{"var", 0755},
                              {"var/lib/vorn", 0755},
                              {"var/lib/vorn/machine", 0755},
                              {"var/lib/vorn/machine/Shared", 0755},
                              {"var/lib/vorn/machine/Shared/.values.json", 0644}}) {
        SCOPED_TRACE(e.path);
        struct stat st {};
        ASSERT_EQ(::lstat((m_dir / e.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, e.mode);
    }
    // The dead writer's leftover is gone after the write.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "var/lib/vorn/machine/Shared/.values.json.123456"));

    // Opening a key that exists takes no lock: a writer holding its parent's stalls nothing.
    Vorn::detail::UniqueFd lock(::open((m_dir / "var/lib/vorn/machine/.lock").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(lock.get(), 0);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    RegistryStore::Key again;
    // createKey on an existing key returns 0 without the parent's lock, while making a new key
    // needs that lock and times out after 200 ms.
    EXPECT_EQ(store.createKey(machine, "Shared", again), 0u);
    EXPECT_EQ(store.createKey(machine, "New", again), Vorn::Data::RegError::Timeout);
}
