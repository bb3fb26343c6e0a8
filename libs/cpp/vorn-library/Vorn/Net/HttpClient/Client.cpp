#include <Vorn/Format.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/Headers.h>
#include <Vorn/Net/Http/Writer.h>
#include <Vorn/Net/HttpClient/Authentication/IAuthProvider.h>
#include <Vorn/Net/HttpClient/Client.h>
#include <Vorn/Net/HttpClient/ClientInputStream.h>
#include <Vorn/Net/HttpClient/ClientOutputStream.h>
#include <Vorn/Net/HttpClient/MalformedResponseException.h>
#include <Vorn/Net/HttpClient/ResponseBodyStream.h>
#include <Vorn/Net/HttpClient/StatusCodeException.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Url.h>

#include <algorithm>

namespace Vorn::Net::HttpClient {

namespace {

using Vorn::Net::Http::Headers;
using Vorn::Net::Http::Request;
using Vorn::Net::Http::Response;

const std::string kHost = "Host";
const std::string kLocation = "Location";
const std::string kCookie = "Cookie";
const std::string kTransferEncoding = "Transfer-Encoding";
const std::string kNone;

// Bodies sent in the same write as the head when they are at most this long.
constexpr int64_t kInlineBodyLimit = 16384;
// What the client reads of an abandoned response body to keep its connection; beyond it the
// connection is dropped instead.
constexpr uint64_t kDrainLimit = 1 << 20;
constexpr int64_t kDrainMilliseconds = 1000;
/// Interim answers read before a response; a server sending more is not answering.
constexpr int kMaxInterimResponses = 16;

std::string describedRequest(const Vorn::Net::Http::Request& request)
{
    return request.method() + " " + request.requestUri();
}

/// The end of a limit of `milliseconds` that starts now; none for 0.
std::optional<std::chrono::steady_clock::time_point> deadlineAfter(int64_t milliseconds)
{
    if (milliseconds <= 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

int defaultPort(bool secure)
{
    return secure ? 443 : 80;
}

/// Methods a client may send again after an answer failed to come (RFC 9110, 9.2.2).
bool isIdempotent(const std::string& method)
{
    for (const char* idempotent : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
        if (method == idempotent) {
            return true;
        }
    }
    return false;
}

void rewindBody(const Request& request)
{
    const auto body = request.body();
    if (!request.hasBody()) {
        return;
    }
    if (!(body->capabilities() & Vorn::IO::StreamCapability::Seek)) {
        throw Exception(Vorn::format("Request body cannot be sent again | request=%s %s", request.method().c_str(),
                                     request.requestUri().c_str()));
    }
    body->seek(0, Vorn::IO::SeekMode::BEGIN);
}

/// The path, query and fragment of an absolute URL text ("/" when it has no path), fragment cut off.
std::string originForm(const std::string& absolute)
{
    const size_t authority = absolute.find("://");
    size_t start = absolute.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 3);
    std::string target = start == std::string::npos ? std::string() : absolute.substr(start);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target[0] != '/') {
        target = '/' + target;
    }
    return target;
}

bool hasScheme(const std::string& text)
{
    const size_t colon = text.find("://");
    return colon != std::string::npos && text.find_first_of("/?#") > colon;
}

} // namespace

Client::Client(std::string_view host, int port, bool secure, const Options& options)
    : m_options(options), m_host(host), m_port(port), m_secure(secure)
{
}

Client::Client(const Vorn::Url& url, const Options& options)
    : Client(url.host(), url.port(), url.scheme() == "https", options)
{
}

Client::~Client()
{
    close();
}

void Client::close()
{
    m_lastBody.reset();
    m_input.reset();
    m_output.reset();
    std::shared_ptr<Vorn::Net::Socket::ActiveSocket> released;
    {
        Vorn::MutexLock lock(m_socketMutex);
        released = std::move(m_socket);
    }
    m_keepAlive = false;
}

void Client::cancel()
{
    std::shared_ptr<Vorn::Net::Socket::ActiveSocket> socket;
    {
        Vorn::MutexLock lock(m_socketMutex);
        m_cancelled = true;
        socket = m_socket;
    }
    if (socket) {
        socket->cancel();
    }
}

void Client::throwIfCancelled()
{
    Vorn::MutexLock lock(m_socketMutex);
    if (m_cancelled) {
        throw Vorn::Net::Socket::BlockingOperationCanceledException("Vorn::Net::HttpClient::Client::request");
    }
}

Client& Client::setTimeout(std::chrono::milliseconds timeout)
{
    if (m_socket) {
        m_socket->setTimeout(timeout);
    }
    return *this;
}

std::string Client::hostHeader() const
{
    std::string host = Vorn::Net::hostIPv6Aware(m_host);
    if (m_port != defaultPort(m_secure)) {
        host += ':';
        host += std::to_string(m_port);
    }
    return host;
}

std::string Client::origin() const
{
    return (m_secure ? "https://" : "http://") + hostHeader();
}

Response Client::request(Request& request)
{
    // Credentials of the target stay with the target: after a redirect to another origin the
    // providers are no longer applied.
    bool targetAuth = true;
    for (int32_t pass = 0;; ++pass) {
        if (pass >= m_options.maxRedirects) {
            throw Exception("Too many redirects");
        }
        bool retried = false;
        for (;;) {
            Response response = send(request, targetAuth);
            int status = response.statusCode();
            if (status >= 200 && status <= 299) {
                return response;
            }
            if (status == 303) {
                request.setMethod("GET");
                request.clearBody();
            }
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                handleRedirect(request, response, targetAuth);
                break;
            }
            if (status == 401 || status == 407) {
                handleUnauthorizedCode(request, response, retried,
                                       status == 407 ? m_options.proxy.auth : (targetAuth ? m_options.auth : nullptr));
                retried = true;
                continue;
            }
            switch (status) {
            case 400:
                throw BadRequestException(request, response);
            case 403:
                throw ForbiddenException(request, response);
            case 404:
                throw NotFoundException(request, response);
            case 500:
                throw InternalServerException(request, response);
            default:
                throw StatusCodeException(request, response);
            }
        }
    }
}

