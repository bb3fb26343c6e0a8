// Crash reporting through the real host: each fatal path of a host process leaves one core dump,
// written by a "createdump" child, that gdb reads; and the crash-information file between the two.
#include "support/HostFolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Format.h>
#include <Vorn/System/ElfNotes.h>
#include <Vorn/System/RuntimeDir.h>
#include <VornPlatform/CrashReporting/CrashInfoFile.h>
#include <VornPlatform/CrashReporting/CrashReporter.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Vorn::System::ElfNotes;
using VornPlatform::CrashReporting::CrashInfo;
using VornPlatform::CrashReporting::CrashInfoFile;
using VornPlatform::Test::buildTrustStore;
using VornPlatform::Test::pluginFixtures;
namespace fs = std::filesystem;

/// Whether this process may trace a process it did not start (the dump writer's situation).
bool ptraceAllowed()
{
    // The child only parks in pause() until it is killed, so there is a live process to try to
    // attach to, and it never runs test code.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // PTRACE_SEIZE attaches without stopping the child, and only whether the call succeeded
    // matters. The child is killed and reaped straight after, so no detach is needed and no zombie
    // is left behind.
    const bool allowed = ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return allowed;
}

std::vector<fs::path> filesIn(const fs::path& folder, const std::string& pattern)
{
    std::vector<fs::path> found;
    std::error_code error;
    const std::regex shape(pattern);
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        // regex_match needs the whole name to match, so ".*" takes every file, while R"(.*\.dmp)"
        // takes only names that end in ".dmp".
        if (entry.is_regular_file() && std::regex_match(entry.path().filename().string(), shape)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// First round-trips one record, with values set at both ends of the register arrays, through
// encode and decode. It then checks that each single spoiled field, a short length, random bytes
// and a null buffer are each refused.
TEST(CrashInfoFileTest, OnlyWholeFilesOfThisFormatAreRead)
{
    CrashInfo info;
    info.pid = 4711;
    info.tid = 4712;
    info.signo = SIGSEGV;
    info.hasContext = true;
    info.info.si_signo = SIGSEGV;
    info.gregs[16] = 0x1234; // the instruction pointer
    info.fpregs[511] = 7;
    unsigned char bytes[CrashInfoFile::Size];
    CrashInfoFile::encode(info, bytes);
    const auto read = CrashInfoFile::decode(bytes, sizeof bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pid, 4711u);
    EXPECT_EQ(read->tid, 4712u);
    EXPECT_EQ(read->signo, SIGSEGV);
    EXPECT_TRUE(read->hasContext);
    EXPECT_EQ(read->info.si_signo, SIGSEGV);
    EXPECT_EQ(read->gregs[16], 0x1234u);
    EXPECT_EQ(read->fpregs[511], 7);

    // The fixed seed makes the noise the same on every run, so a failure on it can be reproduced.
    std::mt19937 random(42);
    unsigned char noise[CrashInfoFile::Size];
    for (unsigned char& byte : noise) {
        byte = static_cast<unsigned char>(random());
    }
    struct Case {
        const char* what;
        std::function<void(unsigned char*)> spoil;
        size_t size;
    };
    // Each case spoils its own fresh copy of the good bytes, so only one thing differs from a
    // valid file. "one byte short" leaves the bytes intact and passes a length one less than Size
    // instead. The byte offsets are the ones the case labels name.
    for (const Case& c : {Case{"one byte short", [](unsigned char*) {}, CrashInfoFile::Size - 1},
                          {"another magic", [](unsigned char* b) { b[0] = 'X'; }, CrashInfoFile::Size},
                          {"another version", [](unsigned char* b) { b[4] = 2; }, CrashInfoFile::Size},
                          {"no signal", [](unsigned char* b) { b[16] = 0; }, CrashInfoFile::Size},
                          {"signal out of range", [](unsigned char* b) { b[19] = 0xFF; }, CrashInfoFile::Size}}) {
        SCOPED_TRACE(c.what);
        unsigned char copy[CrashInfoFile::Size];
        // Re-copying for each case keeps one case's change from leaking into the next.
        std::memcpy(copy, bytes, sizeof copy);
        c.spoil(copy);
        EXPECT_FALSE(CrashInfoFile::decode(copy, c.size));
    }
    EXPECT_FALSE(CrashInfoFile::decode(noise, sizeof noise)) << "random bytes";
    // A null buffer with zero length must come back empty and must not be read.
    EXPECT_FALSE(CrashInfoFile::decode(nullptr, 0));
}

// Points TMPDIR at a fresh base so the process temp folder is created inside it. Files of the
// crash-file name shape in that folder are loaded and deleted, even when they are short. A
// different name in the same folder, or the same name outside it, is left alone.
TEST(CrashInfoFileTest, OnlyCrashFilesInAPrivateTempFolderAreDeleted)
{
    Vorn::Test::TempDir base;
    const char* before = std::getenv("TMPDIR");
    // The previous TMPDIR is kept so that it can be restored at the end, because setenv changes it
    // for the rest of the test run.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    const fs::path folder = Vorn::System::RuntimeDir::createProcessTemp();

    CrashInfo info;
    info.signo = SIGABRT;
    unsigned char bytes[CrashInfoFile::Size];
    CrashInfoFile::encode(info, bytes);
    const std::string content(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // The crash-file name shape, "tmp-" then ".dat", inside the private folder. The next two paths
    // each break one of those two conditions.
    const fs::path crashFile = folder / "tmp-1a2b-77.dat";
    const fs::path otherName = folder / "notes.dat";
    const fs::path elsewhere = base.path() / "tmp-1a2b-77.dat";
    for (const fs::path& file : {crashFile, otherName, elsewhere}) {
        Vorn::Test::writeFile(file, content);
    }
    // One byte less than a whole record, under the crash-file name shape.
    Vorn::Test::writeFile(folder / "tmp-short.dat", content.substr(1));

    const auto read = CrashInfoFile::load(crashFile.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->signo, SIGABRT);
    // A successful load consumes the file.
    EXPECT_FALSE(fs::exists(crashFile));
    EXPECT_FALSE(CrashInfoFile::load((folder / "tmp-short.dat").string())) << "a short file names nothing";
    EXPECT_FALSE(fs::exists(folder / "tmp-short.dat")) << "but it is a crash file, and goes";
    for (const fs::path& file : {otherName, elsewhere}) {
        SCOPED_TRACE(file.string());
        EXPECT_FALSE(CrashInfoFile::load(file.string()));
        EXPECT_TRUE(fs::exists(file)) << "a path that is no crash file is never deleted";
    }
    // An empty path names no file and is refused.
    EXPECT_FALSE(CrashInfoFile::load(""));
    if (saved.empty()) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", saved.c_str(), 1);
    }
}

TEST(CrashReporterTest, ACrashAfterTheStopPassesStraightThrough)
{
    // The "fast" style forks at the statement without re-executing the binary, so the reporter
    // built inside EXPECT_EXIT lives only in the child. The flag stays set for the tests that run
    // after this one.
    GTEST_FLAG_SET(death_test_style, "fast");
    Vorn::Test::TempDir dir;
    const std::string folder = (dir.path() / "Logs").string();
    EXPECT_EXIT(
        {
            VornPlatform::CrashReporting::CrashReporter reporter(folder);
            reporter.stop();
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The Logs folder is created only for a dump, so its absence shows that the stopped reporter
    // left SIGSEGV to the default action.
    EXPECT_FALSE(fs::exists(folder)) << "no dump was started";
}

class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test of this fixture has a dump written, so they are all skipped when the probe
        // fork cannot be attached to.
        if (!ptraceAllowed()) {
            GTEST_SKIP() << "ptrace is not allowed here (no CAP_SYS_PTRACE or Yama scope 3): no dump can be written";
        }
    }
    /// A copy of the test host in a folder whose path has a space, with its configuration.
    fs::path installHost()
    {
        // The copy's folder is named with a space, so the host's quoting of its own path on the
        // way to the dump writer is exercised.
        const VornPlatform::Test::HostFolder host(m_dir.path() / "host folder", VORN_PLATFORM_TEST_HOST, {},
                                                  "vorn_platform_test_host");
        // The data path decides where dumps land: every test looks under data/Logs.
        Vorn::Test::writeFile(host.configPath(), "[platform]\ndataPath=" + (m_dir.path() / "data").string() +
                                                     "\n[plugins.dll]\nmask=none_plugin_*.so\n");
        fs::create_directories(m_dir.path() / "tmp");
        return host.dir();
    }
    // Runs the installed host until it exits, with PROBE_CRASH choosing the fatal path.
    // installHost must have run first, because this uses its folder, its platform.ini and the tmp
    // folder.
    Vorn::Test::ChildResult crash(const fs::path& folder, const std::string& kind)
    {
        return Vorn::Test::runChild(
            {(folder / "vorn_platform_test_host").string(), "app", "-c", (folder / "platform.ini").string()},
            {"PROBE_CRASH=" + kind, "TMPDIR=" + (m_dir.path() / "tmp").string()});
    }
    // One temporary folder per test, holding the host copy, data and tmp, so dumps from other
    // tests are never counted.
    Vorn::Test::TempDir m_dir;
};

namespace {

// kind is passed as PROBE_CRASH; signal is the one the host must still die by once its dump is
// written.
struct FatalPath {
    const char* kind;
    int signal;
};

#if defined(__SANITIZE_THREAD__)
// Skips the tests that crash a host and wait for its dump.
constexpr const char* kDumpUnderThreadSanitizer =
    "a ThreadSanitizer host's dump holds hundreds of MB of the sanitizer's own memory, which its instrumented dump "
    "writer took over a minute to copy, past the wait for the crash";
#endif

// One test per path: each writes a whole dump, and under the sanitizers (whose shadow memory
// every dump carries) the paths together outlast one test's time limit.
class FatalPathTest : public CrashReportTest, public ::testing::WithParamInterface<FatalPath> {};

// Lets gtest print a parameter by its kind in failure messages instead of as raw bytes.
void PrintTo(const FatalPath& path, std::ostream* out)
{
    *out << path.kind;
}

} // namespace

TEST_P(FatalPathTest, LeavesOneDumpAndDiesByItsSignal)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kDumpUnderThreadSanitizer;
#endif
    const FatalPath& c = GetParam();
    const fs::path folder = installHost();
    const auto result = crash(folder, c.kind);
    EXPECT_EQ(result.signal, c.signal) << result.out << result.err;
    // Exactly one dump, named with the host's name, then eight digits, an underscore, six digits
    // and ".dmp".
    const auto dumps = filesIn(m_dir.path() / "data" / "Logs", R"(vorn_platform_test_host_\d{8}_\d{6}\.dmp)");
    ASSERT_EQ(dumps.size(), 1u) << result.out;
    // Masking with perms::all drops the set-id and sticky bits, so only read, write and execute
    // for each class are compared: the dump is owner read and write only.
    EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(m_dir.path() / "data" / "Logs").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(filesIn(m_dir.path() / "tmp", ".*").empty()) << "the crash-information file is left behind";
}

// Each value becomes its own test (see the comment on FatalPathTest above). The name generator
// turns '-' into '_' because gtest test names allow only letters, digits and underscores, so
// "pool-segv" runs as "pool_segv".
INSTANTIATE_TEST_SUITE_P(EveryFatalPath, FatalPathTest,
                         ::testing::Values(FatalPath{"segv", SIGSEGV}, FatalPath{"pool-segv", SIGSEGV},
                                           FatalPath{"task-segv", SIGSEGV}, FatalPath{"pool-overflow", SIGSEGV},
                                           FatalPath{"abort", SIGABRT}, FatalPath{"pure-virtual", SIGABRT},
                                           FatalPath{"terminate", SIGABRT}, FatalPath{"pool-throw", SIGABRT},
                                           FatalPath{"two-threads", SIGSEGV}),
                         [](const ::testing::TestParamInfo<FatalPath>& info) {
                             std::string name = info.param.kind;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(CrashReportTest, GdbShowsTheFaultingFunction)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kDumpUnderThreadSanitizer;
#endif
    // gdb is looked up at this fixed path only.
    if (!fs::exists("/usr/bin/gdb")) {
        GTEST_SKIP() << "gdb is not installed";
    }
    const fs::path folder = installHost();
    const auto result = crash(folder, "segv");
    ASSERT_EQ(result.signal, SIGSEGV) << result.out;
    const auto dumps = filesIn(m_dir.path() / "data" / "Logs", R"(.*\.dmp)");
    ASSERT_EQ(dumps.size(), 1u);
    // -nx skips any gdbinit file so that the output holds only the backtrace and the printed
    // signal number; -batch exits once the commands are done.
    const auto gdb = Vorn::Test::runChild({"/usr/bin/gdb", "-batch", "-nx", "-ex", "bt", "-ex", "p $_siginfo.si_signo",
                                           (folder / "vorn_platform_test_host").string(), dumps[0].string()});
    // gdb shows the address too when the fault is not at the start of a line (an instrumented or
    // optimized build), and the function's namespace where the debug information has it. Without
    // debug information (an optimised build, as installed) it names the function by its symbol, whose
    // name carries the parameter list: "crashByNullDereference() ()".
    EXPECT_TRUE(std::regex_search(
        gdb.out, std::regex(R"(#0 +(0x[0-9a-f]+ in )?(\(anonymous namespace\)::)?crashByNullDereference(\(\))? \(\))")))
        << gdb.out << gdb.err;
    // gdb prints the value as "$1 = 11" for SIGSEGV on Linux, so the number must be followed
    // directly by the line end.
    EXPECT_NE(gdb.out.find("= " + std::to_string(SIGSEGV) + "\n"), std::string::npos)
        << "the signal's record" << gdb.out;
}

// In both cases a signed plug-in is loaded and then made to dereference null. When the file on
// disk is still the loaded one, gdb must name the plug-in's frames and unwind into the host. When
// the file was swapped after the load, the dump must point gdb at the memory-file name instead, so
// that the other build's symbols are not applied.
TEST_F(CrashReportTest, GdbShowsTheFramesOfAPluginThatCrashed)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kDumpUnderThreadSanitizer;
#endif
    if (!fs::exists("/usr/bin/gdb")) {
        GTEST_SKIP() << "gdb is not installed";
    }
    // The plug-in with a crashing operation, installed and signed; the probe waits for a file
    // before it calls the operation, so that a case can replace the installed file meanwhile.
    struct Case {
        const char* what;
        const char* replacement; ///< the fixture put in place of the loaded plug-in, or null
    };
    for (const Case& c : {Case{"the installed file is the loaded one", nullptr},
                          {"the installed file was replaced after the load", "plugin_nocall"}}) {
        SCOPED_TRACE(c.what);
        // Each case starts without the previous case's data and tmp, so the single-dump check
        // counts only this case's dump.
        fs::remove_all(m_dir.path() / "data");
        fs::remove_all(m_dir.path() / "tmp");
        const fs::path folder = installHost();
        const fs::path plugins = m_dir.path() / "installed plugins";
        fs::remove_all(plugins);
        fs::create_directories(plugins);
        const fs::path plugin = plugins / "plugin_raw.so";
        // The signature file is copied along with the plug-in; the configuration below names the
        // trust store that checks it.
        for (const char* suffix : {".so", ".so.sig"}) {
            fs::copy_file(pluginFixtures() / (std::string("plugin_raw") + suffix),
                          plugins / (std::string("plugin_raw") + suffix));
        }
        // Rewrites the configuration that installHost wrote, adding a plug-in path and trust store
        // in place of its mask.
        Vorn::Test::writeFile(folder / "platform.ini", "[platform]\ndataPath=" + (m_dir.path() / "data").string() +
                                                           "\n[plugins.dll]\npath=" + plugins.string() +
                                                           "\ntrustStore=" + buildTrustStore().string() + "\n");
        const fs::path go = m_dir.path() / "go";
        // The go file must not exist before the start, or the probe would call the crashing
        // operation before the replacement.
        fs::remove(go);
        Vorn::Test::ChildProcess host(
            {(folder / "vorn_platform_test_host").string(), "app", "-c", (folder / "platform.ini").string()},
            {"PROBE_START_WAIT=" + go.string(), "PROBE_CALL=Raw.nullDereference",
             "TMPDIR=" + (m_dir.path() / "tmp").string()});
        std::string bootLog;
        // Polls the boot logs every 50 ms for up to 30 s. bootLog keeps the last read so that the
        // checks below can search it.
        ASSERT_TRUE(Vorn::Test::waitFor(
            [&] {
                bootLog = Vorn::Test::readBootLogs(m_dir.path() / "data");
                return bootLog.find("Plugin registered | name=plugin_raw") != std::string::npos;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << host.out() << bootLog;
        // The boot log tells where the plug-in came from, which build it is and where it lies.
        std::string buildId;
        // Each byte of the ELF build-id note becomes two hex digits.
        for (const uint8_t byte : ElfNotes::buildId(ElfNotes::ofFile(plugin.string()))) {
            buildId += Vorn::format("%02x", byte);
        }
        // 40 hex digits are a 20-byte build id, the size a GNU SHA-1 build id has.
        ASSERT_EQ(buildId.size(), 40u);
        const std::string loaded =
            "Plugin loaded | path=" + plugin.string() + " | buildId=" + buildId + " | address=0x";
        const size_t loadedAt = bootLog.find(loaded);
        ASSERT_NE(loadedAt, std::string::npos) << bootLog;
        // At least six hex digits must follow "0x", ending at a word boundary.
        EXPECT_TRUE(std::regex_search(bootLog.substr(loadedAt + loaded.size()), std::regex("^[0-9a-f]{6,}\\b")));
        if (c.replacement != nullptr) {
            fs::remove(plugin);
            // The old file is removed first because copy_file fails when the target exists.
            fs::copy_file(pluginFixtures() / (std::string(c.replacement) + ".so"), plugin);
        }
        // Creating the go file releases the probe into Raw.nullDereference.
        Vorn::Test::writeFile(go, "");
        const auto result = host.wait();
        ASSERT_EQ(result.signal, SIGSEGV) << result.out << result.err;
        const auto dumps = filesIn(m_dir.path() / "data" / "Logs", R"(.*\.dmp)");
        ASSERT_EQ(dumps.size(), 1u);

        // The region the writer adds keeps every segment's data page-aligned in the file.
        const std::string core = Vorn::Test::readFile(dumps[0]);
        // Reads the ELF header and then each program header straight from the dump's bytes. The
        // loop also stops at the first header that would run past the end of the file, so a
        // truncated dump cannot be read beyond its size.
        Elf64_Ehdr elf{};
        ASSERT_GE(core.size(), sizeof elf);
        std::memcpy(&elf, core.data(), sizeof elf);
        for (size_t i = 0; i < elf.e_phnum && elf.e_phoff + (i + 1) * sizeof(Elf64_Phdr) <= core.size(); ++i) {
            Elf64_Phdr segment{};
            std::memcpy(&segment, core.data() + elf.e_phoff + i * sizeof segment, sizeof segment);
            if (segment.p_type == PT_LOAD) {
                // 4096 is the page size here; every loadable segment's offset in the file must be
                // a multiple of it.
                EXPECT_EQ(segment.p_offset % 4096, 0u) << "segment " << i;
            }
        }

        // gdb is given the host and the dump, nothing else: the dump alone tells where the plug-in is.
        const auto gdb =
            Vorn::Test::runChild({"/usr/bin/gdb", "-batch", "-nx", "-ex", "bt", "-ex", "info proc mappings",
                                  (folder / "vorn_platform_test_host").string(), dumps[0].string()});
        // Frame #0 must be the plug-in's function, with or without an address prefix or namespace,
        // as in the host test above.
        const bool named = std::regex_search(
            gdb.out, std::regex(R"(#0 +(0x[0-9a-f]+ in )?(\(anonymous namespace\)::)?rawNullDereference \(\))"));
        // The two cases differ in which mapping name the dump gives the plug-in, so each branch
        // checks both the frame naming and that name.
        if (c.replacement == nullptr) {
            EXPECT_TRUE(named) << gdb.out << gdb.err;
            // The unwinding went on through the plug-in into the host.
            EXPECT_TRUE(std::regex_search(gdb.out, std::regex(R"(#[0-9]+ +0x[0-9a-f]+ in pendraPluginCall \()")))
                << gdb.out;
            EXPECT_TRUE(std::regex_search(
                gdb.out, std::regex(R"(#[0-9]+ +0x[0-9a-f]+ in VornPlatform::Plugins::PluginDll::call)")))
                << gdb.out;
            EXPECT_NE(gdb.out.find(plugin.string()), std::string::npos) << "the file note names the installed file";
            // A memory-file name in the mappings would mean the dump hid the installed file from
            // gdb.
            EXPECT_EQ(gdb.out.find("/memfd:"), std::string::npos) << gdb.out;
        } else {
            // Another build under the name: its symbols would lie about the frames.
            EXPECT_FALSE(named) << gdb.out;
            // The mapping name carries the installed path after the "/memfd:vorn-plugin:" prefix.
            EXPECT_NE(gdb.out.find("/memfd:vorn-plugin:" + plugin.string()), std::string::npos) << gdb.out;
        }
    }
}

TEST_F(CrashReportTest, CreatedumpWithAProcessIdAloneWritesIntoTheCurrentFolder)
{
    // A sleeping process to be dumped from outside, as the writer does for a crashed host.
    Vorn::Test::ChildProcess sleeper({"/bin/sleep", "60"});
    const fs::path here = m_dir.path() / "current folder";
    fs::create_directories(here);
    // env -C sets the working folder; with no -f the dump must land there.
    const auto result = Vorn::Test::runChild(
        {"/usr/bin/env", "-C", here.string(), VORN_PLATFORM_EXE, "createdump", "-p", std::to_string(sleeper.pid())});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto dumps = filesIn(here, R"(VornPlatform_\d{8}_\d{6}\.dmp)");
    ASSERT_EQ(dumps.size(), 1u);
    // Signal 0 only checks that the process exists, so this shows the dump did not end it.
    EXPECT_EQ(::kill(sleeper.pid(), 0), 0) << "the process goes on after its dump";

    // A second dump in the same second gets its own name; a process that is gone gives none.
    const auto again = Vorn::Test::runChild(
        {VORN_PLATFORM_EXE, "createdump", "-p", std::to_string(sleeper.pid()), "-f", here.string()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // The regex allows an optional "_N" suffix, so the count holds whether or not the two dumps
    // fell in the same second.
    EXPECT_EQ(filesIn(here, R"(VornPlatform_\d{8}_\d{6}(_\d+)?\.dmp)").size(), 2u);
    sleeper.signal(SIGKILL);
    // Reaping the killed process frees its id, so the next run targets a process that no longer
    // exists.
    sleeper.wait();
    const auto gone = Vorn::Test::runChild(
        {VORN_PLATFORM_EXE, "createdump", "-p", std::to_string(sleeper.pid()), "-f", here.string()});
    // A process that is gone is not an error: the exit code is 0 and no file is added.
    EXPECT_EQ(gone.exitCode, 0) << gone.err;
    EXPECT_EQ(filesIn(here, R"(.*\.dmp)").size(), 2u);
}

TEST_F(CrashReportTest, DumpThatCannotBeWrittenIsReported)
{
    // A file size limit, as a user's shell may set it: the writer must not die of SIGXFSZ but
    // see its writes fail as on a full disk.
    Vorn::Test::ChildProcess sleeper({"/bin/sleep", "60"});
    const fs::path here = m_dir.path() / "dumps";
    // The script's arguments become $0, $1 and $2, quoted so that paths with spaces survive. exec
    // replaces the shell, so the limit of 64 blocks set by ulimit applies to createdump and its
    // exit code is the one returned.
    const auto result =
        Vorn::Test::runChild({"/bin/sh", "-c", "ulimit -f 64; exec \"$0\" createdump -p \"$1\" -f \"$2\"",
                              VORN_PLATFORM_EXE, std::to_string(sleeper.pid()), here.string()});
    EXPECT_EQ(result.exitCode, 101) << result.out << result.err;
    EXPECT_TRUE(std::regex_search(result.out + result.err,
                                  std::regex(R"(Dump can not be written, the incomplete file was deleted \| path=[^|]*)"
                                             R"(VornPlatform_\d{8}_\d{6}\.dmp \| error=File too large)")))
        << result.out << result.err;
    // The dumps folder is checked at the path given with -f, and no .dmp file may be found there,
    // since the incomplete file must be gone.
    EXPECT_TRUE(filesIn(here, R"(.*\.dmp)").empty());
    EXPECT_EQ(::kill(sleeper.pid(), 0), 0) << "the process goes on";
}

TEST_F(CrashReportTest, MemoryTheProcessKeepsOutOfDumpsStaysOut)
{
    // Two anonymous regions filled byte by byte (neither text exists anywhere else in the
    // process); the process keeps one of them out of dumps, as it would a key.
    const char* script = R"(
import mmap, sys, time
def fill(region, code):
    for i, c in enumerate(code):
        region[i] = c ^ 0x55
private = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
kept = mmap.mmap(-1, 1 << 20, flags=private)
hidden = mmap.mmap(-1, 1 << 20, flags=private)
hidden.madvise(mmap.MADV_DONTDUMP)
fill(kept, [0x03, 0x1a, 0x07, 0x1b, 0x78, 0x1e, 0x10, 0x05, 0x01, 0x78, 0x1c, 0x1b, 0x78, 0x11, 0x00, 0x18, 0x05])
fill(hidden, [0x03, 0x1a, 0x07, 0x1b, 0x78, 0x1d, 0x1c, 0x11, 0x11, 0x10, 0x1b, 0x78, 0x1c, 0x1b, 0x78, 0x11, 0x00])
print('ready', flush=True)
time.sleep(60)
)";
    // The holder maps and fills both regions and then prints "ready"; the dump is taken only after
    // that line.
    Vorn::Test::ChildProcess holder({"/usr/bin/python3", "-c", script});
    ASSERT_TRUE(holder.waitForOutput("ready")) << holder.out();
    const fs::path here = m_dir.path() / "dump";
    fs::create_directories(here);
    const auto result = Vorn::Test::runChild(
        {VORN_PLATFORM_EXE, "createdump", "-p", std::to_string(holder.pid()), "-f", here.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The holder is killed only after the dump has been written, so its memory was whole when it
    // was read.
    holder.signal(SIGKILL);
    const auto dumps = filesIn(here, R"(.*\.dmp)");
    ASSERT_EQ(dumps.size(), 1u);
    std::ifstream in(dumps[0], std::ios::binary);
    // The whole dump is read as one byte string so that it can be searched for text.
    const std::string core((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The control region must show up, which proves the dump holds anonymous memory. Without it,
    // the missing hidden text below would prove nothing.
    EXPECT_NE(core.find("VORN-KEPT-IN-DUMP"), std::string::npos) << "the control region is missing";
    EXPECT_EQ(core.find("VORN-HIDDEN-IN-DU"), std::string::npos);
}

} // namespace
