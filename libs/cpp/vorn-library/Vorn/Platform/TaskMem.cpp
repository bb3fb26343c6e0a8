#include <Vorn/Platform/TaskMem.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_releases{0};

} // namespace

extern "C" void* vornTaskMemAlloc(size_t size)
{
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer != nullptr)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return pointer;
}

extern "C" void vornTaskMemFree(void* pointer)
{
    if (pointer == nullptr)
        return;
    g_releases.fetch_add(1, std::memory_order_relaxed);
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
    return g_allocations.load(std::memory_order_relaxed);
}

uint64_t TaskMem::releaseCount() noexcept
{
    return g_releases.load(std::memory_order_relaxed);
}

} // namespace Vorn::Platform
