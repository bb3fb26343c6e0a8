#include <Vorn/Platform/TaskMem.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// The counters sit on the path of every bus call; one shared pair would bounce its cache line
// between all calling threads, so each thread counts in one of several padded slots.
struct alignas(64) CounterSlot {
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> releases{0};
};

constexpr size_t kSlots = 32;
CounterSlot g_slots[kSlots];

CounterSlot& threadSlot() noexcept
{
    thread_local CounterSlot& slot = g_slots[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots];
    return slot;
}

uint64_t sum(std::atomic<uint64_t> CounterSlot::*counter) noexcept
{
    uint64_t total = 0;
    for (const CounterSlot& slot : g_slots)
        total += (slot.*counter).load(std::memory_order_relaxed);
    return total;
}

} // namespace

extern "C" void* vornTaskMemAlloc(size_t size)
{
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer != nullptr)
        threadSlot().allocations.fetch_add(1, std::memory_order_relaxed);
    return pointer;
}

extern "C" void vornTaskMemFree(void* pointer)
{
    if (pointer == nullptr)
        return;
    threadSlot().releases.fetch_add(1, std::memory_order_relaxed);
    std::free(pointer);
}

namespace Vorn::Platform {

char* TaskMem::copy(std::string_view text) noexcept
{
    auto* buffer = static_cast<char*>(vornTaskMemAlloc(text.size() + 1));
    if (buffer == nullptr)
        return nullptr;
    if (!text.empty())
        std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return buffer;
}

uint64_t TaskMem::allocationCount() noexcept
{
    return sum(&CounterSlot::allocations);
}

uint64_t TaskMem::releaseCount() noexcept
{
    return sum(&CounterSlot::releases);
}

} // namespace Vorn::Platform