Response Client::send(Request& request, bool targetAuth)
{
    // A kept-alive connection the server closed while idle is found before sending (connect) and
    // replaced. Closed in the moment between that check and the request, it shows as a failed
    // write, and the request goes once more on a new connection. Once a request was sent, only an
    // idempotent one is sent again: the server may have acted on it although no answer came.
    for (bool resent = false;; resent = true) {
        const bool reused = connect();
        if (targetAuth && m_options.auth) {
            m_options.auth->authenticate(request);
        }
        m_lastRequest = request;
        try {
            writeRequest(request);
            m_keepAlive = false;
        } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
            close();
            throw;
        } catch (const Vorn::Net::Socket::SocketException&) {
            close();
            if (!reused || resent) {
                throw;
            }
            rewindBody(request);
            continue;
        }
        const bool mayResend = reused && !resent && isIdempotent(request.method());
        // A head that trickles in a byte at a time would renew the per-receive time-out forever.
        m_input->setDeadline(deadlineAfter(m_options.headTimeout));
        bool closed = false;
        try {
            unsigned char first = 0;
            closed = m_input->peek(&first, 1) == 0;
        } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
            close();
            throw;
        } catch (const Vorn::Net::Socket::SocketException&) {
            close();
            if (!mayResend) {
                throw;
            }
            closed = true;
        }
        if (!closed) {
            return readResponse(request);
        }
        close();
        if (!mayResend) {
            throw Vorn::Net::Socket::SocketException("Vorn::Net::HttpClient::Client::request",
                                                     "Connection closed before the response");
        }
        rewindBody(request);
    }
}

