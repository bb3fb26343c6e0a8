/*
 * Runs the fixture program vorn_console_app as a child process and checks the exit code, standard
 * output and signals for each of its commands. runConsole puts the fixture's path before the given
 * arguments and passes the environment entries to the child. kBanner and kListHead hold the
 * version banner and the command-list header that most outputs begin with. The exit codes seen are
 * 0 on success, 99 on invalid usage or the command list, 101 when a command throws, and codes that
 * some commands set themselves.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using Strings = std::vector<std::string>;

// env is a list of "NAME=value" entries for the child; empty by default.
Vorn::Test::ChildResult runConsole(const Strings& args, const Strings& env = {})
{
    Strings argv{Vorn::Test::fixtureProgram("vorn_console_app")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Vorn::Test::runChild(argv, env);
}

const std::string kBanner = "Vorn Test Console 1.2.3-rc1\n";
const std::string kListHead =
    kBanner + "\nUsage: vorn_console_app [command] [arguments] [options]\n\nList of commands:\n";

} // namespace

// Case.out is only a prefix: the check compares the first c.out.size() characters of the output.
TEST(ConsoleAppTest, DispatchesCommandsAndExitCodes)
{
    struct Case {
        Strings args;
        int exitCode;
        std::string out; // the start of standard output
    };
    // Command names match exactly: "APP" and the lone group "grp" fall back to the command list
    // with 99. So does an option without a command. A syntax error prints "ERROR: Invalid usage",
    // its message when there is one, and the command's usage. "help nothing" prints the list but
    // exits 1. fail-other, listed as throwing a number, is reported under std::exception.
    const Case cases[] = {
        {{}, 0, "app ran with 0 arguments\n"},
        {{"app", "x", "y"}, 0, "app ran with 2 arguments\n"},
        {{"grp", "sub", "a"}, 4, "sub ran with 1 arguments\n"},
        {{"opts", "pos", "-c", "-x", "-v"}, 3, "c=-x v=1 args=1\n"},
        {{"APP"}, 99, kListHead},
        {{"-c", "x"}, 99, kListHead},
        {{"grp"}, 99, kListHead},
        {{"nothing"}, 99, kListHead},
        {{"opts", "-zz"},
         99,
         "ERROR: Invalid usage: Can not parse command line - unknown option 'zz'\n\n"
         "Usage: vorn_console_app opts [-c value] [-v]\nOptions\n"},
        {{"empty-syntax"},
         99,
         "ERROR: Invalid usage\n\nUsage: vorn_console_app empty-syntax [-c value] [-v]\nThrows an empty syntax "
         "error\n"},
        {{"fail"}, 101, "ERROR: std::runtime_error: boom\n"},
        {{"fail-other"}, 101, "ERROR: std::exception: Unexpected exception\n"},
        {{"help"}, 0, kListHead},
        {{"help", "opts"}, 0, kBanner + "\nUsage: vorn_console_app opts [-c value] [-v]\nOptions\n"},
        {{"help", "nothing"}, 1, kListHead},
        {{"help", "-x"}, 99, "ERROR: Invalid usage: Can not parse command line - unknown option 'x'\n"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        const auto result = runConsole(c.args);
        // On a wrong exit code, the child's output and error output are printed to help with
        // diagnosis.
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
    }
}

// The whole output is compared. It shows the commands sorted by key, group commands listed as "grp
// sub", and names padded to one column. A name that reaches the column runs straight into its
// description.
TEST(ConsoleAppTest, ListsCommandsInKeyOrder)
{
    const auto result = runConsole({"help"});
    const std::string expected = kListHead + "  a-very-long-command-nameLong\n"
                                             "  app                   Run in the application mode\n"
                                             "  empty-syntax          Throws an empty syntax error\n"
                                             "  fail                  Throws\n"
                                             "  fail-other            Throws a number\n"
                                             "  grp sub               Grouped\n"
                                             "  hangup                Raises SIGHUP and SIGINT\n"
                                             "  help                  Show all commands or help for the given command\n"
                                             "  identity              Prints the identity\n"
                                             "  opts                  Options\n"
                                             "  unhandled-signal      Gets SIGTERM without a handler\n"
                                             "  wait-signal           Waits for Ctrl+C\n"
                                             "\nDefault command \"app\" is execute when the command line is empty.\n";
    EXPECT_EQ(result.out, expected) << "the second \"App\" is dropped; the built-in help is listed";
}

TEST(ConsoleAppTest, WithoutDefaultAnEmptyCommandLineListsCommands)
{
    // The second run also sets FIXTURE_DUP_DEFAULT, so the fixture offers its default under a name
    // already taken.
    for (const Strings& env :
         {Strings{"FIXTURE_NO_DEFAULT=1"}, Strings{"FIXTURE_NO_DEFAULT=1", "FIXTURE_DUP_DEFAULT=1"}}) {
        SCOPED_TRACE(env.back());
        // A default offered under a taken name is refused, never left pointing at the destroyed command.
        const auto result = runConsole({}, env);
        EXPECT_EQ(result.exitCode, 99) << result.err;
        EXPECT_EQ(result.out.substr(0, kListHead.size()), kListHead);
        // No default line is printed, and nothing named "duplicate" is listed.
        EXPECT_EQ(result.out.find("Default command"), std::string::npos);
        EXPECT_EQ(result.out.find("duplicate"), std::string::npos);
    }
}

// identity prints its fields separated by '|', ending with the executable's folder with a trailing
// slash and its file name.
TEST(ConsoleAppTest, IdentityComesFromTheVersionNote)
{
    const auto result = runConsole({"identity"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string folder = Vorn::Test::fixtureProgram("vorn_console_app");
    // substr up to rfind('/') + 1 keeps the trailing slash of the folder.
    EXPECT_EQ(result.out, "Vorn Test Console|VORN Tests|1.2.3.4-rc1|Vorn Test Console 1.2.3-rc1|" +
                              folder.substr(0, folder.rfind('/') + 1) + "|vorn_console_app\n");
}

TEST(ConsoleAppTest, SignalsBecomeControlEvents)
{
    const auto handled = runConsole({"wait-signal"});
    // With a handler installed, the signal arrives as control event 0 and the command exits with
    // 7.
    EXPECT_EQ(handled.exitCode, 7) << handled.out << handled.err;
    EXPECT_EQ(handled.out, "control event 0\n");

    // Without a handler the signal keeps its default action.
    const auto unhandled = runConsole({"unhandled-signal"});
    // signal holds the signal that ended the child rather than an exit code.
    EXPECT_EQ(unhandled.signal, SIGTERM);

    // A hang-up the program was started to ignore (nohup) stays ignored; others still arrive.
    EXPECT_EQ(runConsole({"hangup"}).out, "close seen\n");
    // nohup starts the fixture with SIGHUP already ignored.
    const auto ignored =
        Vorn::Test::runChild({"/usr/bin/nohup", Vorn::Test::fixtureProgram("vorn_console_app"), "hangup"});
    EXPECT_EQ(ignored.exitCode, 0) << ignored.err;
    EXPECT_EQ(ignored.out, "close not seen\n");
}
