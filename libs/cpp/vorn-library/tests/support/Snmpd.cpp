#include <support/Snmpd.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace Vorn::Test {

Snmpd::Snmpd()
{
    if (::access("/usr/sbin/snmpd", X_OK) != 0) {
        m_why = "snmpd is not installed";
        return;
    }
    m_port = freeUdpPort();
    const std::string dir = m_dir.path().string();
    writeFile(m_dir / "pass.sh", "#!/bin/sh\n"
                                 "if [ \"$1\" = \"-g\" ] && [ \"$2\" = \".1.3.6.1.4.1.99999.1.0\" ]; then\n"
                                 "  echo .1.3.6.1.4.1.99999.1.0; echo counter; echo 4294967295\n"
                                 "elif [ \"$1\" = \"-g\" ] && [ \"$2\" = \".1.3.6.1.4.1.99999.2.0\" ]; then\n"
                                 "  echo .1.3.6.1.4.1.99999.2.0; echo counter64; echo 18446744073709551615\n"
                                 "elif [ \"$1\" = \"-g\" ] && [ \"$2\" = \".1.3.6.1.4.1.99999.3.0\" ]; then\n"
                                 "  echo .1.3.6.1.4.1.99999.3.0; echo counter64; echo 9223372036854775807\n"
                                 "fi\n");
    ::chmod((m_dir / "pass.sh").c_str(), 0755);
    ::mkdir((m_dir / "state").c_str(), 0700);
    // The agent logs to a pipe nobody reads once it has started: were it to log every message it
    // receives (the connection line of its access check, on by default), it would fill the pipe
    // after about a thousand messages and hang in the write, leaving every later request unanswered.
    writeFile(m_dir / "snmpd.conf", "dontLogTCPWrappersConnects yes\n"
                                    "rocommunity public 127.0.0.1\n"
                                    "rwcommunity private 127.0.0.1\n"
                                    "createUser md5user MD5 \"authpassword1\" AES \"privpassword1\"\n"
                                    "createUser shauser SHA \"authpassword1\" AES \"privpassword1\"\n"
                                    "createUser sha256user SHA-256 \"authpassword1\" AES-256 \"privpassword1\"\n"
                                    "createUser authonly SHA \"authpassword1\"\n"
                                    "rwuser md5user priv\n"
                                    "rwuser shauser priv\n"
                                    "rwuser sha256user priv\n"
                                    "rwuser authonly auth\n"
                                    "pass .1.3.6.1.4.1.99999 /bin/sh " +
                                        dir + "/pass.sh\n");
    m_ok = start();
}

bool Snmpd::start()
{
    const std::string dir = m_dir.path().string();
    m_process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", dir + "/snmpd.conf", "-p",
                                 dir + "/snmpd.pid", "udp:127.0.0.1:" + std::to_string(m_port)},
        // Its persistent state is a file named snmpd.conf too: it lives in a folder of its own.
        std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + dir + "/state", "MIBS="});
    if (m_process->waitForOutput("NET-SNMP version"))
        return true;
    m_why = "snmpd did not start: " + m_process->out();
    return false;
}

bool Snmpd::restartWithNewEngineId()
{
    m_process->signal(SIGTERM);
    m_process->wait();
    // The engine id lives in the persistent state: without it the agent makes a new random one.
    std::filesystem::remove_all(m_dir / "state");
    ::mkdir((m_dir / "state").c_str(), 0700);
    m_ok = start();
    return m_ok;
}

Snmpd::~Snmpd()
{
    if (m_process) {
        m_process->signal(SIGTERM);
        m_process->wait();
    }
}

} // namespace Vorn::Test
