#pragma once

#include <memory>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <vector>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::CrashReporting {

/// Lives in the running platform: on the first crash of the process (a fatal signal, abort,
/// std::terminate, an uncaught exception on any thread) the crashing thread records its signal
/// and registers and wakes the watcher thread, which writes the crash-information file, starts
/// "<exe> createdump -p <pid> -f <folder> -s <file>", lets it trace this process and waits for
/// it; then the crashing thread goes on to die by its signal. At most one dump per process.
///
/// Nothing is allocated after a crash: the child's arguments, the file's name and the record are
/// prepared in advance, and the crashing thread only copies, writes to an eventfd and reads a
/// pipe. A crash after stop() passes straight through.
class CrashReporter {
public:
    /// Installs the crash callback (logging the Warning "Cannot guarantee crash dump generation on
    /// this system." to `log`, when there is one, because a handler installed later by other code
    /// would take over), prepares the child's command and starts the watcher "vorn-crashwatch"
    /// with a 64 KiB stack.
    explicit CrashReporter(const std::string& dumpFolder, std::shared_ptr<Vorn::Log::ILog> log = nullptr);
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;
    /// As stop().
    ~CrashReporter();

    /// Ends the watcher (after a report under way is finished) and waits for it.
    void stop();

    const std::string& dumpFolder() const { return m_folder; }
    /// The crash-information file the watcher writes.
    const std::string& crashInfoFile() const { return m_crashFile; }

private:
    static void* watch(void* self);
    void report();

    std::string m_folder;
    std::string m_crashFile;
    std::vector<std::string> m_args;
    std::vector<char*> m_argvWithInfo;
    std::vector<char*> m_argvWithoutInfo;
    posix_spawnattr_t m_attributes{};
    int m_stopEvent = -1;
    pthread_t m_watcher{};
    bool m_running = false;
    bool m_reported = false;
};

} // namespace VornPlatform::CrashReporting
