#pragma once

#include <cstdint>

namespace Vorn::Net::Smtp {

/// Settings of the SMTP receiving server beyond the TCP server's.
struct Options {
    /// The largest message, in bytes, that is stored and passed on; announced in the EHLO reply.
    /// Negative: no limit.
    int32_t maxMessageSize = 10 * 1024 * 1024;
};

} // namespace Vorn::Net::Smtp