bool Client::connect()
{
    if (m_socket && m_keepAlive && finishPreviousBody() && !m_socket->idleConnectionDisturbed()) {
        return true;
    }
    close();
    auto socket = std::make_shared<Vorn::Net::Socket::ActiveSocket>(Vorn::Net::Socket::ActiveSocket::Mode::Client);
    socket->setTimeout(std::chrono::milliseconds(m_options.timeout));
    {
        Vorn::MutexLock lock(m_socketMutex);
        if (!m_cancelled) {
            m_socket = socket;
        }
    }
    try {
        throwIfCancelled();
        if (m_options.proxy.enabled) {
            socket->connectBlocking(m_options.proxy.host, m_options.proxy.port);
        } else {
            socket->connectBlocking(m_host, m_port);
        }
        // A cancel() before the socket was open could not reach it.
        throwIfCancelled();
        m_input = std::make_shared<ClientInputStream>(socket);
        m_output = std::make_shared<ClientOutputStream>(socket);
        if (m_options.proxy.enabled) {
            establishProxyTunnel();
        }
        if (m_secure) {
            establishSecureConnection();
        }
    } catch (...) {
        close();
        throw;
    }
    return false;
}

bool Client::finishPreviousBody()
{
    const std::shared_ptr<Vorn::IO::IStream> body = std::move(m_lastBody);
    if (!body) {
        return true;
    }
    try {
        // Only what arrives at once is drained: a body that trickles would hold the next request
        // back for its whole limit, and a new connection costs less.
        m_input->setDeadline(deadlineAfter(kDrainMilliseconds));
        unsigned char scratch[16384];
        uint64_t drained = 0;
        while (drained <= kDrainLimit) {
            const uint64_t count = body->read(scratch, sizeof scratch);
            if (count == 0) {
                return true;
            }
            drained += count;
        }
    } catch (const std::exception&) {
    }
    return false;
}

void Client::establishProxyTunnel()
{
    Request connectRequest;
    if (m_options.proxy.auth) {
        m_options.proxy.auth->authenticate(connectRequest);
    }
    const std::string authority = Vorn::Net::hostIPv6Aware(m_host) + ":" + std::to_string(m_port);
    connectRequest.setMethod("CONNECT");
    connectRequest.setRequestUri(authority);
    connectRequest.headers().erase(Headers::CONTENT_LENGTH);
    connectRequest.headers().set(kHost, authority);
    std::string wire;
    Vorn::IO::StringStream out(wire);
    Vorn::Net::Http::Writer::writeRequest(out, connectRequest);
    const std::string text = out;
    m_output->write(text.data(), text.size());

    m_input->setDeadline(deadlineAfter(m_options.headTimeout));
    Response response;
    readHead(response, connectRequest);
    if (response.statusCode() == 200) {
        return; // the rest of the connection belongs to the target
    }
    try {
        limitBody(connectRequest, response);
        (void)response.body()->toString();
    } catch (const std::exception&) {
        // the refusal below is what the caller needs; the connection goes either way
    }
    if (response.statusCode() == 407) {
        throw UnauthorizedException(connectRequest, response);
    }
    throw ProxyConnectionException(connectRequest, response);
}

void Client::establishSecureConnection()
{
    if (!m_tlsContext) {
        m_tlsContext = std::make_shared<Vorn::Net::Socket::TlsContext>(m_options.tls);
    }
    // Through a tunnel the socket knows only the proxy: the server name is the target's.
    std::optional<std::string> serverName;
    if (m_options.proxy.enabled) {
        serverName = m_host;
    }
    m_socket->startTls(m_tlsContext, serverName);
}

void Client::writeRequest(const Request& request)
{
    // Head and a small body leave in one send.
    std::string wire;
    Vorn::IO::StringStream head(wire);
    Vorn::Net::Http::Writer::writeRequestLine(head, request);
    Vorn::Net::Http::Writer::writeRequestHeaders(head, request.headers());
    const auto body = request.body();
    const bool inlineBody = !request.hasBody() || ((body->capabilities() & Vorn::IO::StreamCapability::Position) &&
                                                   body->getLength() - body->getPosition() <= kInlineBodyLimit);
    if (inlineBody && request.hasBody()) {
        body->copy(head);
    }
    const std::string text = head;
    m_output->write(text.data(), text.size());
    if (!inlineBody) {
        body->copy(*m_output);
    }
}

