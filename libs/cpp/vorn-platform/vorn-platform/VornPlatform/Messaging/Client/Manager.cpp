#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/ws/Client.h>

#include <algorithm>

namespace VornPlatform::Messaging::Client {

namespace {

std::string keyOf(const Vorn::Url& url)
{
    return url.toString();
}

} // namespace

Manager::Manager(const Options& options, std::shared_ptr<Vorn::Log::ILog> log,
                 std::shared_ptr<Vorn::Tasks::IManager> tasks, Vorn::Platform::IServiceCaller& caller,
                 std::shared_ptr<Vorn::TimeSource> time)
    : m_options(options), m_log(std::move(log)), m_tasks(std::move(tasks)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_tls(std::make_unique<Vorn::Net::Socket::TlsContext>(options.tlsOptions)), m_caller(caller),
      m_urls(Vorn::Platform::Budget::create({"broker connections are open",
                                             "a new broker URL is refused until one is no longer used", "connections",
                                             options.maxConnections, 0}))
{
}

Manager::~Manager()
{
    try {
        stop();
    } catch (...) {
    }
}

void Manager::start()
{
    std::lock_guard lock(m_mutex);
    if (m_state != Stopped) {
        return;
    }
    m_state = Running;
    auto task = std::make_shared<Vorn::Tasks::Task>(
        "Messaging client upkeeper",
        [this](Vorn::Tasks::RunContext&) {
            upkeep();
            return true;
        },
        nullptr);
    Vorn::Tasks::TaskOptions taskOptions;
    taskOptions.logContext = "Messaging | upkeeper";
    taskOptions.setRepeatAfter(m_options.upkeepPeriod, std::chrono::milliseconds(0));
    task->setOptions(taskOptions);
    m_upkeeperId = m_tasks->addTask(task, m_options.taskQueue).id;
}

void Manager::stop()
{
    int upkeeper = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Running) {
            return;
        }
        m_state = Stopping;
        upkeeper = m_upkeeperId;
    }
    m_tasks->cancelTask(upkeeper);
    std::unique_lock lock(m_mutex);
    for (auto& [key, entry] : m_clients) {
        ClientRecord& record = entry.second;
        // A request the broker has not answered (or a handshake not finished) is not waited for:
        // its answer changes nothing now, and a broker that stays silent would hold the stop for
        // the whole reply timeout.
        const bool waitingForBroker = record.state != 1;
        stopClient(record);
        if (waitingForBroker) {
            record.client->abort();
        }
    }
    const auto allEnded = [this] { return m_clients.empty(); };
    if (!m_time->waitUntil(lock, m_allStopped, m_time->steadyTime() + m_options.stopCloseGrace, allEnded)) {
        for (auto& [key, entry] : m_clients) {
            entry.second.client->abort();
        }
        m_allStopped.wait(lock, allEnded);
    }
    m_pending.clear();
    m_urlShares.clear();
    m_state = Stopped;
}

size_t Manager::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_clients.size();
}

namespace {

/// A hello without a client id takes the URL's hello back: nothing is sent, and the connection ends
/// once nothing else uses it. Otherwise a URL that only said hello would be kept for good.
bool takesHelloBack(const Request& request)
{
    return request.type == Request::Hello && static_cast<const HelloRequest&>(request).hello.clientId.empty();
}

/// Whether a hello holds a URL once `queue` is through, `hello` telling whether one holds it now.
bool helloAfter(const std::deque<std::shared_ptr<Request>>& queue, bool hello)
{
    for (const auto& request : queue) {
        if (request->type == Request::Hello) {
            hello = !takesHelloBack(*request);
        }
    }
    return hello;
}

/// What `queue` adds to a URL's uses, `hello` telling whether a hello holds it before them: each
/// subscribe one, each unsubscribe minus one, and a hello one while the last word on it is not a
/// take-back.
int64_t usesOfQueue(const std::deque<std::shared_ptr<Request>>& queue, bool hello)
{
    int64_t uses = helloAfter(queue, hello) ? 1 : 0;
    for (const auto& request : queue) {
        if (request->type != Request::Hello) {
            uses += request->type == Request::Unsubscribe ? -1 : 1;
        }
    }
    return uses;
}

} // namespace

Manager::ClientRecord* Manager::find(const Vorn::Url& url)
{
    const auto found = m_clients.find(keyOf(url));
    return found == m_clients.end() ? nullptr : &found->second.second;
}

