#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/ws/Client.h>

#include <algorithm>
#include <cstddef>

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
    m_urlHolds.clear();
    m_state = Stopped;
}

size_t Manager::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_clients.size();
}

size_t Manager::queuedBytes(const Vorn::Url& url) const
{
    std::shared_ptr<IClient> client;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_clients.find(keyOf(url));
        if (found == m_clients.end()) {
            return 0;
        }
        client = found->second.second.client;
    }
    return client->queuedBytes();
}

size_t Manager::placesHeldBy(const Vorn::Url& url, Vorn::Platform::Caller caller) const
{
    std::shared_ptr<Vorn::Platform::Budget> uses;
    {
        std::lock_guard lock(m_mutex);
        const auto held = m_urlHolds.find(keyOf(url));
        if (held == m_urlHolds.end() || !held->second.uses) {
            return 0;
        }
        uses = held->second.uses;
    }
    return uses->heldBy(caller);
}

namespace {

/// A hello without a client id takes the URL's hello back. The protocol has no word for it: a
/// broker forgets a client when the connection its hello came on ends, so the connection ends (for
/// good once nothing else uses it, else to be made anew without the hello). Otherwise a URL that
/// only said hello would be kept for good, and the broker would go on handing the client commands.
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

/// Whether the last word of `queue` on the hello is a take-back: a hello before it is not sent.
bool helloTakenBackLater(const std::deque<std::shared_ptr<Request>>& queue)
{
    return !helloAfter(queue, true);
}

/// The subscriber whose callback is `callback`, or the end.
template <class Subscribers> auto subscriberOf(Subscribers& subscribers, const Callback& callback)
{
    return std::find_if(subscribers.begin(), subscribers.end(),
                        [&](const auto& subscriber) { return subscriber.callback == callback; });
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
    const std::string key = keyOf(url);
    ClientRecord* record = find(url);
    const bool undoes = request->type == Request::Unsubscribe || takesHelloBack(*request);
    if (record == nullptr) {
        // Nothing is subscribed there: an unsubscribe or a hello taken back has nothing to undo
        // and opens nothing.
        if (undoes) {
            return Added::Dropped;
        }
        Vorn::Platform::Budget::Share place = m_urls->take(where);
        std::shared_ptr<Vorn::Platform::Budget> uses = boundOf(key);
        request->place = uses->take(where);
        record = &createClient(url);
        m_urlHolds.insert_or_assign(key, UrlHold{std::move(place), std::move(uses)});
    } else {
        UrlHold& hold = m_urlHolds[key];
        if (!hold.uses) {
            hold.uses = boundOf(key);
        }
        try {
            request->place = hold.uses->take(where);
        } catch (const Vorn::Platform::InvalidOperationException&) {
            // Beyond the caller's part, what undoes something is still taken, holding no place.
            if (!undoes) {
                throw;
            }
            if (!mayUndo(*record, key, *request)) {
                return Added::Dropped;
            }
        }
    }
    if (record->stopping) {
        auto& pending = m_pending[key];
        pending.first = url;
        pending.second.push_back(std::move(request));
        return Added::Queued;
    }
    record->queue.push_back(std::move(request));
    record->lastActivity = m_time->steadyTime();
    if (record->state == 1) {
        sendNext(*record);
    }
    if (undoes) {
        stopWhenUnused(*record);
    }
    return Added::Queued;
}

std::shared_ptr<Vorn::Platform::Budget> Manager::boundOf(const std::string& key) const
{
    const auto held = m_urlHolds.find(key);
    if (held != m_urlHolds.end() && held->second.uses) {
        return held->second.uses;
    }
    return Vorn::Platform::Budget::create(
        {"subscriptions and waiting requests for one broker URL", "", "held", m_options.maxSubscriptionsPerUrl, 0});
}

bool Manager::mayUndo(const ClientRecord& record, const std::string& key, const Request& request) const
{
    if (takesHelloBack(request)) {
        // Only while a hello holds the URL: a second take-back would undo nothing more.
        return helloAfter(record.queue, record.hello.has_value());
    }
    // Subscriptions (confirmed or waiting) an unsubscribe may undo, and unsubscribes waiting.
    size_t undoable = 0;
    size_t undoing = 0;
    const auto count = [&](const std::deque<std::shared_ptr<Request>>& waiting) {
        for (const auto& queued : waiting) {
            undoable += queued->type == Request::Subscribe ? 1 : 0;
            undoing += queued->type == Request::Unsubscribe ? 1 : 0;
        }
    };
    for (const auto& [subscription, subscribers] : record.callbacks) {
        undoable += subscribers.size();
    }
    count(record.queue);
    if (const auto pending = m_pending.find(key); pending != m_pending.end()) {
        count(pending->second.second);
    }
    return undoing < undoable;
}

int64_t Manager::usesOf(const ClientRecord& record)
{
    int64_t uses = usesOfQueue(record.queue, record.hello.has_value());
    for (const auto& [subscription, subscribers] : record.callbacks) {
        uses += static_cast<int64_t>(subscribers.size());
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

bool Manager::isNeeded(Request& request, ClientRecord& record)
{
    switch (request.type) {
    case Request::Subscribe: {
        auto& subscribe = static_cast<SubscribeRequest&>(request);
        const auto confirmed = record.callbacks.find(subscribe.subscription);
        if (confirmed == record.callbacks.end()) {
            return true;
        }
        auto& subscribers = confirmed->second;
        if (subscriberOf(subscribers, subscribe.callback) == subscribers.end()) {
            subscribers.push_back({subscribe.callback, std::move(subscribe.place)});
        }
        return false;
    }
    case Request::Unsubscribe: {
        const auto& unsubscribe = static_cast<const UnsubscribeRequest&>(request);
        const auto confirmed = record.callbacks.find(unsubscribe.subscription);
        if (confirmed == record.callbacks.end()) {
            return false;
        }
        auto& subscribers = confirmed->second;
        if (subscribers.size() >= 2) {
            // The callback goes with the place its subscriber held.
            if (const auto found = subscriberOf(subscribers, unsubscribe.callback); found != subscribers.end()) {
                subscribers.erase(found);
            }
            return false;
        }
        return true;
    }
    case Request::Hello:
        // A hello the queue takes back later never reaches the broker: it would be the client's
        // meanwhile, and handed the commands waiting for it.
        if (helloTakenBackLater(record.queue)) {
            return false;
        }
        return !record.hello || !(*record.hello == static_cast<const HelloRequest&>(request).hello);
    }
    return true;
}

bool Manager::takeHelloBack(ClientRecord& record)
{
    // In order with the requests before it: a hello still on the wire was answered first.
    const bool confirmed = record.hello.has_value();
    record.hello.reset();
    record.queue.pop_front();
    if (!confirmed) {
        return false;
    }
    // The broker knows the client as long as this connection lasts. The next one, made at once,
    // subscribes again with the last message ids and goes on with the requests behind; when nothing
    // else uses the URL, it is not made (stopWhenUnused, once this one has ended).
    record.client->restart();
    record.state = 2;
    return true;
}

void Manager::sendNext(ClientRecord& record)
{
    if (record.stopping) {
        record.client->close();
        record.state = 2;
        return;
    }
    while (!record.queue.empty()) {
        if (takesHelloBack(*record.queue.front())) {
            if (takeHelloBack(record)) {
                return;
            }
            continue;
        }
        if (isNeeded(*record.queue.front(), record)) {
            break;
        }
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
        // The broker's text, cut as every echo of a peer's text is.
        m_log->warning(Vorn::format("An error occurred on the server while processing the request. Discarding request. "
                                    "| error=%s",
                                    Vorn::Platform::echoedText(frame.errorMessage()).c_str()),
                       Vorn::Log::hidePrivateStringInJson(head->toJson()), Vorn::Log::DataType(3));
    } else if (frame.opcode == 3) {
        const bool debug = m_log->levelEnabled(Vorn::Log::Level::Debug);
        if (head->type == Request::Subscribe) {
            auto& subscribe = static_cast<SubscribeRequest&>(*head);
            // Read before anything changes: a reply without an id fails the connection, and the
            // subscribe is sent again on the next one.
            const int64_t subscriptionId = frame.subscriptionId();
            record->callbacks[subscribe.subscription].push_back({subscribe.callback, std::move(subscribe.place)});
            record->subscriptionIds[subscribe.subscription] = subscriptionId;
            // A resubscription keeps the last message id it was sent with until a message comes:
            // a connection that ends before one does (an empty replay, or one cut short) would
            // otherwise resubscribe without it, and the broker replays nothing of what it kept.
            if (subscribe.lastMessageId) {
                record->lastMessageIds.try_emplace(subscribe.subscription, *subscribe.lastMessageId);
            }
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

void Manager::onMessage(const Vorn::Url& url, const Frame& frame)
{
    const MessageData message = MessageData::read(frame);
    const int64_t id = message.id;
    const int64_t subscriptionId = message.subscriptionId;
    const std::string& topic = message.topic;
    const std::string& params = message.params;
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
                for (const Subscriber& subscriber : record->callbacks[subscription]) {
                    callbacks.push_back(subscriber.callback);
                }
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

Frame Manager::onCommand(const Vorn::Url& url, const Frame& command)
{
    // The broker's texts, cut to a length a log line takes.
    constexpr size_t kShown = 64;
    const Vorn::Variant* type = command.data.isMap() ? command.data.find("type") : nullptr;
    const std::string typeName = type != nullptr && type->isString() ? static_cast<std::string>(*type) : "";
    if (const auto line = m_commandLogLimit.admit(Vorn::format(
            "Command refused: this client executes no commands. | url=%s | type=%s | requestId=%s",
            url.toString().c_str(), typeName.substr(0, kShown).c_str(), command.requestId.substr(0, kShown).c_str()))) {
        m_log->warning(*line);
    }
    Frame refusal;
    refusal.opcode = 2;
    // Cut as every echo of a peer's text is: the broker's own ids are short, and a long one
    // answered whole would cost the client the size of every command again.
    refusal.requestId = Vorn::Platform::echoedText(command.requestId);
    refusal.data = Vorn::Json::parse(R"({"error":"This client executes no commands"})");
    return refusal;
}

void Manager::onClientDisconnected(const Vorn::Url& url)
{
    std::lock_guard lock(m_mutex);
    ClientRecord* record = find(url);
    if (record == nullptr) {
        return;
    }
    std::deque<std::shared_ptr<Request>> queue;
    for (auto& [subscription, subscribers] : record->callbacks) {
        const auto last = record->lastMessageIds.find(subscription);
        for (Subscriber& subscriber : subscribers) {
            auto again = std::make_shared<SubscribeRequest>(
                subscriber.callback, subscription,
                last == record->lastMessageIds.end() ? std::optional<int64_t>() : std::optional<int64_t>(last->second));
            // The callback's place goes with it.
            again->place = std::move(subscriber.place);
            queue.push_back(std::move(again));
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
        m_urlHolds.erase(key);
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
