#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vorn::Net::Smtp {

/// Settings of the SMTP receiving server beyond the TCP server's.
struct Options {
    /// The largest message, in bytes, that is stored and passed on; announced in the EHLO reply. A
    /// MAIL whose SIZE parameter declares more is refused at once with "552 Message size exceeds
    /// fixed maximum message size" (RFC 1870); a larger message sent without it, after its data.
    /// Negative: no limit.
    int32_t maxMessageSize = 10 * 1024 * 1024;
    /// How long the server waits for one whole command line, counted from the greeting or the
    /// previous reply: an idle client and one that sends a byte now and then are both closed
    /// after it (with "421"), so neither holds a worker for good. RFC 5321 asks for 5 minutes.
    std::chrono::milliseconds commandTimeout{5 * 60 * 1000};
    /// How long the data of one message may take in all, from the "354" reply to the end mark.
    std::chrono::milliseconds dataTimeout{10 * 60 * 1000};
    /// Accepted recipients of one message; more are answered "452 Too many recipients" (RFC 5321
    /// asks that at least 100 be taken).
    size_t maxRecipients = 1000;
    /// The application the greeting names ("220 <computer> SMTP <appName> <appVersion>"), as its
    /// owner knows it: the version as major.minor.revision, then "-" and its tag when it has one.
    /// Left empty, those of the application the server was given, if any.
    std::string appName;
    std::string appVersion;
};

} // namespace Vorn::Net::Smtp
