/*
 * Authenticates each request from its Authorization header. Basic credentials are decoded and
 * split at the first colon for the callback, and a Bearer token goes to the validator. An accepted
 * identity is stored in the context's variables before the chain continues; otherwise the request
 * is answered with 401 and a Basic challenge.
 */
#include <Vorn/Encoding/Base64.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerAuth.h>

namespace Vorn::Net::HttpServer {

namespace {

const std::string kBasic = "Basic ";
const std::string kBearer = "Bearer ";

} // namespace

HandlerAuth::HandlerAuth(Callback callback, std::string realm, BearerValidator bearerValidator)
    : m_callback(std::move(callback)), m_realm(std::move(realm)), m_bearerValidator(std::move(bearerValidator))
{
}

HandlerAuth::~HandlerAuth() = default;

void HandlerAuth::handle(Context& ctx)
{
    // Cleared first because the variables outlive a request on the same connection, so a refused
    // request carries no identity left over from an earlier one.
    auto& variables = ctx.variables();
    variables.erase("user");
    variables.erase("pwd");
    variables.erase("userId");
    const std::string value = ctx.request().headers().get("Authorization", std::string());
    if (value.size() >= kBasic.size() && value.compare(0, kBasic.size(), kBasic) == 0) {
        std::string decoded;
        try {
            decoded = Vorn::Encoding::base64Decode(value.substr(kBasic.size()));
        } catch (const std::exception&) {
            refuse(ctx);
            return;
        }
        // The first colon splits, so "bob:a:b" gives user bob and password "a:b"; an empty user
        // (colon at 0) never reaches the callback and is refused.
        const size_t colon = decoded.find(':');
        if (colon != std::string::npos && colon > 0) {
            const std::string user = decoded.substr(0, colon);
            const Vorn::Variant identity = m_callback(user, decoded.substr(colon + 1));
            if (!identity.isNull()) {
                variables["user"] = Vorn::Variant(user);
                variables["userId"] = identity;
                ctx.next();
                return;
            }
        }
    } else if (value.size() > kBearer.size() && value.compare(0, kBearer.size(), kBearer) == 0 && m_bearerValidator) {
        const Vorn::Variant identity = m_bearerValidator(value.substr(kBearer.size()));
        if (!identity.isNull()) {
            variables["userId"] = identity;
            ctx.next();
            return;
        }
    }
    refuse(ctx);
}

void HandlerAuth::refuse(Context& ctx) const
{
    ctx.response().setStatusCode(401, true);
    ctx.response().headers().set("WWW-Authenticate",
                                 Vorn::format("Basic realm=\"%s\", charset=\"UTF-8\"", m_realm.c_str()));
    ctx.response().headers().setContentLength(0);
    ctx.sendResponse();
}

} // namespace Vorn::Net::HttpServer
