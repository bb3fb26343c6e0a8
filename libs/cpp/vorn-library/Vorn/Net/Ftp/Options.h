#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Vorn::Net::Ftp {

/// Settings of the FTP upload server beyond the TCP server's.
struct Options {
    /// The only user name and password accepted (compared byte for byte).
    std::string user;
    std::string password;
    /// The local folder that the FTP root stands for; nothing outside it is ever reached.
    std::string rootDirectory;
    /// Range of the passive data ports, both inclusive.
    int32_t passivePortFrom = 40000;
    int32_t passivePortTo = 40100;
    /// How long a data command waits for the client's data connection. On loopback the data
    /// connection must come from the local user of the control connection, read from its socket:
    /// one already closed when the server takes it names no user and is refused (the command then
    /// ends in a 425 that says so). Clients that connect before the command (curl, ftplib) are
    /// checked before the 150; one that connects after it keeps its socket open until the reply.
    std::chrono::milliseconds dataConnectionTimeout{30000};
    /// How long the server waits for one whole command line, counted from the greeting or the
    /// previous reply: an idle client and one that sends a byte now and then are both closed after
    /// it (with "421"), so neither holds a worker for good. 0: no limit beyond the socket time-out.
    std::chrono::milliseconds commandTimeout{5 * 60 * 1000};
    /// How long a failed login waits before it is answered, so passwords cannot be tried quickly.
    std::chrono::milliseconds failedLoginDelay{1000};
    /// USER and PASS only over TLS (after AUTH TLS, or with implicit TLS).
    bool requireTls = false;
};

} // namespace Vorn::Net::Ftp
