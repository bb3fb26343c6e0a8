/*
 * Turns one client frame into a call of the broker core and builds the answer frame. The JSON text
 * is parsed, its opcode and optional `requestId` are read, and the opcode picks the core call.
 * Broker exceptions become error frames with their own code, the reason and the request id. A
 * connection that is already gone is logged at debug level only. Any other failure is logged
 * through the rate limit and answered with a bare internal error.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/WebSocket/FrameHandler.h>
#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>
#include <VornPlatform/Messaging/Protocol.h>

#include <utility>

namespace VornPlatform::Messaging::Broker::WebSocket {

// The rate limit sits behind a shared pointer, so copies of a handler share one budget of failure
// lines.
FrameHandler::FrameHandler(std::shared_ptr<Vorn::Log::ILog> log, std::string version)
    : m_log(std::move(log)), m_version(std::move(version)), m_failureLogLimit(std::make_shared<Vorn::Log::RateLimit>())
{
}

std::optional<std::string> FrameHandler::handle(Manager& core, int64_t connectionId, std::string_view payload,
                                                bool isText) const
{
    using Result = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;
    // Declared outside both try blocks so the gone-connection answer below can still echo the
    // request id.
    std::optional<std::string> requestId;
    try {
        if (!isText) {
            // A binary message falls through to the generic catch: it is logged and answered with
            // an internal error that carries no request id.
            throw Vorn::GenericException("Unexpected WebSocket OpCode | opCode=2");
        }
        const Vorn::Variant frame = Vorn::Json::parse(payload);
        const int32_t opcode = static_cast<int>(frame["opcode"]);
        // An absent or null `requestId` leaves the id empty, and the answer frame goes without
        // one.
        if (const Vorn::Variant* id = frame.find("requestId"); id != nullptr && !id->isNull()) {
            requestId = static_cast<std::string>(*id);
        }
        // A lambda, so `data` is looked up only by the cases that use it; `commandInProgress`
        // never reads it.
        const auto data = [&frame]() -> const Vorn::Variant& { return frame["data"]; };
        try {
            switch (static_cast<Opcode>(opcode)) {
            case Opcode::error:
                // The client reported failure: the command ends as unrecoverable, and the frame's
                // data is the result's data.
                core.onCommandFinished(connectionId, requestId, Result{Result::UnrecoverableError, data()});
                return std::nullopt;
            case Opcode::reply:
                // The client chooses its own result code, taken from `commandResult`.
                core.onCommandFinished(connectionId, requestId,
                                       Result{static_cast<int>(data()["commandResult"]), data()["commandData"]});
                return std::nullopt;
            case Opcode::commandInProgress:
                // Only an acknowledgement: no answer frame is sent.
                core.onCommandInProgress(connectionId, requestId);
                return std::nullopt;
            case Opcode::subscribe: {
                const Vorn::Variant& request = data();
                // A subscription without `lastMsgId` gets 0.
                const auto lastMsgId = request.value<int64_t>("lastMsgId", 0);
                const int64_t id =
                    core.onSubscribe(connectionId, static_cast<std::string>(request["authToken"]),
                                     static_cast<std::string>(request["topic"]), request["filter"], lastMsgId);
                // The reply's data is the new subscription id as a bare JSON number; id 42 gives
                // "42".
                return brokerFrame(Opcode::reply, std::to_string(id), requestId);
            }
            case Opcode::unsubscribe:
                core.onUnsubscribe(connectionId, static_cast<int64_t>(data()["id"]));
                // An unsubscribe answers with JSON null as its data.
                return brokerFrame(Opcode::reply, "null", requestId);
            case Opcode::hello: {
                const Vorn::Variant& request = data();
                const Vorn::Variant& additionalInfo = request["additionalInfo"];
                const auto supported = request["supportedCommands"].toVector<std::string>();
                std::optional<std::string> clientName;
                if (const Vorn::Variant* name = request.find("clientName"); name != nullptr && !name->isNull()) {
                    clientName = static_cast<std::string>(*name);
                }
                const std::string clientVersion = static_cast<std::string>(request["clientVersion"]);
                // Lower-cased here, so "ABC" and "abc" reach the core as the same client id.
                const std::string clientId = Vorn::toLower(static_cast<std::string>(request["clientId"]));
                const std::string authToken = static_cast<std::string>(request["authToken"]);
                core.onHello(connectionId, authToken, clientId, clientVersion, clientName, supported, additionalInfo);
                // The reply tells the client this server's version as `{"version": ...}`.
                return brokerFrame(Opcode::reply, Vorn::Json::Object().add("version", m_version).toJson(), requestId);
            }
            default:
                // Thrown inside the inner try but caught by the outer generic handler, so it is
                // logged and answered as an internal error.
                throw Vorn::GenericException(Vorn::format("Unknown opcode | opcode=%d", opcode));
            }
        } catch (const AuthorizationException& error) {
            return brokerErrorFrame(ErrorCode::authorizationFailed, error.what(), requestId);
        } catch (const UnknownTopicException& error) {
            return brokerErrorFrame(ErrorCode::unknownTopic, error.what(), requestId);
        } catch (const FilterSyntaxErrorException& error) {
            return brokerErrorFrame(ErrorCode::filterSyntaxError, error.what(), requestId);
        } catch (const UnknownSubscriptionException& error) {
            return brokerErrorFrame(ErrorCode::unknownSubscription, error.what(), requestId);
        } catch (const TooManySubscriptionsException& error) {
            // No code of its own: a refusal the client caused, told with its request and reason.
            return brokerErrorFrame(ErrorCode::internalError, error.what(), requestId);
        }
    } catch (const UnknownConnectionException& error) {
        // A frame that arrives as its connection goes (closed, or its client id taken over): an
        // ordinary event under churn, not a fault of the server's.
        m_log->debug(Vorn::format("Frame for a connection that is gone | connectionId=%lld | error=%s",
                                  static_cast<long long>(connectionId), error.what()));
        // The client is told only "Internal error", but its request id is kept.
        return brokerErrorFrame(ErrorCode::internalError, "Internal error", requestId);
    } catch (const std::exception& error) {
        logFailure(Vorn::format("Error while processing a message | error=%s", error.what()));
        // The generic failure answer carries no request id and no detail; the detail goes to the
        // log alone.
        return brokerErrorFrame(ErrorCode::internalError, "Internal error", std::nullopt);
    }
}

void FrameHandler::logFailure(const std::string& message) const
{
    // `admit` gives back the line to write, or nothing while the limit holds lines back.
    if (const auto line = m_failureLogLimit->admit(message)) {
        m_log->error(*line);
    }
}

} // namespace VornPlatform::Messaging::Broker::WebSocket