Response Client::readResponse(const Request& request)
{
    Response response;
    // No preset Content-Length: a response framed by the end of the connection reads to that end.
    readHead(response, request);
    // Interim answers (100 Continue, 102, 103 Early Hints) come before the response and have no
    // body; taken for it, they would leave the real one on the connection for the next request.
    for (int interim = 0; response.statusCode() == 100 || response.statusCode() == 102 || response.statusCode() == 103;
         ++interim) {
        if (interim == kMaxInterimResponses) {
            close();
            throw MalformedResponseException("More interim responses than the client reads", describedRequest(request));
        }
        readHead(response, request);
    }
    if (response.statusCode() == 101) {
        close(); // no protocol switch was asked for: what follows is not HTTP
        throw MalformedResponseException("Switching protocols was not asked for", describedRequest(request));
    }
    const Headers& headers = response.headers();
    bool framed = headers.isSet(Headers::CONTENT_LENGTH) || headers.isSet(kTransferEncoding);
    if (Response::isBodyless(request.method(), response.statusCode())) {
        const std::string length = headers.get(Headers::CONTENT_LENGTH, kNone);
        response.setBody(std::make_shared<Vorn::IO::NullStream>());
        if (length.empty()) {
            response.headers().erase(Headers::CONTENT_LENGTH);
        } else {
            response.headers().set(Headers::CONTENT_LENGTH, length);
        }
        framed = true;
    }
    if (!Response::isBodyless(request.method(), response.statusCode())) {
        limitBody(request, response);
    }
    m_input->setDeadline(std::nullopt);
    // A body that ends with the connection leaves nothing to reuse.
    m_keepAlive = response.keepAlive() && framed;
    m_lastBody = response.body();
    return response;
}

void Client::limitBody(const Request& request, Response& response)
{
    // A length that frames the body was checked by the reader (at most 18 digits); beside chunked
    // framing it says nothing.
    const std::string& length = response.headers().get(Headers::CONTENT_LENGTH, kNone);
    const int64_t announced =
        !response.headers().isSet(kTransferEncoding) && !length.empty() ? std::stoll(length) : int64_t{-1};
    // Gathered whole, the body arrives within bodyTimeout of the start; read as a stream, only each
    // receive is bounded (a large download may take its time while it moves).
    std::function<void(bool)> gathering;
    if (m_options.bodyTimeout > 0) {
        gathering = [input = m_input, timeout = m_options.bodyTimeout](bool starting) {
            input->setDeadline(starting ? deadlineAfter(timeout) : std::nullopt);
        };
    }
    response.setBody(std::make_shared<ResponseBodyStream>(response.body(), m_options.maxBodySize, announced,
                                                          describedRequest(request), std::move(gathering)));
}

void Client::readHead(Response& response, const Request& request)
{
    response.headers().clear();
    try {
        response.fromStream(m_input);
    } catch (const Vorn::Net::Socket::SocketException&) {
        throw;
    } catch (const std::exception& e) {
        // The reader words its findings as the status a server would answer; here no server did.
        throw MalformedResponseException(e.what(), describedRequest(request));
    }
}

