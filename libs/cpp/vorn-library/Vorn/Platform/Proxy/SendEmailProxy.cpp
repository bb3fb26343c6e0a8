#include <Vorn/Json/Array.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/SendEmailProxy.h>

namespace Vorn::Platform::Proxy {

const char* const SendEmailProxy::interfaceName = "SendEmail";

SendEmailProxy::SendEmailProxy(IServiceCaller& caller, const std::string& reference) : ServiceProxy(caller, reference) {}

SendEmailProxy::~SendEmailProxy() = default;

void SendEmailProxy::send(const std::string& to, const std::string& subject, const std::string& body,
                          const std::vector<Attachment>& attachments)
{
    Json::Array list;
    for (const Attachment& attachment : attachments) {
        Json::Object entry;
        entry.add("path", attachment.path);
        if (attachment.name)
            entry.add("name", *attachment.name);
        list.addJson(entry.toJson());
    }
    call("send", Json::Object()
                     .add("to", to)
                     .add("subject", subject)
                     .add("body", body)
                     .addJson("attachments", list.toJson())
                     .toJson());
}

void SendEmailProxy::sendQueue()
{
    call("sendQueue", "{}");
}

} // namespace Vorn::Platform::Proxy
