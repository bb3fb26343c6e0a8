#pragma once

#include <cstdint>
#include <Vorn/Export.h>

namespace Vorn {

/// The one table between errno and Windows error numbers, both ways. Every layer that
/// reports a system failure with a Windows code goes through it, so codes agree everywhere.
class VORN_API ErrorMap {
public:
    /// Windows error number for an errno value (31, GEN_FAILURE, when there is no better one).
    static uint32_t toWindows(int err);
    /// The same, for a failure of a pipe connect or pipe I/O, where some errno values read differently
    /// (ECONNREFUSED/EAGAIN: 231 PIPE_BUSY; ENOTCONN/ECONNRESET: 233 PIPE_NOT_CONNECTED).
    static uint32_t toWindowsPipe(int err);
    /// The same, for a named lock: EEXIST and EWOULDBLOCK are 183 ALREADY_EXISTS.
    static uint32_t toWindowsLock(int err);
    /// The errno whose text describes a Windows code, or 0 when none does.
    static int representativeErrno(uint32_t winCode);
    /// Windows Sockets number (WSA...) for an errno value, or 0 when the table has none.
    static int toWinsock(int err);
    /// Windows Sockets number for a getaddrinfo/getnameinfo result (EAI_...).
    static int toWinsockResolver(int eaiCode, int err);
};

} // namespace Vorn
