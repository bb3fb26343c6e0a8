#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/Api/GoneClientWatch.h>

#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

namespace VornPlatform::Api {

namespace {

/// The calls watched, and the one thread that looks at their clients while there are any. It
/// lives as long as the process: a connection's call may be watched until the very end.
class Watcher {
public:
    static Watcher& instance()
    {
        static Watcher* const watcher = new Watcher();
        return *watcher;
    }

    std::list<GoneClientWatch::Entry>::iterator add(GoneClientWatch::Entry entry)
    {
        Vorn::MutexLock lock(m_mutex);
        const auto added = m_entries.insert(m_entries.end(), std::move(entry));
        if (!m_running) {
            m_running = true;
            // It serves the host: it looks at clients' connections and ends their waits.
            Vorn::System::LibraryThread::start(Vorn::Platform::Caller::inProcess(), "", [this] { run(); }).detach();
        }
        return added;
    }

    /// Removes `entry`, once no look at it is under way.
    void remove(std::list<GoneClientWatch::Entry>::iterator entry)
    {
        Vorn::MutexLock lock(m_mutex);
        m_looked.wait(lock.native(), [this, entry]() VORN_REQUIRES(m_mutex) { return m_looking != &*entry; });
        m_entries.erase(entry);
    }

private:
    Watcher() = default;

    void run()
    {
        Vorn::MutexLock lock(m_mutex);
        while (!m_entries.empty()) {
            m_wait.wait_for(lock.native(), GoneClientWatch::lookInterval);
            // The list may change between two looks (the lock is not held for one): each entry
            // looked at is marked, and its end waits for that look.
            for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
                if (entry->abandonment->abandoned()) {
                    continue;
                }
                m_looking = &*entry;
                lock.unlock();
                bool gone = false;
                bool stopping = false;
                try {
                    stopping = entry->stopping && entry->stopping();
                    gone = !stopping && entry->gone();
                } catch (const std::exception&) {
                    gone = true;
                }
                if (stopping) {
                    entry->abandonment->abandon(GoneClientWatch::stopCallGrace);
                } else if (gone) {
                    entry->abandonment->abandon(GoneClientWatch::runningCallGrace);
                }
                lock.lock();
                m_looking = nullptr;
                m_looked.notify_all();
            }
        }
        m_running = false;
    }

    Vorn::Mutex m_mutex;
    std::condition_variable m_wait;
    std::condition_variable m_looked;
    std::list<GoneClientWatch::Entry> m_entries VORN_GUARDED_BY(m_mutex);
    const GoneClientWatch::Entry* m_looking VORN_GUARDED_BY(m_mutex) = nullptr;
    bool m_running VORN_GUARDED_BY(m_mutex) = false;
};

} // namespace

GoneClientWatch::GoneClientWatch(std::string reference, std::function<bool()> gone,
                                 std::shared_ptr<Vorn::Log::ILog> log, std::function<bool()> stopping)
    : m_reference(std::move(reference)), m_log(std::move(log)),
      m_abandonment(std::make_shared<Vorn::Async::CallAbandonment>()), m_scope(m_abandonment, m_reference)
{
    m_entry = Watcher::instance().add({std::move(gone), std::move(stopping), m_abandonment});
}

GoneClientWatch::~GoneClientWatch()
{
    Watcher::instance().remove(m_entry);
    if (m_log && givenUp()) {
        // Clients that reset by the thousand write a few lines a second, the rest counted.
        static Vorn::Log::RateLimit* const limit = new Vorn::Log::RateLimit();
        try {
            // Given up at the stop, the grace tells (a client gone gives a call under way no end).
            const bool atStop = givenUpAtStop();
            const char* const why = atStop ? "the server is stopping (a call still waiting for a worker was "
                                             "withdrawn, not run; one under way was ended after 3 s)"
                                           : "its client has gone (a call still waiting for a worker was "
                                             "withdrawn, not run)";
            static_assert(stopCallGrace == std::chrono::seconds(3), "the line names the grace");
            if (const auto line =
                    limit->admit(Vorn::format("API call given up: %s | service=%s", why, m_reference.c_str()))) {
                m_log->log(Vorn::Log::Level::Notice, *line, {}, Vorn::Log::DataType::None, nullptr, 0);
            }
        } catch (const std::exception&) {
            // The call has ended; its log line is no part of it.
        }
    }
}

std::string GoneClientWatch::stoppedReply(const std::string& reference, const std::string& operation)
{
    return Vorn::Platform::InternalServerErrorException(
               Vorn::format("The server is stopping: the call was ended | grace=%lldms",
                            static_cast<long long>(stopCallGrace.count())),
               Vorn::Variant(), {reference, operation, "null"})
        .toJson();
}

} // namespace VornPlatform::Api
