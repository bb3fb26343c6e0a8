#include <Vorn/Exception.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/Http/Writer.h>
#include <Vorn/Net/HttpServer/Context.h>

namespace Vorn::Net::HttpServer {

Context::Context() : m_log(std::make_shared<Vorn::Log::LogString>()) {}

Context::Context(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::IO::IStream> responseStream)
    : m_responseStream(std::move(responseStream)), m_log(std::move(log))
{
}

Context::Context(const Context&) = default;
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(const Context&) = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

void Context::next()
{
    if (m_next) {
        // The handler called may install another next handler: that must not destroy the one running.
        const std::function<void()> next = m_next;
        next();
    }
}

void Context::checkCanSend() const
{
    if (m_responseSent) {
        throw GenericException("HTTP headers already sent");
    }
    if (!m_responseStream) {
        throw GenericException("No response stream");
    }
}

void Context::drainRequestBody()
{
    // The next request on the connection starts right after this body.
    if (m_request.hasBody()) {
        Vorn::IO::NullStream sink;
        m_request.body()->copy(sink);
    }
}

void Context::clearForNextRequest()
{
    m_request.clear();
    m_response.clear();
    m_parameters.clear();
    m_responseSent = false;
    m_sentWithLength = false;
}

std::optional<uint64_t> Context::clientBytesTaken() const
{
    return m_clientBytesTaken ? m_clientBytesTaken() : std::nullopt;
}

bool Context::clientLeft() const
{
    return m_clientLeft && m_clientLeft();
}

bool Context::clientGone() const
{
    return m_clientGone && m_clientGone();
}

bool Context::serverStopping() const
{
    return m_serverStopping && m_serverStopping();
}

std::optional<std::chrono::steady_clock::time_point> Context::waitingToSendSince() const
{
    return m_waitingToSendSince ? m_waitingToSendSince() : std::nullopt;
}

void Context::cutClient() const
{
    if (m_cutClient) {
        m_cutClient();
    }
}

void Context::setServing(bool serving)
{
    // Without a connection (a handler called directly) there is no stop to wait for the response.
    if (m_servingMark) {
        m_servingMark(serving);
    }
}

void Context::releaseServing()
{
    if (m_servingRelease) {
        m_servingRelease();
    }
}

void Context::sendContinue()
{
    if (!m_responseStream) {
        throw GenericException("No response stream");
    }
    Vorn::Net::Http::Response interim;
    interim.setStatusCode(100, true);
    Vorn::Net::Http::Writer::writeResponse(*m_responseStream, interim);
    m_responseStream->flush();
}

void Context::sendResponse()
{
    checkCanSend();
    drainRequestBody();
    // From the first byte on the response is under way: a failure while it goes out can only end
    // the connection, never put another response into this one.
    m_responseSent = true;
    if (Vorn::Net::Http::Response::isBodyless(m_request.method(), m_response.statusCode())) {
        // Whatever body a handler set, only the head goes; the response's end is known.
        m_sentWithLength = true;
        Vorn::Net::Http::Writer::writeResponseHead(*m_responseStream, m_response);
    } else {
        m_sentWithLength = m_response.headers().isSet(Vorn::Net::Http::Headers::CONTENT_LENGTH);
        Vorn::Net::Http::Writer::writeResponse(*m_responseStream, m_response);
    }
    m_responseStream->flush();
    m_response.setBody(std::make_shared<Vorn::IO::NullStream>());
}

void Context::sendResponse(const Vorn::Net::Http::Response& response)
{
    m_response = response;
    sendResponse();
}

void Context::sendResponse(Vorn::IO::IStream& rawResponse)
{
    checkCanSend();
    drainRequestBody();
    m_responseSent = true;
    rawResponse.copy(*m_responseStream);
    m_responseStream->flush();
    m_sentWithLength = m_response.headers().isSet(Vorn::Net::Http::Headers::CONTENT_LENGTH);
}

} // namespace Vorn::Net::HttpServer
