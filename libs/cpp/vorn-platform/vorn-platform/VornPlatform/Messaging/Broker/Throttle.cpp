/*
 * Schedules published messages per topic and keeps batches due now in m_ready until takeReady() or
 * clearReady() empties it. Each throttled topic's record in m_throttled holds its waiting batch
 * and the times of its next send and window end; a record is shared with the Due pairs and lives
 * on after forgetIdle() erases it.
 */
#include <VornPlatform/Messaging/Broker/Throttle.h>

#include <algorithm>
#include <iterator>

namespace VornPlatform::Messaging::Broker {

namespace {

std::chrono::milliseconds wholeMilliseconds(Clock::duration duration)
{
    // Rounds up, so a due time 0.2 ms ahead waits 1 ms instead of going at once; a past due time
    // gives 0.
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(duration));
}

} // namespace

Throttle::Admission Throttle::add(std::unique_ptr<Message> message, Clock::time_point at)
{
    Admission admission;
    std::shared_ptr<ThrottledTopicStats> stats;
    Clock::time_point due = at;
    const std::chrono::milliseconds throttling(message->topic->info.throttling);
    if (throttling.count() > 0) {
        std::shared_ptr<ThrottledTopicStats>& slot = m_throttled[message->topic->info.name];
        if (!slot) {
            slot = std::make_shared<ThrottledTopicStats>();
        }
        stats = slot;
        // While a batch of the topic still waits, the message joins it and the topic's schedule is
        // left as it is.
        if (joinWaiting(*stats, message, admission.queued)) {
            return admission;
        }
        // Example: period 100 ms, last send due at 0, publish at 30: due 100, delay 70 ms; publish
        // at 250: due 250, ready at once.
        due = std::max(stats->nextSendAt + throttling, at);
        stats->nextSendAt = due;
        stats->windowEnd = due + throttling;
    }

    auto batch = std::make_shared<Batch>();
    batch->push_back(std::move(message));
    admission.queued = true;
    if (stats) {
        stats->pendingBatch = batch;
    }
    admission.delay = wholeMilliseconds(due - at);
    if (admission.delay.count() > 0) {
        admission.later = Due(std::move(batch), std::move(stats));
        return admission;
    }
    m_ready.emplace_back(std::move(batch), std::move(stats));
    // Only the first batch added to an empty ready list asks for a wake-up.
    admission.wake = !m_readyPosted;
    m_readyPosted = true;
    return admission;
}

bool Throttle::joinWaiting(ThrottledTopicStats& stats, std::unique_ptr<Message>& message, bool& queued)
{
    if (!stats.pendingBatch) {
        return false;
    }
    Batch& batch = *stats.pendingBatch;
    const std::string& key = message->mergeKey();
    // A replacement keeps the old message's place in the batch and leaves `queued` false.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        if ((*it)->mergeKey() == key) {
            *it = std::move(message);
            return true;
        }
    }
    batch.push_back(std::move(message));
    queued = true;
    return true;
}

std::vector<Throttle::Due> Throttle::takeReady()
{
    std::vector<Due> ready;
    ready.swap(m_ready);
    m_readyPosted = false;
    return ready;
}

void Throttle::leaves(const Due& due)
{
    // The record is cleared only while this batch is still its waiting one.
    if (due.second && due.second->pendingBatch == due.first) {
        due.second->pendingBatch.reset();
    }
}

void Throttle::forgetIdle(Clock::time_point at)
{
    for (auto it = m_throttled.begin(); it != m_throttled.end();) {
        // The topic's next message makes a new record.
        it = it->second->windowEnd < at ? m_throttled.erase(it) : std::next(it);
    }
}

void Throttle::clearReady()
{
    m_ready.clear();
    m_readyPosted = false;
}

} // namespace VornPlatform::Messaging::Broker
