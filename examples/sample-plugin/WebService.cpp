#include "WebService.h"

#include <Vorn/App.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Format.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Net/HttpRouter/Route.h>
#include <Vorn/Net/HttpRouter/Router.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/Proxy/Http/Context.h>
#include <Vorn/ServiceLocator.h>

#include <cstdio>
#include <functional>
#include <optional>

namespace Sample {

namespace {

using Vorn::Net::HttpServer::Context;

// The plug-in runs inside the host: its settings are the [sample] section of the host's
// configuration, read as the host reads its own. A port outside 0..65535 ("70000x", "65536 ")
// throws, naming the file, line, section and key, where a plain read would bind another port; a
// value that is no plain number is warned about the same way and read as the host reads it.
std::optional<int> configuredPort(const std::function<void(const std::string&)>& warn)
{
    Vorn::App* app = Vorn::App::m_singleton;
    if (app != nullptr && app->serviceLocator() != nullptr && app->serviceLocator()->has<Vorn::Config::Config>()) {
        const auto section = app->serviceLocator()->get<Vorn::Config::Config>()->find("sample");
        if (section) {
            if (const auto port =
                    Vorn::Config::checkedSetting(*section, "httpPort", Vorn::Config::ValueType::Port, warn)) {
                return port->value<int>();
            }
        }
    }
    return std::nullopt;
}

void answer(Context& ctx, int status, const std::string& text)
{
    ctx.response().setStatusCode(status, true);
    ctx.response().headers().setContentType("text/plain; charset=utf-8");
    ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(text, true));
    ctx.sendResponse();
}

} // namespace

WebService::WebService() : m_router(std::make_shared<Vorn::Net::HttpRouter::Router>())
{
    setReference("SampleWeb");
    // Its settings come from the configuration, not from the data store.
    enableServiceSettings(false);
    auto hello = std::make_shared<Vorn::Net::HttpServer::HandlerLambda<std::function<void(Context&)>>>(
        [](Context& ctx) { answer(ctx, 200, "Hello, " + static_cast<std::string>(ctx.parameters()["name"]) + "!\n"); });
    m_router->add(
        std::make_shared<Vorn::Net::HttpRouter::Route>(Vorn::Net::HttpRouter::Route{"GET", "/hello/{name}", hello}));
    on("handle", [this](const Vorn::Variant& request) {
        Vorn::Platform::Proxy::Http::Context ctx(request);
        m_router->handle(ctx);
        if (!ctx.responseSent()) {
            answer(ctx, 404, "Not found. Try /hello/<name>.\n");
        }
    });
}

void WebService::onStartService()
{
    // The plug-in's log when its locator offers one, else the console.
    auto& locator = plugin().serviceLocator();
    const auto report = [&locator](bool failed, const std::string& message) {
        if (!locator.has<Vorn::Log::ILog>()) {
            std::printf("%s\n", message.c_str());
            std::fflush(stdout);
        } else if (failed) {
            locator.get<Vorn::Log::ILog>()->error(message);
        } else {
            locator.get<Vorn::Log::ILog>()->info(message);
        }
    };
    // Without a configured port the host picks a free one. A setting the host would refuse fails
    // the start, and with it the boot, as the host's own settings do.
    const std::optional<int> configured = configuredPort([&](const std::string& warning) {
        if (locator.has<Vorn::Log::ILog>()) {
            locator.get<Vorn::Log::ILog>()->warning(warning);
        } else {
            report(false, warning);
        }
    });
    const std::string params = Vorn::format(
        R"({"tcpServer":{"name":"Sample web","port":%s,"localhostOnly":true},"handler":{"service":"SampleWeb","operation":"handle"}})",
        configured ? std::to_string(*configured).c_str() : "null");
    std::string message;
    bool failed = false;
    try {
        const Vorn::Variant reply = plugin().serviceCaller().call("HttpServerManager", "startServer", params);
        m_port = static_cast<int>(reply["port"]);
        message = Vorn::format("Sample: HTTP server listening | url=http://127.0.0.1:%d/hello/world", m_port);
    } catch (const std::exception& e) {
        // A port in use costs the sample its web page, not the host its boot.
        failed = true;
        message = Vorn::format("Sample: HTTP server not started | error=%s", e.what());
    }
    report(failed, message);
}

void WebService::onStopService()
{
    if (m_port == 0) {
        return;
    }
    try {
        plugin().serviceCaller().call("HttpServerManager", "stopServer",
                                      Vorn::Json::Object().add("port", m_port).toJson());
    } catch (const std::exception&) {
        // The host closes its servers at its own stop as well.
    }
    m_port = 0;
}

} // namespace Sample
