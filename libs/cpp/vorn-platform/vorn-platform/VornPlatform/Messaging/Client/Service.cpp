#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/VariantIterator.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Service.h>

namespace VornPlatform::Messaging::Client {

namespace {

Subscription subscriptionOf(const Vorn::Variant& params)
{
    Subscription subscription;
    subscription.topic = static_cast<std::string>(params["topic"]);
    subscription.filters = parseFilter(params["filter"]);
    return subscription;
}

Callback callbackOf(const Vorn::Variant& params)
{
    const Vorn::Variant& callback = params["callback"];
    return Callback{static_cast<std::string>(callback["service"]), static_cast<std::string>(callback["operation"])};
}

} // namespace

Service::Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::Manager> tasks, bool verifyPeer)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_verifyPeer(verifyPeer)
{
    setReference(serviceReference);
    on("subscribe", [this](const Vorn::Variant& params) {
        Subscription subscription = subscriptionOf(params);
        Callback callback = callbackOf(params);
        const Vorn::Url url(static_cast<std::string>(params["url"]));
        manager()->addRequest(url, std::make_shared<SubscribeRequest>(std::move(callback), std::move(subscription)));
    });
    on("unsubscribe", [this](const Vorn::Variant& params) {
        Subscription subscription = subscriptionOf(params);
        Callback callback = callbackOf(params);
        const Vorn::Url url(static_cast<std::string>(params["url"]));
        manager()->addRequest(url, std::make_shared<UnsubscribeRequest>(std::move(callback), std::move(subscription)));
    });
    on("hello", [this](const Vorn::Variant& params) {
        HelloData hello;
        hello.clientId = static_cast<std::string>(params["clientId"]);
        hello.clientVersion = static_cast<std::string>(params["clientVersion"]);
        hello.clientName = static_cast<std::string>(params["clientName"]);
        hello.supportedCommands = params["supportedCommands"].toVector<std::string>();
        hello.additionalInfo = params["additionalInfo"];
        const Vorn::Url url(static_cast<std::string>(params["url"]));
        manager()->addRequest(url, std::make_shared<HelloRequest>(std::move(hello)));
    });
    on("testCallback", [this](const Vorn::Variant& params) {
        if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
            m_log->debug("Messaging client - executing test callback.",
                         Vorn::Log::hidePrivateStringInJson(params.toJson()), Vorn::Log::DataType(3));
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
