#pragma once

#include <functional>
#include <string>
#include <Vorn/Net/HttpServer/IHandler.h>
#include <Vorn/Variant.h>

namespace Vorn::Net::HttpServer {

/// Admits requests with HTTP Basic credentials the callback accepts (the next handlers find the
/// variables "user" and "userId"; the password is not kept), and bearer tokens the validator
/// accepts (variable "userId"); everything else gets 401 with a Basic challenge. The identity
/// variables are cleared at the start of every request, so none survives from an earlier one on
/// the same connection. Shared by all connections: the callbacks must allow concurrent calls.
class VORN_API HandlerAuth : public IHandler {
public:
    /// The identity of the credentials, or null to refuse.
    using Callback = std::function<Vorn::Variant(const std::string& user, const std::string& password)>;
    /// The identity of a bearer token, or null to refuse.
    using BearerValidator = std::function<Vorn::Variant(const std::string& token)>;

    /// Without a validator every bearer token is refused.
    HandlerAuth(Callback callback, std::string realm, BearerValidator bearerValidator = {});
    ~HandlerAuth() override;

    void handle(Context& ctx) override;

private:
    void refuse(Context& ctx) const;

    Callback m_callback;
    std::string m_realm;
    BearerValidator m_bearerValidator;
};

} // namespace Vorn::Net::HttpServer
