#pragma once

#include <Vorn/Export.h>

#include <cstdint>

namespace Vorn::Log::Exceptions {

/// A lock word in memory that several processes map: 16 bytes, 8-byte aligned. Offset 0 holds
/// the UTC file time (100-ns units since 1601) at which the holder took it, 0 when free; 4 bytes
/// at 8 count the acquisitions that gave up, 4 bytes at 12 the stale locks taken over. A lock
/// held for more than 60 seconds (a holder that died) is taken over.
class VORN_API MemoryMutex {
public:
    /// The wait: spins between sleeps of 1 ms, at most `sleeps` sleeps. Throws GenericException
    /// "Can not get the lock in %dms (lock FILETIME %lld)" when the wait ends.
    static void lock(void* word, int spinsPerSleep, int sleeps);
    static void unlock(void* word);
    /// The current UTC file time.
    static uint64_t fileTimeNow();

    static constexpr uint64_t staleAfter = 599999999;
};

/// Takes the lock for a scope.
class MemoryMutexLock {
public:
    MemoryMutexLock(void* word, int spinsPerSleep, int sleeps) : m_word(word)
    {
        MemoryMutex::lock(word, spinsPerSleep, sleeps);
    }
    ~MemoryMutexLock() { MemoryMutex::unlock(m_word); }
    MemoryMutexLock(const MemoryMutexLock&) = delete;
    MemoryMutexLock& operator=(const MemoryMutexLock&) = delete;

private:
    void* m_word;
};

} // namespace Vorn::Log::Exceptions
