#include <algorithm>
#include <Vorn/Format.h>
#include <Vorn/Net/HttpClient/MalformedResponseException.h>

namespace Vorn::Net::HttpClient {

namespace {

// "400 Bad Request | Unexpected end of data" says what the reader found after the status a server
// would answer with; a message without details keeps its phrase ("411 Length Required").
std::string withoutServerStatus(const std::string& message)
{
    const bool leadingStatus =
        message.size() > 4 && message[3] == ' ' &&
        std::all_of(message.begin(), message.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
    if (!leadingStatus) {
        return message;
    }
    const size_t details = message.find(" | ");
    return details == std::string::npos ? message.substr(4) : message.substr(details + 3);
}

} // namespace

MalformedResponseException::MalformedResponseException(const std::string& readerError, const std::string& request)
    : Exception(Vorn::format("Malformed response | error=%s | request=%s", withoutServerStatus(readerError).c_str(),
                             request.c_str()))
{
}

MalformedResponseException::~MalformedResponseException() = default;

} // namespace Vorn::Net::HttpClient
