#include <Vorn/Json/Object.h>
#include <VornPlatform/Messaging/Protocol.h>

namespace VornPlatform::Messaging {

std::string brokerFrame(Opcode opcode, const std::string& dataJson, const std::optional<std::string>& requestId)
{
    Vorn::Json::Object frame;
    frame.add("opcode", static_cast<int>(opcode));
    if (requestId) {
        frame.add("requestId", *requestId);
    } else {
        frame.addJson("requestId", "null");
    }
    return frame.addJson("data", dataJson).toJson();
}

std::string brokerErrorFrame(ErrorCode code, const std::string& message, const std::optional<std::string>& requestId)
{
    return brokerFrame(Opcode::error,
                       Vorn::Json::Object().add("code", static_cast<int>(code)).add("msg", message).toJson(),
                       requestId);
}

} // namespace VornPlatform::Messaging
