// The process caller against real programs: output order, exit codes, the time limit that ends
// the whole group, the output cap, standard input and argument passing without a shell.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/ProcessCaller.h>

#include <csignal>
#include <filesystem>

namespace {

using Vorn::Async::ProcessCaller;
using namespace std::chrono_literals;

std::string shell(const std::string& script, std::chrono::seconds timeout = 10s)
{
    return ProcessCaller::call("/bin/sh", std::vector<std::string>{"-c", script}, timeout);
}

/// Running, not a zombie waiting for whoever inherited it.
bool processAlive(pid_t pid)
{
    const std::string stat = Vorn::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

TEST(ProcessCallerTest, ReturnsOutputAndErrorsInArrivalOrder)
{
    EXPECT_EQ(shell("printf hello; printf warn >&2"), "hellowarn");
    // Standard input is /dev/null: a reader sees its end at once instead of hanging.
    EXPECT_EQ(shell("cat; printf done"), "done");
}

TEST(ProcessCallerTest, NonZeroExitCarriesTheFirstBytesOfTheOutput)
{
    const std::string message = Vorn::Test::messageOf([] { shell("head -c 1000 /dev/zero | tr '\\0' x; exit 3"); });
    EXPECT_EQ(message, "Process returned with non-zero exit code. | exitCode=3 | output=" + std::string(256, 'x'));
}

TEST(ProcessCallerTest, TimeoutEndsTheChildAndWhatItStarted)
{
    Vorn::Test::TempDir dir;
    const std::string pidFile = (dir.path() / "grandchild").string();
    const auto started = std::chrono::steady_clock::now();
    const std::string message = Vorn::Test::messageOf([&] { shell("sleep 30 & echo $! > " + pidFile + "; wait", 1s); });
    EXPECT_EQ(message, "Process did not finish in 1.0s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const pid_t grandchild = std::stoi(Vorn::Test::readFile(pidFile));
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return !processAlive(grandchild); }, 10s));
}

TEST(ProcessCallerTest, ChildThatClosesItsOutputAndStaysIsEndedAtOnce)
{
    const auto started = std::chrono::steady_clock::now();
    // At once; a caller that waited for the exit would wait out the whole minute.
    EXPECT_EQ(Vorn::Test::messageOf([] { shell("exec >&- 2>&-; sleep 120", 60s); }), "Process did not finish in 60.0s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ProcessCallerTest, ExitedChildIsNotHeldUpByAGrandchildKeepingThePipe)
{
    const auto started = std::chrono::steady_clock::now();
    // At once; a caller that waited for the pipe's end would wait out the whole minute.
    EXPECT_EQ(shell("printf early; sleep 120 &", 60s), "early");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ProcessCallerTest, TooMuchOutputEndsTheChild)
{
    EXPECT_EQ(Vorn::Test::messageOf([] { shell("while :; do cat /dev/zero; done"); }),
              "Process output is too long | limit=16777216");
}

TEST(ProcessCallerTest, ArgumentsReachTheChildIntact)
{
    const std::vector<std::string> arguments = {"a b", "quote \" inside", "back\\slash\\", "$HOME;|*", ""};
    std::string expected;
    for (const std::string& argument : arguments) {
        expected += "[" + argument + "]";
    }
    std::vector<std::string> argv = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(ProcessCaller::call("/bin/sh", argv, 10s), expected);

    // The text form splits by the Windows quoting rules, never through a shell.
    EXPECT_EQ(ProcessCaller::call("/usr/bin/printf", R"("[%s]" "a b" "say \"hi\"" $HOME;x)", 10s),
              "[a b][say \"hi\"][$HOME;x]");
}

TEST(ProcessCallerTest, SeparatedRunKeepsErrorsApart)
{
    const auto result = ProcessCaller::callSeparated("/bin/sh", R"(-c "printf out; printf err >&2")", 10s);
    EXPECT_EQ(result.output, "out");
    EXPECT_EQ(result.errors, "err");
}

TEST(ProcessCallerTest, MissingProgramFailsBeforeAnyWait)
{
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(ProcessCaller::call("/nonexistent/program", std::string(), 120s), std::exception);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

} // namespace
