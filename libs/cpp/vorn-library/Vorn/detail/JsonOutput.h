#pragma once

// The JSON writer's output (internal).

#include <Vorn/ReplyMeter.h>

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
///
/// While a reply is made on the thread (ReplyMeter), what the buffer and the string take as they
/// grow is counted as it is taken: a text of escapes counts at the six bytes each of them is. A
/// string with room left (sized for what is written) takes the text at once instead of a buffer
/// growing beside it, and a long run of bytes written as they are goes to the string directly.
class JsonOutput {
public:
    /// The most a single reserve() asks for.
    static constexpr std::size_t maxReserve = 64;

    /// `reply`: the meter armed on the thread (ReplyMeter::current()), looked up once by whoever
    /// makes the output, or null where no reply is made.
    JsonOutput(std::string& out, ReplyMeter* reply) noexcept : m_out(out), m_reply(reply) {}
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;
    ~JsonOutput()
    {
        if (m_begin != m_stack)
            std::free(m_begin);
        if (m_meter != nullptr)
            m_meter->giveBack(m_counted);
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

    /// Thrown by an output capped at a size (capAt) once its text would need more than that beside
    /// the string's room: a long text is measured and written again into a string of its size.
    struct TooLong {};
    /// Caps the buffer (and the string's growth) at `bytes`.
    void capAt(std::size_t bytes) noexcept { m_cap = bytes; }
    /// Keeps nothing: the text is only measured (counted()).
    void countOnly() noexcept { m_counting = true; }
    /// The length of the text written so far, of an output that counts only.
    std::size_t counted() const noexcept { return m_discarded + static_cast<std::size_t>(m_cursor - m_begin); }
    bool counting() const noexcept { return m_counting; }
    /// Counts `bytes` of text found without writing them, of an output that counts only.
    void countMore(std::size_t bytes)
    {
        m_discarded += bytes;
        // Looked at as often as a text written.
        m_unlooked += bytes;
        if (m_unlooked >= ReplyMeter::lookEvery) [[unlikely]] {
            m_unlooked = 0;
            ReplyMeter::goOn();
        }
    }

    void put(char c)
    {
        char* at = reserve(1);
        *at = c;
        m_cursor = at + 1;
    }

    void write(const char* data, std::size_t size)
    {
        if (static_cast<std::size_t>(m_limit - m_cursor) < size) [[unlikely]] {
            if (size >= stackSize) {
                writeLong(data, size);
                return;
            }
            grow(size);
        }
        copyShort(m_cursor, data, size);
        m_cursor += size;
    }

    /// Appends the text written so far to the string.
    void flush()
    {
        const auto used = static_cast<std::size_t>(m_cursor - m_begin);
        // Every MiB the making of a reply looks whether it is still wanted.
        m_unlooked += used;
        if (m_unlooked >= ReplyMeter::lookEvery) [[unlikely]] {
            m_unlooked = 0;
            ReplyMeter::goOn();
        }
        if (m_counting) [[unlikely]] {
            m_discarded += used;
            m_cursor = m_begin;
            return;
        }
        const std::size_t before = m_out.capacity();
        // A long text's string gets room for the few bytes a reply's envelope puts around it.
        if (m_out.empty() && used >= stackSize && before < used + envelopeRoom)
            m_out.reserve(used + envelopeRoom);
        m_out.append(m_begin, used);
        m_cursor = m_begin;
        if (m_reply != nullptr && m_out.capacity() > before)
            m_reply->take(m_out.capacity() - before);
    }

    /// What a caller may add around a long text without the string growing.
    static constexpr std::size_t envelopeRoom = 32;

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

    /// A run too long for the buffer's room goes to the string as it is, after what came before it.
    __attribute__((noinline)) void writeLong(const char* data, std::size_t size)
    {
        flush();
        if (m_counting) {
            m_discarded += size;
            return;
        }
        if (m_cap != 0 && m_out.capacity() - m_out.size() < size)
            throw TooLong();
        m_unlooked += size;
        const std::size_t before = m_out.capacity();
        m_out.append(data, size);
        if (m_reply != nullptr && m_out.capacity() > before)
            m_reply->take(m_out.capacity() - before);
    }

    __attribute__((noinline)) void grow(std::size_t bytes)
    {
        auto used = static_cast<std::size_t>(m_cursor - m_begin);
        // The string has room for what is written so far (or the text is only counted): it takes
        // it, and the buffer starts over.
        if (used > 0 && (m_counting || m_out.capacity() - m_out.size() >= used)) {
            flush();
            used = 0;
            if (static_cast<std::size_t>(m_limit - m_cursor) >= bytes)
                return;
        }
        const auto capacity = static_cast<std::size_t>(m_limit - m_begin);
        const std::size_t wanted = std::max(capacity * 2, used + bytes);
        if (m_cap != 0 && wanted > m_cap)
            throw TooLong();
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
        if (m_reply != nullptr) {
            m_reply->take(wanted - m_counted);
            m_meter = m_reply;
            m_counted = wanted;
        }
    }

    std::string& m_out;
    /// The meter armed while the text is written (a reply's), or null.
    ReplyMeter* const m_reply;
    /// The meter the buffer's heap bytes are counted with, and how many.
    ReplyMeter* m_meter = nullptr;
    std::size_t m_counted = 0;
    std::size_t m_cap = 0;
    bool m_counting = false;
    std::size_t m_discarded = 0;
    /// What was handed on since the making last looked whether it is still wanted.
    std::size_t m_unlooked = 0;
    char m_stack[stackSize];
    char* m_begin = m_stack;
    char* m_cursor = m_stack;
    char* m_limit = m_stack + stackSize;
};

} // namespace Vorn::detail
