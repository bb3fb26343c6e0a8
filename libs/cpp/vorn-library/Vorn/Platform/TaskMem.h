#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <Vorn/Export.h>

/// The allocator pair for every buffer that crosses the boundary between the host and a plug-in:
/// the answering side allocates the reply, the asking side frees it. Both sides load the one
/// libVorn, so they share this allocator whatever the plug-in was built with.
/// vornTaskMemAlloc(0) returns a valid pointer; vornTaskMemFree(nullptr) does nothing.
extern "C" {
VORN_API void* vornTaskMemAlloc(size_t size);
VORN_API void vornTaskMemFree(void* pointer);
}

namespace Vorn::Platform {

/// Helpers over the boundary allocator.
class VORN_API TaskMem {
public:
    /// A buffer from vornTaskMemAlloc holding the text and a terminating NUL (not part of the
    /// reply's length); null when memory is exhausted.
    static char* copy(std::string_view text) noexcept;

    /// How many buffers were allocated and freed so far, for tests that prove the asking side
    /// frees every reply.
    static uint64_t allocationCount() noexcept;
    static uint64_t releaseCount() noexcept;
};

} // namespace Vorn::Platform
