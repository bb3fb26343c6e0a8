#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Service.h>

namespace VornPlatform::Messaging::Client {

namespace {

using Vorn::Platform::Param;
using Vorn::Platform::ParamList;
using Vorn::Platform::Params;

const char* const filterExpected =
    R"(an array of conditions {"op":"=", "equals" or "iequals","value":...,"param":...})";

/// The filter is read by its own parser, which also walks an object's member values as conditions:
/// an array of them, or an object.
Param filterParam()
{
    return Param::value("filter")
        .describedAs(filterExpected)
        .atMostBytes(Service::maxJsonBytes)
        .checkedBy(filterExpected,
                   [](const Vorn::Variant& filter, std::string&) { return filter.isVector() || filter.isMap(); });
}

/// One condition's members, in the order the parser reads them: "op" and "param" are texts (true,
/// false and null too, as "1", "0" and the empty text), "value" any value but absent.
const ParamList& conditionParams()
{
    static const ParamList list = {Param::array(
        "filter",
        Param::object("", {Param::text("op").takingScalars().oneOf({"=", "equals", "iequals"}),
                           Param::value("value").nullAs(Vorn::Variant()), Param::text("param").takingScalars()}))};
    return list;
}

/// The filter's conditions, each checked before the parser takes them, so that a mistake names the
/// condition and member.
Filter filterOf(const Params& params, const char* operation)
{
    const Vorn::Variant& filter = params.value("filter");
    Vorn::Variant conditions = Vorn::Variant::makeVector();
    if (filter.isVector()) {
        conditions = filter;
    } else {
        for (const Vorn::Variant::Member& member : filter.mapContent("VornPlatform::Messaging::Client::Service"))
            conditions.push_back(member.second);
    }
    Vorn::Variant wrapped = Vorn::Variant::makeMap();
    wrapped.setAt("filter", conditions);
    Params::read(conditionParams(), wrapped, {Service::serviceReference, operation, ""});
    return parseFilter(conditions);
}

Subscription subscriptionOf(const Params& params, const char* operation)
{
    Subscription subscription;
    subscription.topic = params.text("topic");
    subscription.filters = filterOf(params, operation);
    return subscription;
}

Callback callbackOf(const Params& params)
{
    const Params callback = params.object("callback");
    // Kept for the caller subscribing: the messages call it as that caller.
    return Callback{callback.text("service"), callback.text("operation"), Vorn::Platform::Caller::current()};
}

/// The broker's URL, as read and checked by urlParam.
Vorn::Url urlOf(const Params& params)
{
    return Vorn::Url(params.text("url"));
}

/// Whether the text is a broker's URL; one that cannot be read is the caller's mistake. Its error
/// shows the URL with any password masked.
bool isBrokerUrl(const Vorn::Variant& read, std::string& error)
{
    const std::string text(read.string());
    try {
        Vorn::Url url(text);
        // Any other scheme would be taken for a TLS broker and tried for good: the caller's mistake.
        if ((url.scheme() == "ws" || url.scheme() == "wss") && !url.host().empty()) {
            return true;
        }
        error = std::string(url.host().empty() ? "the URL names no host" : "the scheme is not ws or wss") +
                " | url=" + Vorn::Url::withoutPasswords(text);
    } catch (const std::exception& invalid) {
        error = invalid.what();
    }
    return false;
}

/// Where a subscription's messages go: the service and operation called with each.
Param callbackParam()
{
    return Param::object("callback", {Param::text("service").takingScalars().atMostBytes(Service::maxNameBytes),
                                      Param::text("operation").takingScalars().atMostBytes(Service::maxNameBytes)});
}

/// The broker's URL, kept as the key of its connection.
Param urlParam()
{
    return Param::text("url")
        .takingScalars()
        .atMostBytes(Service::maxUrlBytes)
        .checkedBy("a URL (ws://host:port/path or wss://host:port/path)", isBrokerUrl);
}

} // namespace

Service::Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::Manager> tasks, bool verifyPeer,
                 size_t maxConnections)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_verifyPeer(verifyPeer), m_maxConnections(maxConnections)
{
    setReference(serviceReference);
    const ParamList subscription = {Param::text("topic").takingScalars().atMostBytes(maxTopicBytes), filterParam(),
                                    callbackParam(), urlParam()};
    on("subscribe", subscription, [this](const Params& params) {
        Subscription subscription = subscriptionOf(params, "subscribe");
        Callback callback = callbackOf(params);
        const Vorn::Url url = urlOf(params);
        queue(url, std::make_shared<SubscribeRequest>(std::move(callback), std::move(subscription)), "subscribe");
    });
    on("unsubscribe", subscription, [this](const Params& params) {
        Subscription subscription = subscriptionOf(params, "unsubscribe");
        Callback callback = callbackOf(params);
        const Vorn::Url url = urlOf(params);
        queue(url, std::make_shared<UnsubscribeRequest>(std::move(callback), std::move(subscription)), "unsubscribe");
    });
    on("hello",
       {Param::text("clientId").takingScalars().atMostBytes(maxNameBytes),
        Param::text("clientVersion").takingScalars().atMostBytes(maxNameBytes),
        Param::text("clientName").takingScalars().atMostBytes(maxNameBytes),
        Param::array("supportedCommands", Param::text("").takingScalars().atMostBytes(maxNameBytes))
            .atMostBytes(maxListBytes),
        Param::value("additionalInfo").nullAs(Vorn::Variant()).atMostBytes(maxJsonBytes), urlParam()},
       [this](const Params& params) {
           HelloData hello;
           hello.clientId = params.text("clientId");
           hello.clientVersion = params.text("clientVersion");
           hello.clientName = params.text("clientName");
           for (const Params& command : params.array("supportedCommands"))
               hello.supportedCommands.emplace_back(command.self().string());
           hello.additionalInfo = params.value("additionalInfo");
           const Vorn::Url url = urlOf(params);
           queue(url, std::make_shared<HelloRequest>(std::move(hello)), "hello");
       });
    // A ready-made callback target: any params, a message's as they came.
    on("testCallback", {Param::value("").optional(Vorn::Variant())}, [this](const Params& params) {
        if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
            m_log->debug("Messaging client - executing test callback.",
                         Vorn::Log::hidePrivateStringInJson(params.value("").toJson()), Vorn::Log::DataType(3));
        }
    });
}

