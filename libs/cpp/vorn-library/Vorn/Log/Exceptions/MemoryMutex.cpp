/*
 * A lock word that several processes share. A compare-and-swap from 0 to the current file time
 * takes it, and unlock stores 0. A waiter that finds the holder's time more than staleAfter old
 * takes the word over and counts the takeover.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/Exceptions/MemoryMutex.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Vorn::Log::Exceptions {

namespace {

std::atomic_ref<uint64_t> owner(void* word)
{
    return std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(word));
}
std::atomic_ref<uint32_t> counter(void* word, int index)
{
    return std::atomic_ref<uint32_t>(*(reinterpret_cast<uint32_t*>(static_cast<char*>(word) + 8) + index));
}

} // namespace

uint64_t MemoryMutex::fileTimeNow()
{
    const auto since1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Unix time in 100-ns units, shifted to the 1601 epoch.
    return static_cast<uint64_t>(since1970.count() / 100) + 116444736000000000ULL;
}

void MemoryMutex::lock(void* word, int spinsPerSleep, int sleeps)
{
    uint64_t now = fileTimeNow();
    uint64_t expected = 0;
    if (owner(word).compare_exchange_strong(expected, now)) {
        return;
    }
    // sleeps + 1 rounds of spins, with a 1 ms sleep between rounds: 5 spins and 50 sleeps make up
    // to 255 tries over about 50 ms.
    for (int sleep = 0; sleep <= sleeps; ++sleep) {
        for (int spin = 0; spin < spinsPerSleep; ++spin) {
            now = fileTimeNow();
            expected = owner(word).load();
            // staleAfter is about 60 s in 100-ns units. A stored time ahead of now, as after a
            // clock change, is never taken over.
            if (expected != 0 && now > expected && now - expected > staleAfter &&
                owner(word).compare_exchange_strong(expected, now)) {
                counter(word, 1).fetch_add(1);
                return;
            }
            expected = 0;
            if (owner(word).compare_exchange_strong(expected, now)) {
                return;
            }
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
        if (sleep < sleeps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    counter(word, 0).fetch_add(1);
    throw GenericException(format("Can not get the lock in %dms (lock FILETIME %lld)", sleeps,
                                  static_cast<long long>(owner(word).load())));
}

void MemoryMutex::unlock(void* word)
{
    owner(word).store(0);
}

} // namespace Vorn::Log::Exceptions
