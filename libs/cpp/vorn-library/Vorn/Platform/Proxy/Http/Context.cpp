#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/BufferedInputStream.h>
#include <Vorn/IO/NamedPipeClientStream.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Platform/Proxy/Http/Context.h>

namespace Vorn::Platform::Proxy::Http {

namespace {

// The body reader owns the socket it reads through.
class PipeBody : public Vorn::IO::BufferedInputStream {
public:
    explicit PipeBody(std::shared_ptr<Vorn::IO::NamedPipeClientStream> pipe)
        : BufferedInputStream(*pipe, 16384), m_pipe(std::move(pipe))
    {
    }

private:
    std::shared_ptr<Vorn::IO::NamedPipeClientStream> m_pipe;
};

// The response side: every write is in the socket once it returns, and the host reads to the
// end after the socket closes, so flushing need not wait for the host to have read it all.
class PipeResponse : public Vorn::IO::AbstractStream {
public:
    explicit PipeResponse(std::shared_ptr<Vorn::IO::NamedPipeClientStream> pipe) : m_pipe(std::move(pipe)) {}
    int capabilities() const override { return Vorn::IO::StreamCapability::Write; }
    uint64_t write(const void* data, uint64_t size) override
    {
        const char* bytes = static_cast<const char*>(data);
        uint64_t done = 0;
        while (done < size) {
            const uint64_t count = m_pipe->write(bytes + done, size - done);
            if (count == 0) {
                throw Vorn::GenericException("HTTP response socket closed by the host");
            }
            done += count;
        }
        return size;
    }
    void flush() override {}

private:
    std::shared_ptr<Vorn::IO::NamedPipeClientStream> m_pipe;
};

std::shared_ptr<Vorn::IO::NamedPipeClientStream> openHandOff(const std::string& path, const char* prefix)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.rfind(prefix, 0) != 0) {
        throw Vorn::ArgumentException(Vorn::format("Not an HTTP hand-off socket | path=%s", path.c_str()));
    }
    return std::make_shared<Vorn::IO::NamedPipeClientStream>(path);
}

} // namespace

Context::Context(const Vorn::Variant& requestJson) : m_requestJson(requestJson)
{
    const Vorn::Variant& connection = requestJson["connection"];
    const std::string address = static_cast<std::string>(connection["clientIpAddress"]);
    const auto ip = Vorn::Net::stringToIp(address);
    if (!ip) {
        throw Vorn::ArgumentException(Vorn::format("Parsing ip address failed  | ipAddress=%s | error=%s",
                                                   address.c_str(), "not an IPv4 or IPv6 address"));
    }
    Vorn::Net::HttpServer::ConnectionInfo info;
    info.clientIpAddress = *ip;
    info.clientPort = static_cast<int32_t>(connection["clientPort"]);
    info.serverPort = static_cast<int32_t>(connection["serverPort"]);
    info.secure = static_cast<bool>(connection["secure"]);
    setConnectionInfo(info);
    request().fromDto(requestJson["request"]);
    const std::string responsePath = static_cast<std::string>(requestJson["pipeResponse"]);
    if (requestJson.contains("pipeRequest")) {
        m_requestPipe = openHandOff(static_cast<std::string>(requestJson["pipeRequest"]), "vorn-http-request-");
        request().setBody(std::make_shared<PipeBody>(m_requestPipe));
    }
    m_responsePipe = openHandOff(responsePath, "vorn-http-response-");
    setResponseStream(std::make_shared<PipeResponse>(m_responsePipe));
}

Context::~Context() = default;

} // namespace Vorn::Platform::Proxy::Http
