#pragma once

// A private snmpd on a free loopback UDP port: its own configuration (communities "public" and
// "private", v3 users, a `pass` script) and persistent folder in a temp folder.

#include <support/TestSupport.h>

#include <memory>
#include <string>

namespace Vorn::Test {

class Snmpd {
public:
    /// Starts the agent and waits until it listens; `ok()` is false (with `why()`) when it
    /// could not start.
    Snmpd();
    ~Snmpd();

    bool ok() const { return m_ok; }
    const std::string& why() const { return m_why; }
    int port() const { return m_port; }

    /// v3 users: name, auth protocol and pass phrase, priv protocol and pass phrase.
    static constexpr const char* Md5User = "md5user";
    static constexpr const char* ShaUser = "shauser";
    static constexpr const char* Sha256User = "sha256user";
    static constexpr const char* AuthOnlyUser = "authonly";
    static constexpr const char* AuthPass = "authpassword1";
    static constexpr const char* PrivPass = "privpassword1";
    /// Served by the pass script: a Counter32 of 4294967295.
    static constexpr const char* CounterOid = ".1.3.6.1.4.1.99999.1.0";
    /// Counter64s at 2^64-1 and at 2^63-1.
    static constexpr const char* Counter64MaxOid = ".1.3.6.1.4.1.99999.2.0";
    static constexpr const char* Counter64Int64MaxOid = ".1.3.6.1.4.1.99999.3.0";

    /// Stops the agent and starts it again on the same port with a new engine id, as an agent
    /// whose persistent state was lost comes back; false (with `why()`) when it did not start.
    bool restartWithNewEngineId();

private:
    bool start();

    TempDir m_dir;
    int m_port = 0;
    bool m_ok = false;
    std::string m_why;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace Vorn::Test
