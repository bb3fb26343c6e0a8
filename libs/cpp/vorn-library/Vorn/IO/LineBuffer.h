#pragma once

#include <Vorn/Export.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace Vorn::IO {

/// Splits bytes as they arrive (from a socket, a pipe, any source its owner reads) into lines at
/// LF. Every line reader of the library and the host is built on it: the text protocols' command
/// lines, the RPC API's request lines and what a worker process prints. What each needs differs
/// only in its options: how long a line may be and what a longer one means, whether a CR before
/// the LF goes with it, when a line leaves with the buffer's own storage, and a budget asked
/// before the buffer holds more memory. Not thread-safe: one reader at a time.
class VORN_API LineBuffer {
public:
    /// What happens to a line longer than maxLength.
    enum class Overlong {
        /// Its bytes are dropped as they arrive, and it is reported once as TooLong when its LF
        /// comes; the lines after it are read as usual.
        DropToLineEnd,
        /// Reported as TooLong as soon as it is known, and again at every look: the reader stops.
        Refuse,
        /// Handed out in pieces of maxLength bytes, each a line of its own; a piece ends before a
        /// UTF-8 character the limit would cut (up to 3 bytes shorter).
        Split,
    };

    struct Options {
        /// Bytes a line may have before its LF (a CR before the LF counts).
        std::size_t maxLength = 8192;
        Overlong overlong = Overlong::DropToLineEnd;
        /// A CR right before the LF leaves with it; otherwise it ends the line's text.
        bool stripCarriageReturn = true;
        /// A line at least this long leaves with the buffer's storage instead of as a copy, and only
        /// the bytes behind it are copied to a fresh buffer: a large line is never copied, and its
        /// memory goes with it instead of staying with the buffer. 0: every line does.
        std::size_t handOverFrom = 64 * 1024;
        /// Taken bytes at the front are moved out of the buffer once they are more than this.
        std::size_t compactAfter = 64 * 1024;
        /// Asked with the bytes the buffer's storage takes each time bytes are appended; false
        /// refuses them (append returns false; the owner ends the reading). Empty: no budget.
        std::function<bool(std::size_t heldBytes)> mayHold = {};
    };

    struct Line {
        /// None: no whole line yet (or, from rest(), nothing left).
        enum Kind { None, Text, TooLong } kind = None;
        std::string text; ///< without the LF (nor the CR before it, where stripped)
    };

    LineBuffer();
    explicit LineBuffer(Options options);

    /// Appends received bytes. False when the budget refuses what the buffer now holds.
    bool append(const char* data, std::size_t size);
    /// The next whole line; None when more bytes are needed for one.
    Line next();
    /// What is left without an LF, as a last line (its source has closed, or its owner flushes).
    /// With Split a long rest comes in pieces, one each call; None once nothing is left.
    Line rest();

    /// The bytes not yet taken, for owners that read pieces other than lines (a mail's data).
    std::string_view pending() const { return std::string_view(m_buffer).substr(m_head); }
    void consume(std::size_t count);
    /// Drops every byte not yet taken, and a line being dropped.
    void clear();

    /// The memory the buffer's storage takes now (what a budget is charged for).
    std::size_t heldBytes() const { return m_buffer.capacity(); }
    std::size_t maxLength() const { return m_options.maxLength; }
    void setMaxLength(std::size_t maxLength) { m_options.maxLength = maxLength; }

private:
    Line overlong(std::size_t lineEnd, std::size_t next);
    std::size_t characterBoundary(std::size_t cut) const;
    std::string take(std::size_t end, std::size_t next);

    Options m_options;
    std::string m_buffer;
    std::size_t m_head = 0;    // bytes before it are taken
    std::size_t m_scanned = 0; // no LF between m_head and this offset
    bool m_dropping = false;   // inside a too long line whose LF has not come yet
};

} // namespace Vorn::IO
