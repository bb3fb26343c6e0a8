#include <Vorn/Async/SpinPause.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <VornPlatform/DataStore/StoreThread.h>

namespace VornPlatform::DataStore {

namespace {

/// Turns of the idle loop before it sleeps: long enough to catch the next access of a busy
/// caller, short enough to cost nothing noticeable when the store is idle.
constexpr int idleSpins = 2000;

} // namespace

struct StoreThread::Posted : Request {
    explicit Posted(Vorn::UniqueFunction<void()>&& fn) : m_fn(std::move(fn)) {}
    void execute() noexcept override
    {
        try {
            m_fn();
        } catch (...) {
        }
        delete this;
    }
    Vorn::UniqueFunction<void()> m_fn;
};

StoreThread::StoreThread(Vorn::Tasks::IManager& tasks, const std::string& queue, const std::string& taskName)
{
    auto task = std::make_shared<Vorn::Tasks::Task>(
        taskName,
        [this](Vorn::Tasks::RunContext&) {
            loop();
            return true;
        },
        [this](Vorn::Tasks::FinishContext&) {
            m_taskRunning.store(0);
            m_taskRunning.notify_all();
        });
    // Set before the task exists: a queue cleared at once may call the finished callback early.
    m_taskRunning.store(1);
    const Vorn::Tasks::TaskAddResult added = tasks.addTask(task, queue);
    if (added.existingTask)
        throw Vorn::GenericException(Vorn::format("Store task already exists in the queue | queue=%s | taskId=%d",
                                                  queue.c_str(), added.id));
}

StoreThread::~StoreThread()
{
    m_stopping.store(true);
    m_submitted.fetch_add(1);
    m_submitted.notify_all();
    for (uint32_t running = m_taskRunning.load(); running != 0; running = m_taskRunning.load())
        m_taskRunning.wait(running);
}

void StoreThread::post(Vorn::UniqueFunction<void()>&& fn)
{
    submit(new Posted(std::move(fn)));
}

void StoreThread::submit(Request* request)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(request);
    }
    m_submitted.fetch_add(1, std::memory_order_release);
    m_submitted.notify_one();
}

bool StoreThread::takeAll(std::vector<Request*>& batch)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    batch.swap(m_queue);
    return !batch.empty();
}

void StoreThread::loop()
{
    std::vector<Request*> batch;
    for (;;) {
        const uint32_t seen = m_submitted.load(std::memory_order_acquire);
        if (takeAll(batch)) {
            for (Request* request : batch)
                request->execute();
            batch.clear();
            continue;
        }
        if (m_stopping.load())
            return;
        int spins = 0;
        while (spins < idleSpins && m_submitted.load(std::memory_order_acquire) == seen) {
            Vorn::Async::spinPause();
            ++spins;
        }
        if (spins == idleSpins)
            m_submitted.wait(seen, std::memory_order_acquire);
    }
}

} // namespace VornPlatform::DataStore
