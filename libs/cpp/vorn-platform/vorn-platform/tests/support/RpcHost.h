#pragma once
// The host program in a folder of its own with its RPC API on a free port, and one client of that API
// that has taken the greeting: what the tests of a caller's calls through the real host start from.

#include "support/HostFolder.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vorn::Test {
class ChildProcess;
class LineClient;
struct ChildResult;
} // namespace Vorn::Test

namespace VornPlatform::Test {

/// "errRef: errMsg" of a refused call's reply line; what came otherwise.
std::string replyError(const std::string& reply);
/// The reply line answers a call that succeeded.
bool replySucceeded(const std::string& reply);
/// "ok" for a success, "errRef: errMsg" for a refusal, "unexpected reply: ..." for anything else:
/// one text to compare whatever the call came to.
std::string replyOutcome(const std::string& reply);

/// Begins a data store transaction through `call` (a request line in, its reply line out), sets
/// `key` to `value` in it and commits it: "ok", or the outcome of the step refused (as
/// replyOutcome); `tx`, when given, gets the transaction's number.
std::string commitThrough(const std::function<std::string(const std::string& line)>& call, const std::string& key,
                          const std::string& value, std::string* tx = nullptr);

class RpcHost {
public:
    /// Copies `program` with the fixture plug-ins named into `dir`, configures it (its RPC port, one
    /// the system gives, then `moreConfig`) and boots it with `env` added to its environment; a host that does not come
    /// up fails the test that asked (booted() tells).
    RpcHost(const std::filesystem::path& dir, const std::string& program, const std::vector<std::string>& plugins = {},
            const std::string& moreConfig = {}, const std::vector<std::string>& env = {});
    ~RpcHost();
    RpcHost(const RpcHost&) = delete;
    RpcHost& operator=(const RpcHost&) = delete;

    /// The host listens for its stop, and the client has its greeting.
    bool booted() const { return m_booted; }
    /// The reply line to one request line (given without its LF), or "(none)" once the connection is
    /// gone or `timeout` passed without one. The timeout is the test's patience, not a setting of the
    /// host: the host runs at its shipped settings, and a call it leaves unanswered fails the test.
    std::string call(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// The reply lines to request lines sent at once (pipelined), in order: one round trip for many
    /// calls. As call(), "(none)" for each reply that did not come.
    std::vector<std::string> callEach(const std::vector<std::string>& lines,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// The reply to one request line from a client of its own: connected, greeted, asked, and gone.
    std::string callAsAnotherClient(const std::string& line,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// The client of call() closes its connection and connects anew: a new client.
    bool reconnect();
    /// The debug HTTP API's port as the host's console names it ([server] httpEnabled=1 in `moreConfig`), or 0.
    int debugHttpPort() const;
    /// Stops the host as Ctrl+C does and waits for its end.
    Vorn::Test::ChildResult stop();

    Vorn::Test::ChildProcess& process() { return *m_process; }
    const HostFolder& folder() const { return m_folder; }
    /// The RPC API's port as the host's console names it, once booted; else 0.
    int rpcPort = 0;

private:
    /// The port of the server named so on the host's console ("... started | port=N"), or 0.
    int portNamed(const std::string& server) const;

    HostFolder m_folder;
    std::unique_ptr<Vorn::Test::ChildProcess> m_process;
    std::unique_ptr<Vorn::Test::LineClient> m_client;
    bool m_booted = false;
};

} // namespace VornPlatform::Test