Manager::Added Manager::addRequest(const Vorn::Url& url, std::shared_ptr<Request> request,
                                   const Vorn::Platform::Operation& where)
{
    std::lock_guard lock(m_mutex);
    if (m_state != Running) {
        return Added::Dropped;
    }
    ClientRecord* record = find(url);
    bool dropped = false;
    if (!withinSubscriptions(record, keyOf(url), *request, dropped)) {
        return dropped ? Added::Dropped : Added::OverSubscriptions;
    }
    if (record == nullptr) {
        // Nothing is subscribed there: an unsubscribe or a hello taken back has nothing to undo
        // and opens nothing.
        if (request->type == Request::Unsubscribe || takesHelloBack(*request)) {
            return Added::Dropped;
        }
        Vorn::Platform::Budget::Share share = m_urls->take(where);
        record = &createClient(url);
        m_urlShares.insert_or_assign(keyOf(url), std::move(share));
    }
    const bool unsubscribe = request->type == Request::Unsubscribe || takesHelloBack(*request);
    if (record->stopping) {
        auto& pending = m_pending[keyOf(url)];
        pending.first = url;
        pending.second.push_back(std::move(request));
        return Added::Queued;
    }
    record->queue.push_back(std::move(request));
    record->lastActivity = m_time->steadyTime();
    if (record->state == 1) {
        sendNext(*record);
    }
    if (unsubscribe) {
        stopWhenUnused(*record);
    }
    return Added::Queued;
}

bool Manager::withinSubscriptions(const ClientRecord* record, const std::string& key, const Request& request,
                                  bool& dropped) const
{
    size_t held = 0;
    // Subscriptions (confirmed or waiting) an unsubscribe may undo, and unsubscribes waiting.
    size_t undoable = 0;
    size_t undoing = 0;
    const auto count = [&](const std::deque<std::shared_ptr<Request>>& waiting) {
        held += waiting.size();
        for (const auto& queued : waiting) {
            undoable += queued->type == Request::Subscribe ? 1 : 0;
            undoing += queued->type == Request::Unsubscribe ? 1 : 0;
        }
    };
    if (record != nullptr) {
        for (const auto& [subscription, callbacks] : record->callbacks) {
            held += callbacks.size();
            undoable += callbacks.size();
        }
        count(record->queue);
    }
    if (const auto pending = m_pending.find(key); pending != m_pending.end()) {
        count(pending->second.second);
    }
    if (held < m_options.maxSubscriptionsPerUrl) {
        return true;
    }
    if (takesHelloBack(request)) {
        // Beyond the bound a hello is taken back only while one holds the URL: a second one would
        // undo nothing more.
        dropped = record == nullptr || !helloAfter(record->queue, record->hello.has_value());
        return !dropped;
    }
    if (request.type == Request::Unsubscribe) {
        // Beyond the bound an unsubscribe is taken only while it may still undo a subscription.
        dropped = undoing >= undoable;
        return !dropped;
    }
    return false;
}

int64_t Manager::usesOf(const ClientRecord& record)
{
    int64_t uses = usesOfQueue(record.queue, record.hello.has_value());
    for (const auto& [subscription, callbacks] : record.callbacks) {
        uses += static_cast<int64_t>(callbacks.size());
    }
    return uses;
}

void Manager::stopWhenUnused(ClientRecord& record)
{
    // Below zero: more unsubscribes than subscriptions, the extra ones undo nothing. A request on
    // the wire is answered first (an unsubscribe reaches the broker), the next call decides then.
    if (!record.stopping && record.state != 2 && usesOf(record) <= 0) {
        stopClient(record);
    }
}

void Manager::startPending(const std::string& key)
{
    const auto pending = m_pending.find(key);
    if (pending == m_pending.end() || m_clients.find(key) != m_clients.end()) {
        return;
    }
    if (usesOfQueue(pending->second.second, false) <= 0) {
        // What waited undoes itself (subscribed and unsubscribed again): no connection for it.
        m_pending.erase(pending);
        return;
    }
    const Vorn::Url url = pending->second.first;
    createClient(url);
}

Manager::ClientRecord& Manager::createClient(const Vorn::Url& url)
{
    std::shared_ptr<IClient> client;
    if (url.scheme() == "ws") {
        client = std::make_shared<ws::UnsecureClient>(m_log, m_tasks, m_options.reconnect, url, this);
    } else {
        client = std::make_shared<ws::SecureClient>(m_log, m_tasks, m_options.reconnect, url, this, *m_tls);
    }
    auto& entry = m_clients[keyOf(url)];
    entry.first = url;
    entry.second = ClientRecord{};
    entry.second.client = client;
    const auto pending = m_pending.find(keyOf(url));
    if (pending != m_pending.end()) {
        for (auto& request : pending->second.second) {
            entry.second.queue.push_back(std::move(request));
        }
        m_pending.erase(pending);
    }
    client->run();
    return entry.second;
}

