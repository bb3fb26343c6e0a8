/*
 * Passes one call to the host through the platform callback, parses the reply buffer the host
 * allocated, frees that buffer and reads the envelope.
 */
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/ServiceCaller.h>
#include <Vorn/Platform/TaskMem.h>

#include <memory>

namespace Vorn::Platform {

namespace {

struct ReplyFree {
    void operator()(char* reply) const noexcept { vornTaskMemFree(reply); }
};

} // namespace

ServiceCaller::~ServiceCaller() = default;

Variant ServiceCaller::call(const std::string& service, const std::string& operation, const std::string& params) const
{
    // Loaded once, so the null check and the call see the same callback.
    const PlatformCallback callback = platformCallback();
    if (callback == nullptr)
        throw GenericException("Platform plugin is not initialized");

    char* reply = nullptr;
    size_t replyLength = 0;
    callback(service.data(), service.size(), operation.data(), operation.size(), params.data(), params.size(), &reply,
             &replyLength);
    // Owned before parsing, so the buffer is freed even when the reply fails to parse.
    std::unique_ptr<char, ReplyFree> owned(reply);
    Variant parsed = Json::parse(reply == nullptr ? std::string_view() : std::string_view(reply, replyLength));
    owned.reset();
    return Envelope::readReply(parsed);
}

} // namespace Vorn::Platform