void Client::handleRedirect(Request& request, const Response& response, bool& targetAuth)
{
    if (!m_options.followRedirects) {
        throw StatusCodeException(request, response);
    }
    const std::string& location = response.headers().get(kLocation, kNone);
    // Messages name the Location without the password of a user information.
    const std::string shownLocation = Vorn::Url::withoutPasswords(location);
    // A relative reference is resolved against the current target.
    std::string absolute;
    if (hasScheme(location)) {
        absolute = location;
    } else if (location.rfind("//", 0) == 0) {
        absolute = (m_secure ? "https:" : "http:") + location;
    } else if (!location.empty() && location[0] == '/') {
        absolute = origin() + location;
    } else if (!location.empty()) {
        const std::string current = originForm(request.requestUri());
        const std::string path = current.substr(0, current.find_first_of("?#"));
        absolute = origin() + (location[0] == '?' ? path : path.substr(0, path.rfind('/') + 1)) + location;
    }
    Vorn::Url url;
    try {
        url = Vorn::Url(absolute);
        if (url.host().empty() || (url.scheme() != "http" && url.scheme() != "https")) {
            throw Vorn::GenericException("An absolute http or https URL is required");
        }
    } catch (const std::exception& e) {
        throw Exception(
            Vorn::format("Invalid response. The location header value is an invalid URL. | url=%s | error=%s",
                         shownLocation.c_str(), e.what()));
    }
    const bool secure = url.scheme() == "https";
    if (m_secure && !secure) {
        throw Exception(Vorn::format("Redirect from https to http refused | url=%s", shownLocation.c_str()));
    }
    if (!Vorn::Net::Http::EqualToAsciiCaseInsensitive{}(url.host(), m_host) || url.port() != m_port ||
        secure != m_secure) {
        if (m_options.sameOriginRedirectsOnly) {
            throw Exception(Vorn::format("Redirect to another origin refused | url=%s", shownLocation.c_str()));
        }
        m_host = url.host();
        m_port = url.port();
        m_secure = secure;
        m_keepAlive = false;
        for (const std::string* name : {&Authentication::IAuthProvider::AUTHORIZATION_HEADER_NAME,
                                        &Authentication::IAuthProvider::PROXY_AUTHORIZATION_HEADER_NAME, &kCookie}) {
            request.headers().erase(*name);
        }
        for (const std::string& name : m_options.credentialHeaders) {
            request.headers().erase(name);
        }
        targetAuth = false;
        // A form posted here does not go on to another origin: 301 and 302 send it there as a GET
        // without body, as browsers and curl do (RFC 9110 allows it). 307 and 308 keep method and
        // body, as their meaning demands; a caller whose bodies must stay on their origin sets
        // sameOriginRedirectsOnly.
        const int status = response.statusCode();
        if ((status == 301 || status == 302) && request.method() == "POST") {
            request.setMethod("GET");
            request.clearBody();
        }
    }
    request.setRequestUri(originForm(absolute));
    request.headers().set(kHost, hostHeader());
    rewindBody(request);
}

void Client::handleUnauthorizedCode(Request& request, const Response& response, bool retried,
                                    const std::shared_ptr<Authentication::IAuthProvider>& provider)
{
    if (!provider || retried) {
        throw UnauthorizedException(request, response);
    }
    provider->handleUnauthorizedCode(request, Response(response));
    rewindBody(request);
}

Response Client::shorthand(const std::string& method, const std::string& path, const std::string& body,
                           const Headers& headers)
{
    Request request;
    request.setMethod(method);
    request.setRequestUri(m_options.basePath + path);
    if (method == "GET" || method == "DELETE") {
        request.setHeaders(headers);
        request.headers().set(kHost, hostHeader());
        if (method == "GET") {
            request.setBody(std::make_shared<Vorn::IO::StringStream>(body, true));
        }
    } else {
        request.headers().setContentType(m_options.contentType);
        request.headers().set(kHost, hostHeader());
        request.setHeaders(headers);
        request.setBody(std::make_shared<Vorn::IO::StringStream>(body, true));
    }
    return this->request(request);
}

Response Client::get(const std::string& path, const Headers& headers, const std::string& body)
{
    return shorthand("GET", path, body, headers);
}

Response Client::post(const std::string& path, const std::string& body, const Headers& headers)
{
    return shorthand("POST", path, body, headers);
}

Response Client::put(const std::string& path, const std::string& body, const Headers& headers)
{
    return shorthand("PUT", path, body, headers);
}

Response Client::patch(const std::string& path, const std::string& body, const Headers& headers)
{
    return shorthand("PATCH", path, body, headers);
}

Response Client::del(const std::string& path, const Headers& headers)
{
    return shorthand("DELETE", path, {}, headers);
}

} // namespace Vorn::Net::HttpClient