void Manager::onConnected(const Vorn::Url& url)
{
    std::lock_guard lock(m_mutex);
    if (ClientRecord* record = find(url)) {
        record->state = 1;
        sendNext(*record);
    }
}

bool Manager::isNeeded(const Request& request, ClientRecord& record)
{
    switch (request.type) {
    case Request::Subscribe: {
        const auto& subscribe = static_cast<const SubscribeRequest&>(request);
        const auto confirmed = record.callbacks.find(subscribe.subscription);
        if (confirmed == record.callbacks.end()) {
            return true;
        }
        auto& callbacks = confirmed->second;
        if (std::find(callbacks.begin(), callbacks.end(), subscribe.callback) == callbacks.end()) {
            callbacks.push_back(subscribe.callback);
        }
        return false;
    }
    case Request::Unsubscribe: {
        const auto& unsubscribe = static_cast<const UnsubscribeRequest&>(request);
        const auto confirmed = record.callbacks.find(unsubscribe.subscription);
        if (confirmed == record.callbacks.end()) {
            return false;
        }
        auto& callbacks = confirmed->second;
        if (callbacks.size() >= 2) {
            std::erase(callbacks, unsubscribe.callback);
            return false;
        }
        return true;
    }
    case Request::Hello:
        if (takesHelloBack(request)) {
            // In order with the requests before it: a hello still on the wire is answered first.
            record.hello.reset();
            return false;
        }
        return !record.hello || !(*record.hello == static_cast<const HelloRequest&>(request).hello);
    }
    return true;
}

void Manager::sendNext(ClientRecord& record)
{
    if (record.stopping) {
        record.client->close();
        record.state = 2;
        return;
    }
    while (!record.queue.empty() && !isNeeded(*record.queue.front(), record)) {
        record.queue.pop_front();
    }
    if (record.queue.empty()) {
        record.state = 1;
        return;
    }
    const Request& head = *record.queue.front();
    Frame frame;
    switch (head.type) {
    case Request::Subscribe:
        frame = static_cast<const SubscribeRequest&>(head).toFrame();
        break;
    case Request::Unsubscribe:
        frame = UnsubscribeRequest::toFrame(
            record.subscriptionIds.at(static_cast<const UnsubscribeRequest&>(head).subscription));
        break;
    case Request::Hello:
        frame = static_cast<const HelloRequest&>(head).toFrame();
        break;
    }
    record.client->send(frame);
    record.state = 2;
}

void Manager::onResponse(const Vorn::Url& url, const Frame& frame)
{
    std::lock_guard lock(m_mutex);
    ClientRecord* record = find(url);
    if (record == nullptr || record->queue.empty()) {
        return;
    }
    const std::shared_ptr<Request> head = record->queue.front();
    if (frame.opcode == 2) {
        m_log->warning(Vorn::format("An error occurred on the server while processing the request. Discarding request. "
                                    "| error=%s",
                                    frame.data.value("msg", "").c_str()),
                       Vorn::Log::hidePrivateStringInJson(head->toJson()), Vorn::Log::DataType(3));
    } else if (frame.opcode == 3) {
        const bool debug = m_log->levelEnabled(Vorn::Log::Level::Debug);
        if (head->type == Request::Subscribe) {
            const auto& subscribe = static_cast<const SubscribeRequest&>(*head);
            record->callbacks[subscribe.subscription].push_back(subscribe.callback);
            record->subscriptionIds[subscribe.subscription] = static_cast<int64_t>(frame.data);
            if (debug) {
                m_log->debug(Vorn::format("Client subscribed to a topic. | topic=%s | totalSubscriptions=%zu",
                                          subscribe.subscription.topic.c_str(), record->callbacks.size()));
            }
        } else if (head->type == Request::Unsubscribe) {
            const auto& unsubscribe = static_cast<const UnsubscribeRequest&>(*head);
            record->callbacks.erase(unsubscribe.subscription);
            record->subscriptionIds.erase(unsubscribe.subscription);
            record->lastMessageIds.erase(unsubscribe.subscription);
            if (debug) {
                m_log->debug(Vorn::format("Client unsubscribed from a topic. | topic=%s | totalSubscriptions=%zu",
                                          unsubscribe.subscription.topic.c_str(), record->callbacks.size()));
            }
        } else {
            record->hello = static_cast<const HelloRequest&>(*head).hello;
            if (debug) {
                m_log->debug(Vorn::format("Hello sent successfully to the server. | clientId=%s",
                                          record->hello->clientId.c_str()),
                             Vorn::Log::hidePrivateStringInJson(head->toJson()), Vorn::Log::DataType(3));
            }
        }
    }
    record->queue.pop_front();
    record->lastActivity = m_time->steadyTime();
    sendNext(*record);
    stopWhenUnused(*record);
}

