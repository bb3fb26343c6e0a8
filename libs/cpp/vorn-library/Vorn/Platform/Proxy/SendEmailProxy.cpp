#include <Vorn/Json/Array.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/SendEmailProxy.h>

namespace Vorn::Platform::Proxy {

const char* const SendEmailProxy::interfaceName = "SendEmail";

SendEmailProxy::SendEmailProxy(IServiceCaller& caller, const std::string& reference) : ServiceProxy(caller, reference)
{
}

SendEmailProxy::~SendEmailProxy() = default;

void SendEmailProxy::send(const std::string& to, const std::string& subject, const std::string& body,
                          const std::vector<Attachment>& attachments)
{
    Json::Array list;
    // One string per attachment, the form mail services already read: the path alone, or the path,
    // "=" and the name. A path that itself holds "=" cannot be told apart from a named one.
    for (const Attachment& attachment : attachments)
        list.add(attachment.name ? attachment.path + "=" + *attachment.name : attachment.path);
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