Service::~Service()
{
    try {
        onStopService();
    } catch (...) {
    }
}

void Service::queue(const Vorn::Url& url, std::shared_ptr<Request> request, const char* operation)
{
    manager()->addRequest(url, std::move(request), {serviceReference, operation, ""});
}

std::shared_ptr<Manager> Service::manager() const
{
    std::lock_guard lock(m_mutex);
    if (!m_manager) {
        throw Vorn::Platform::NotStartedException(reference());
    }
    return m_manager;
}

void Service::onStartService()
{
    // A restart keeps the queue of the first start, closed to the bus (which may not make a queue
    // of that name beforehand either).
    if (const auto existing = m_tasks->queue(connectionQueue, false)) {
        existing->setOpenToAll(false);
    } else {
        m_tasks->addQueue(connectionQueue, 10);
    }
    Manager::Options options;
    options.tlsOptions.verifyPeer = m_verifyPeer;
    options.maxConnections = m_maxConnections;
    if (!m_verifyPeer) {
        m_log->warning("Messaging client: broker certificates are not verified");
    }
    auto made = std::make_shared<Manager>(options, m_log, m_tasks, plugin().serviceCaller());
    made->start();
    std::lock_guard lock(m_mutex);
    m_manager = std::move(made);
}

void Service::onStopService()
{
    std::shared_ptr<Manager> stopping;
    {
        std::lock_guard lock(m_mutex);
        stopping = m_manager;
    }
    if (stopping) {
        stopping->stop();
    }
}

} // namespace VornPlatform::Messaging::Client
