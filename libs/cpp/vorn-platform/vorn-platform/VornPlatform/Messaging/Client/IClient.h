#pragma once

#include <Vorn/Url.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class IManager;
}

namespace VornPlatform::Messaging::Client {

class Manager;
struct Frame;

/// How a connection retries and where its task runs.
struct ReconnectSettings {
    std::chrono::milliseconds delayMin{1000};
    std::chrono::milliseconds delayMax{600000};
    std::string taskQueue = "messagingClientConnections";
    /// A request the broker does not answer within this time ends the connection attempt.
    std::chrono::milliseconds replyTimeout{30000};
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds handshakeTimeout{5000};
    /// Without traffic for this long (pings unanswered), the connection has failed.
    std::chrono::milliseconds idleTimeout{30000};
    /// What a connection holds to send to its broker (its requests and its answers to the broker's
    /// commands, as frame text): while it holds this much, the broker is not read until it takes
    /// some. A broker that never reads is then not read either, and the idle timeout ends the
    /// attempt; one that reads slowly is read as fast as it takes the answers.
    size_t maxQueuedBytes = 64 * 1024;
};

/// One long-lived connection to one broker URL, on its own task: connect, run until the
/// connection ends, tell the manager, wait (1 s, 2 s, 4 s ... up to the maximum; back to the
/// minimum after a completed handshake), again, until its stop event is set. Its pauses run on its
/// manager's clock. Always owned by a shared_ptr.
class IClient : public std::enable_shared_from_this<IClient> {
public:
    IClient(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
            const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager);
    virtual ~IClient();

    /// Writes one frame; handed to the connection's own thread. Without a connection, nothing.
    virtual void send(const Frame& frame) = 0;
    /// Starts a normal close of the WebSocket.
    virtual void close() = 0;
    /// Drops the connection at once, without the closing handshake: the attempt under way (or the
    /// next one, when none runs) ends now. For the stop, after requestStop().
    virtual void abort() {}

    /// Adds the connection's task.
    void run();
    /// Sets the stop event (it stays set); a wait between attempts ends at once.
    void requestStop();
    /// Ends the connection under way in order (close()) and starts the next attempt at once, without
    /// the pause and without counting it as a failure: what only a new connection undoes, as a hello
    /// taken back, which the broker forgets when the connection it came on ends.
    void restart();
    bool stopRequested() const;

    const Vorn::Url& url() const { return m_url; }
    /// The pause before the next attempt.
    std::chrono::milliseconds reconnectDelay() const;
    /// The bytes of frame text waiting to be sent to the broker.
    virtual size_t queuedBytes() const { return 0; }

protected:
    virtual void reset() = 0;
    virtual void connect() = 0;
    /// Runs until the connection ends; returns on an orderly end, throws on a failure.
    virtual void runIo() = 0;
    /// The attempt has ended (whichever way): what it held (socket, I/O context) is given back
    /// before the pause.
    virtual void endAttempt() {}
    /// A completed handshake: the pauses start again from the minimum.
    void onHandshakeCompleted();

    std::shared_ptr<Vorn::Log::ILog> m_log;
    Manager* const m_manager;
    const ReconnectSettings m_settings;

private:
    bool loop();

    std::shared_ptr<Vorn::Tasks::IManager> m_tasks;
    Vorn::Url m_url;
    mutable std::mutex m_stopMutex;
    std::condition_variable m_stopChanged;
    bool m_stop = false;
    /// The attempt under way was ended by restart(): the next one follows without a pause.
    bool m_restartAtOnce = false;
    std::chrono::milliseconds m_reconnectDelay;
    std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace VornPlatform::Messaging::Client
