#pragma once

#include <cstdint>
#include <Vorn/Export.h>

namespace Vorn {

/// An owned byte array with its size: the content of a binary Variant.
/// Move-only: a copy would free the same array twice, so cloning copies bytes explicitly.
class VORN_API LongBinary {
public:
    LongBinary() = default;
    explicit LongBinary(int size);
    ~LongBinary();

    LongBinary(const LongBinary&) = delete;
    LongBinary& operator=(const LongBinary&) = delete;
    LongBinary(LongBinary&& other) noexcept;
    LongBinary& operator=(LongBinary&& other) noexcept;

    /// Frees the array and allocates a new, uninitialised one.
    void alloc(int size);
    /// Resizes, keeping the leading min(old, new) bytes.
    void realloc(int size);
    void free();
    /// Takes ownership of an array allocated with new uint8_t[size].
    void attach(void* data, int size);
    /// Hands the array to the caller (who frees it with delete[]) and leaves the buffer empty.
    uint8_t* detach();

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    int size() const { return m_size; }

private:
    int32_t m_size = 0;
    uint8_t* m_data = nullptr;
};

} // namespace Vorn
