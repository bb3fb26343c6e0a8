// The framed reply reader of the PHP workers on arbitrary bytes: however the bytes are split, the
// outcome is the same; a complete frame is exactly its header, its payload and the surplus; and
// any payload framed with the request's token reads back unchanged.
#include <Vorn/Async/ProcessPool/ReplyFrame.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using Vorn::Async::ProcessPool::ReplyFrame;

namespace {

const std::string kToken = "0f1e2d3c4b5a69788796a5b4";

/// Feeds `bytes` in pieces whose sizes come from `sizes` (cycled), or whole when it is empty.
ReplyFrame read(std::string_view bytes, std::string_view sizes, std::size_t maxLength)
{
    ReplyFrame frame(kToken, maxLength);
    std::size_t next = 0;
    while (!bytes.empty()) {
        const std::size_t size =
            sizes.empty() ? bytes.size() : 1 + static_cast<unsigned char>(sizes[next++ % sizes.size()]) % 64;
        const std::size_t take = std::min(size, bytes.size());
        frame.feed(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // byte 0: the length limit; byte 1: how many of the next bytes give the piece sizes
    const std::size_t maxLength = data[0] == 255 ? 16 * 1024 * 1024 : data[0];
    const std::size_t sizeBytes = std::min<std::size_t>(data[1] % 8, size - 2);
    const std::string_view sizes(reinterpret_cast<const char*>(data) + 2, sizeBytes);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2 + sizeBytes, size - 2 - sizeBytes);

    // The bytes as they are, and behind a well-formed header of this request.
    const std::string framed = ReplyFrame::header(kToken, bytes.size() / 2) + std::string(bytes);
    for (const std::string_view input : {bytes, std::string_view(framed)}) {
        const ReplyFrame whole = read(input, {}, maxLength);
        const ReplyFrame pieces = read(input, sizes, maxLength);
        if (whole.status() != pieces.status() || whole.payload() != pieces.payload() ||
            whole.surplus() != pieces.surplus() || whole.error() != pieces.error())
            std::abort();
        switch (whole.status()) {
        case ReplyFrame::Status::Complete: {
            const std::string header = ReplyFrame::header(kToken, whole.payload().size());
            if (whole.payload().size() > maxLength || input.substr(0, header.size()) != header ||
                input.substr(header.size(), whole.payload().size()) != whole.payload() ||
                header.size() + whole.payload().size() + whole.surplus() != input.size())
                std::abort();
            break;
        }
        case ReplyFrame::Status::Malformed:
            if (whole.error().empty() || !whole.payload().empty())
                std::abort();
            break;
        case ReplyFrame::Status::Incomplete:
            if (whole.surplus() != 0)
                std::abort();
            break;
        }
    }
    // A frame of the right token and a length within the limit always reads back.
    if (bytes.size() / 2 <= maxLength) {
        const ReplyFrame frame = read(framed, sizes, maxLength);
        if (frame.status() != ReplyFrame::Status::Complete || frame.payload() != bytes.substr(0, bytes.size() / 2) ||
            frame.surplus() != bytes.size() - bytes.size() / 2)
            std::abort();
    }
    return 0;
}
