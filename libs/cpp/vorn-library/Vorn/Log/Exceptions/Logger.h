#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <string>

namespace Vorn::Log::Exceptions {

class RotatingLog;

/// Records where exceptions happen: every C++ throw (the library's __cxa_throw, which passes
/// each throw on to the C++ runtime) and every exception that reaches std::terminate, each with
/// its call stack, into "<folder>/<F>.exceptions" and "<folder>/<F>.<NNN>.callstacks" (F the
/// running program's file name). The files are shared by every process of the program that logs
/// into the same folder. Once started, logging lasts as long as the process.
class VORN_API Logger {
public:
    /// Starts logging; false when it was started already in this process. Throws when the folder
    /// or the files cannot be made, mapped or locked.
    static bool start(const std::string& folder);
    /// Calls start(folder).
    explicit Logger(const std::string& folder) { start(folder); }

    /// Records one exception. `mark` is a return address on the stack: the frames inside the
    /// recording (up to and including `mark`'s frame, then `skip` more) are left out.
    static void log(uint32_t code, uint64_t address, const void* mark, int skip);
    /// The running log, or null before start.
    static RotatingLog* instance();

    /// The code recorded for C++ throws.
    static constexpr uint32_t cppExceptionCode = 0xE06D7363;
};

} // namespace Vorn::Log::Exceptions
