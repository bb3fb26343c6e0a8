#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <Vorn/TimeSource.h>

namespace Vorn {

/// A pool of reusable objects: a taken object comes back when the last copy of its shared
/// pointer goes. An object serves at most `maxUses` takings and is not reused after lying idle
/// longer than `idleTimeout`. Objects are made outside the lock, so several can be made at once.
/// The pool's state lives until the last object handed out has come back.
template <class T> class ObjectPool {
public:
    using Create = std::function<std::unique_ptr<T>()>;
    using Release = std::function<void(T&)>;

    struct Counters {
        int64_t inUse = 0;
        int64_t idle = 0;
        int64_t created = 0;
        int64_t handedOut = 0;
    };

    ObjectPool(Create create, Release release, int32_t maxUses, std::chrono::milliseconds idleTimeout,
               std::shared_ptr<TimeSource> time = TimeSource::real())
        : m_state(std::make_shared<State>())
    {
        m_state->create = std::move(create);
        m_state->release = std::move(release);
        m_state->maxUses = maxUses;
        m_state->idleTimeout = idleTimeout;
        m_state->time = std::move(time);
    }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    std::shared_ptr<T> create()
    {
        State& state = *m_state;
        const auto now = state.time->steadyTime();
        std::unique_lock lock(state.mutex);
        T* object = nullptr;
        std::unique_ptr<T> expired;
        while (!state.idle.empty() && object == nullptr) {
            T* candidate = state.idle.front();
            state.idle.pop_front();
            --state.counters.idle;
            Record& record = state.records[candidate];
            if (now < record.reuseUntil) {
                ++record.uses;
                record.owned.release();
                object = candidate;
            } else {
                expired = std::move(record.owned);
                state.records.erase(candidate);
                lock.unlock();
                expired.reset(); // an expired object closes outside the lock
                lock.lock();
            }
        }
        if (object == nullptr) {
            lock.unlock();
            std::unique_ptr<T> made = state.create();
            lock.lock();
            object = made.release();
            Record& record = state.records[object];
            record.uses = 1;
            ++state.counters.created;
        }
        ++state.counters.inUse;
        ++state.counters.handedOut;
        std::shared_ptr<State> keep = m_state;
        return std::shared_ptr<T>(object, [keep](T* back) { giveBack(keep, back); });
    }

    Counters counters() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->counters;
    }

private:
    struct Record {
        std::unique_ptr<T> owned; // empty while handed out
        int32_t uses = 0;
        std::chrono::steady_clock::time_point reuseUntil{};
    };
    struct State {
        mutable std::mutex mutex;
        std::deque<T*> idle;
        std::unordered_map<T*, Record> records;
        Create create;
        Release release;
        int32_t maxUses = 100;
        std::chrono::milliseconds idleTimeout{30000};
        std::shared_ptr<TimeSource> time;
        Counters counters;
    };

    static void giveBack(const std::shared_ptr<State>& statePtr, T* object)
    {
        State& state = *statePtr;
        std::unique_ptr<T> owned(object);
        bool keep = true;
        try {
            if (state.release)
                state.release(*object);
        } catch (...) {
            keep = false; // an object that could not be made clean is not reused
        }
        const auto now = state.time->steadyTime();
        std::unique_lock lock(state.mutex);
        --state.counters.inUse;
        auto it = state.records.find(object);
        if (keep && it != state.records.end() && it->second.uses < state.maxUses) {
            it->second.owned = std::move(owned);
            it->second.reuseUntil = now + state.idleTimeout;
            state.idle.push_back(object);
            ++state.counters.idle;
            return;
        }
        if (it != state.records.end())
            state.records.erase(it);
        lock.unlock();
        owned.reset();
    }

    std::shared_ptr<State> m_state;
};

} // namespace Vorn
