#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <Vorn/Net/Socket/TlsOptions.h>

namespace Vorn::Net::HttpClient {

namespace Authentication {
class IAuthProvider;
}

/// An HTTP proxy reached through a CONNECT tunnel. Its provider authenticates the CONNECT request
/// only: what travels inside the tunnel belongs to the target and never carries proxy credentials.
struct ProxySettings {
    bool enabled = false;
    std::string host;
    int32_t port = 0;
    std::shared_ptr<Authentication::IAuthProvider> auth;
};

/// Settings of a client. A plain value.
struct Options {
    /// Content-Type that post, put and patch set before the caller's headers are merged.
    std::string contentType = "application/json";
    /// Time-out of every socket operation of a new connection, in milliseconds; 0: none.
    int64_t timeout = 30000;
    /// The status line and headers of a response arrive whole within this many milliseconds of the
    /// request having gone out, however the bytes trickle in; 0: only `timeout` per receive.
    int64_t headTimeout = 60000;
    /// A response body gathered whole (toString(), bodyJson(), the OAuth2 token replies) arrives
    /// within this many milliseconds of the gathering's start; 0: only `timeout` per receive. A
    /// body read as a stream is bounded per receive only, by `timeout`, and by Client::cancel().
    int64_t bodyTimeout = 300000;
    /// Bytes a response body gathered whole may have; past them the gathering throws an Exception
    /// naming the limit (at once when Content-Length announces more). A body read as a stream has
    /// no such limit. 0: no limit.
    int64_t maxBodySize = 16 * 1024 * 1024;
    /// Put in front of the path of every shorthand method, without a separator.
    std::string basePath;
    Vorn::Net::Socket::TlsOptions tls;
    bool followRedirects = false;
    /// Passes one request may use; every followed redirect takes one.
    int32_t maxRedirects = 5;
    /// A redirect to another origin (scheme, host or port) is refused, not followed.
    bool sameOriginRedirectsOnly = false;
    /// Headers of the caller's requests that carry credentials, besides Authorization,
    /// Proxy-Authorization and Cookie: like those, dropped on a redirect to another origin.
    std::vector<std::string> credentialHeaders;
    /// Authenticates the target: applied to every request, consulted on 401.
    std::shared_ptr<Authentication::IAuthProvider> auth;
    ProxySettings proxy;
};

} // namespace Vorn::Net::HttpClient
