#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Async {

/// Runs a program to completion and returns what it printed (standard output and standard error
/// through one pipe, in the order they arrived). The child reads /dev/null, runs in a process group
/// of its own that is ended when the call returns, so nothing it started outlives the call, and is
/// started from argv, never through a shell. Stateless; calls may run on many threads at once.
class VORN_API ProcessCaller {
public:
    /// More output than this ends the child: a chatty program must not exhaust the host's memory.
    static constexpr std::size_t maxOutputBytes = 16 * 1024 * 1024;

    /// `arguments` is one command-line text, split into arguments by the Windows quoting rules
    /// (the inverse of CmdLine::escapeParam). Throws GenericException "Process did not finish in %s"
    /// after the timeout, "Process returned with non-zero exit code. | exitCode=%d | output=%s" (the
    /// first 256 bytes), "Process output is too long | limit=%d"; a program that cannot be started
    /// throws before any waiting.
    static std::string call(const std::string& executable, const std::string& arguments, std::chrono::seconds timeout);
    /// Every element reaches the child as one argument, unchanged.
    static std::string call(const std::string& executable, const std::vector<std::string>& arguments,
                            std::chrono::seconds timeout);

    /// Standard output and standard error of one run, kept apart.
    struct Output {
        std::string output;
        std::string errors;
    };
    /// As call(), with standard error collected apart from standard output, for callers that parse
    /// the output and must not see warnings mixed into it. The limit holds for both together.
    static Output callSeparated(const std::string& executable, const std::string& arguments,
                                std::chrono::seconds timeout);
};

} // namespace Vorn::Async
