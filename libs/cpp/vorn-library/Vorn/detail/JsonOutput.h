#pragma once

// The JSON writer's output (internal).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace Vorn::detail {

/// Collects the writer's text in a buffer of its own and hands it to the string at once: a token
/// costs a bounds check and a few stores instead of a string append each (a call, a capacity
/// check, the terminating NUL). The text starts on the stack; a longer one moves to the heap and
/// grows with realloc, which extends a large buffer in place instead of copying it at every
/// doubling as a string's growth does. The text is in the string after flush().
class JsonOutput {
public:
    /// The most a single reserve() asks for.
    static constexpr std::size_t maxReserve = 64;

    explicit JsonOutput(std::string& out) noexcept : m_out(out) {}
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;
    ~JsonOutput()
    {
        if (m_begin != m_stack)
            std::free(m_begin);
    }

    /// The cursor, with at least `bytes` (at most maxReserve) writable bytes after it; the
    /// caller writes there and hands the new end to advance().
    char* reserve(std::size_t bytes)
    {
        if (static_cast<std::size_t>(m_limit - m_cursor) < bytes) [[unlikely]]
            grow(bytes);
        return m_cursor;
    }
    void advance(char* to) noexcept { m_cursor = to; }

    /// How many arrays and objects the writer is inside of.
    int depth = 0;

    void put(char c)
    {
        char* at = reserve(1);
        *at = c;
        m_cursor = at + 1;
    }

    void write(const char* data, std::size_t size)
    {
        if (static_cast<std::size_t>(m_limit - m_cursor) < size) [[unlikely]]
            grow(size);
        copyShort(m_cursor, data, size);
        m_cursor += size;
    }

    /// Appends the text written so far to the string.
    void flush()
    {
        m_out.append(m_begin, static_cast<std::size_t>(m_cursor - m_begin));
        m_cursor = m_begin;
    }

private:
    static constexpr std::size_t stackSize = 4096;

    /// Keys and most values are a few bytes: two overlapping word copies instead of a call.
    static void copyShort(char* to, const char* from, std::size_t size) noexcept
    {
        if (size >= 8 && size <= 16)
            copyOverlapping<uint64_t>(to, from, size);
        else if (size >= 4 && size < 8)
            copyOverlapping<uint32_t>(to, from, size);
        else if (size > 0 && size < 4) {
            to[0] = from[0];
            to[size / 2] = from[size / 2];
            to[size - 1] = from[size - 1];
        } else if (size > 16)
            std::memcpy(to, from, size);
    }

    /// The first and the last word of `size` bytes (one to two words).
    template <class Word> static void copyOverlapping(char* to, const char* from, std::size_t size) noexcept
    {
        Word head;
        Word tail;
        std::memcpy(&head, from, sizeof(Word));
        std::memcpy(&tail, from + size - sizeof(Word), sizeof(Word));
        std::memcpy(to, &head, sizeof(Word));
        std::memcpy(to + size - sizeof(Word), &tail, sizeof(Word));
    }

    __attribute__((noinline)) void grow(std::size_t bytes)
    {
        const auto used = static_cast<std::size_t>(m_cursor - m_begin);
        const auto capacity = static_cast<std::size_t>(m_limit - m_begin);
        const std::size_t wanted = std::max(capacity * 2, used + bytes);
        char* fresh;
        if (m_begin == m_stack) {
            fresh = static_cast<char*>(std::malloc(wanted));
            if (fresh != nullptr)
                std::memcpy(fresh, m_stack, used);
        } else {
            fresh = static_cast<char*>(std::realloc(m_begin, wanted));
        }
        if (fresh == nullptr)
            throw std::bad_alloc();
        m_begin = fresh;
        m_cursor = fresh + used;
        m_limit = fresh + wanted;
    }

    std::string& m_out;
    char m_stack[stackSize];
    char* m_begin = m_stack;
    char* m_cursor = m_stack;
    char* m_limit = m_stack + stackSize;
};

} // namespace Vorn::detail