void Manager::onMessage(const Vorn::Url& url, const Vorn::Variant& data)
{
    const auto id = static_cast<int64_t>(data["id"]);
    const auto subscriptionId = static_cast<int64_t>(data["subscriptionId"]);
    const std::string topic = static_cast<std::string>(data["topic"]);
    const std::string params = data["params"].toJson();
    std::vector<Callback> callbacks;
    {
        std::lock_guard lock(m_mutex);
        ClientRecord* record = find(url);
        if (record == nullptr) {
            return;
        }
        // Only the subscription the broker sent it for: two subscriptions on one topic each get
        // their own messages once.
        for (const auto& [subscription, confirmedId] : record->subscriptionIds) {
            if (confirmedId == subscriptionId && subscription.topic == topic) {
                callbacks = record->callbacks[subscription];
                record->lastMessageIds[subscription] = id;
                break;
            }
        }
        record->lastActivity = m_time->steadyTime();
    }
    for (const Callback& callback : callbacks) {
        try {
            callback.call.call(m_caller, params);
        } catch (const std::exception& error) {
            m_log->error(Vorn::format("Error occurred while performing message service callback. | topic=%s | error=%s",
                                      topic.c_str(), error.what()),
                         Vorn::Log::hidePrivateStringInJson(params), Vorn::Log::DataType(3));
        }
    }
}

void Manager::onClientDisconnected(const Vorn::Url& url)
{
    std::lock_guard lock(m_mutex);
    ClientRecord* record = find(url);
    if (record == nullptr) {
        return;
    }
    std::deque<std::shared_ptr<Request>> queue;
    for (const auto& [subscription, callbacks] : record->callbacks) {
        const auto last = record->lastMessageIds.find(subscription);
        for (const Callback& callback : callbacks) {
            queue.push_back(std::make_shared<SubscribeRequest>(callback, subscription,
                                                               last == record->lastMessageIds.end()
                                                                   ? std::optional<int64_t>()
                                                                   : std::optional<int64_t>(last->second)));
        }
    }
    if (record->hello) {
        queue.push_back(std::make_shared<HelloRequest>(*record->hello));
    }
    for (auto& request : record->queue) {
        queue.push_back(std::move(request));
    }
    record->callbacks.clear();
    record->subscriptionIds.clear();
    record->lastMessageIds.clear();
    record->hello.reset();
    record->queue = std::move(queue);
    // Not connected until the next handshake.
    record->state = 0;
    stopWhenUnused(*record);
}

void Manager::onClientStopped(const Vorn::Url& url)
{
    std::lock_guard lock(m_mutex);
    const std::string key = keyOf(url);
    m_clients.erase(key);
    // Requests that came while it stopped go to a new connection now, not at the next upkeep.
    if (m_state == Running) {
        startPending(key);
    }
    // The URL's place stays with requests that still wait for it.
    if (!m_clients.contains(key) && !m_pending.contains(key)) {
        m_urlShares.erase(key);
    }
    if (m_clients.empty()) {
        m_allStopped.notify_all();
    }
}

void Manager::stopClient(ClientRecord& record)
{
    if (record.stopping) {
        return;
    }
    record.stopping = true;
    record.client->requestStop();
    if (record.state == 1) {
        record.client->close();
        record.state = 2;
    }
}

void Manager::upkeep()
{
    std::lock_guard lock(m_mutex);
    if (m_state != Running) {
        return;
    }
    const auto now = m_time->steadyTime();
    for (auto& [key, entry] : m_clients) {
        ClientRecord& record = entry.second;
        if (now - record.lastActivity < m_options.orphanIdleTime) {
            continue;
        }
        if (!record.stopping && usesOf(record) <= 0) {
            m_log->info("Orphan client detected. Stopping it.");
            stopClient(record);
        }
    }
    std::vector<std::string> ready;
    for (const auto& [key, pending] : m_pending) {
        ready.push_back(key);
    }
    for (const std::string& key : ready) {
        startPending(key);
    }
}

} // namespace VornPlatform::Messaging::Client
