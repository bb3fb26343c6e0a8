#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <Vorn/DateTime.h>
#include <Vorn/Net/IpAddress.h>

namespace Vorn::Net::Smtp {

/// One received message: the envelope, what the parser found and the spooled file (which belongs
/// to the handler once the message was delivered). No address holds a control character (NUL, CR,
/// LF and the like): MAIL and RCPT refuse such an address with 501.
struct Email {
    std::string from;
    Vorn::Net::IpAddress clientAddress;
    std::vector<std::string> recipients; ///< accepted addresses, lower case, in order
    std::string text;
    std::unordered_map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string file;        ///< full path of the spooled message
    Vorn::DateTime received; ///< local time at which MAIL was accepted
};

} // namespace Vorn::Net::Smtp
