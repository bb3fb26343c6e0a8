#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/BufferedInputStream.h>
#include <Vorn/IO/NamedPipeClientStream.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>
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

/// The request JSON as the host writes it. A port is a number from 0 to 65535, or a text of its digits.
/// The request's own members are its JSON form's to read (header values may hold the client's bytes
/// as they came, which need not be UTF-8).
const Vorn::Platform::ParamList& requestJsonParams()
{
    using Vorn::Platform::Param;
    static const Vorn::Platform::ParamList list{
        Param::object("request", {}), Param::text("pipeResponse"),
        Param::object("connection", {Param::boolean("secure"), Param::text("clientIpAddress"),
                                     Param::integer("clientPort", 0, 65535).takingText(),
                                     Param::integer("serverPort", 0, 65535).takingText()}),
        Param::text("pipeRequest").optional(Vorn::Variant())};
    return list;
}

/// Fills the request from its JSON form: a form it cannot read is the caller's mistake, named.
void readRequest(Vorn::Net::Http::Request& request, const Vorn::Variant& form)
{
    if (form.find("headers") == nullptr) {
        throw Vorn::Platform::InvalidOperationException(
            "Missing parameter | parameter=request.headers | expected=an object of header texts", Vorn::Variant(), {});
    }
    try {
        request.fromDto(form);
    } catch (const std::exception&) {
        throw Vorn::Platform::InvalidOperationException(
            "Invalid parameter | parameter=request | expected=an HTTP request: method, requestUri and version as "
            "texts, headers an object of texts",
            Vorn::Variant(), {});
    }
}

} // namespace

Context::Context(const Vorn::Variant& requestJson) : m_requestJson(requestJson)
{
    // Every member is checked before anything is built or opened: a mistake names the member.
    const Vorn::Platform::Params read = Vorn::Platform::Params::read(requestJsonParams(), requestJson, {});
    const Vorn::Platform::Params connection = read.object("connection");
    const std::string address = connection.text("clientIpAddress");
    const auto ip = Vorn::Net::stringToIp(address);
    if (!ip) {
        throw Vorn::ArgumentException(Vorn::format("Parsing ip address failed  | ipAddress=%s | error=%s",
                                                   address.c_str(), "not an IPv4 or IPv6 address"));
    }
    Vorn::Net::HttpServer::ConnectionInfo info;
    info.clientIpAddress = *ip;
    info.clientPort = connection.integerAs<int32_t>("clientPort");
    info.serverPort = connection.integerAs<int32_t>("serverPort");
    info.secure = connection.boolean("secure");
    setConnectionInfo(info);
    // The reader checked that it is an object; its members are read as they came.
    readRequest(request(), requestJson["request"]);
    const std::string responsePath = read.text("pipeResponse");
    if (read.has("pipeRequest")) {
        m_requestPipe = openHandOff(read.text("pipeRequest"), "vorn-http-request-");
        request().setBody(std::make_shared<PipeBody>(m_requestPipe));
    }
    m_responsePipe = openHandOff(responsePath, "vorn-http-response-");
    setResponseStream(std::make_shared<PipeResponse>(m_responsePipe));
}

Context::~Context() = default;

} // namespace Vorn::Platform::Proxy::Http
