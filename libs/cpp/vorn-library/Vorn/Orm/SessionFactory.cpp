/*
 * Builds the ORM model, the shared object cache and a pool of sessions that share both. The
 * application adds its classes through model() and then calls configured() once, which seals the
 * model and builds the cache that createSession hands to each new session. The pool makes each
 * session through createSession with its own connection, and rolls back any transaction still open
 * when a session is given back.
 */
#include <Vorn/Db/Connection.h>
#include <Vorn/Exception.h>
#include <Vorn/ObjectPool.h>
#include <Vorn/Orm/Cache.h>
#include <Vorn/Orm/Model/Model.h>
#include <Vorn/Orm/Session.h>
#include <Vorn/Orm/SessionFactory.h>
#include <Vorn/Platform/detail/InvalidState.h>

namespace Vorn::Orm {

struct SessionFactory::Impl {
    // Declared first so they go last: the cache's subscription and the sessions need them.
    std::shared_ptr<Vorn::Events::IManager> events;
    std::shared_ptr<Vorn::Log::ILog> log;
    bool configured = false;
    Config config;
    std::shared_ptr<Model::Model> model;
    std::shared_ptr<Cache> cache;
    std::unique_ptr<ObjectPool<Session>> pool;
    ConnectionFactory connectionFactory;

    // Runs each time the pool makes a new session: it takes a new connection from
    // connectionFactory and opens the session on it before the pool hands the session out.
    std::unique_ptr<Session> createSession()
    {
        std::shared_ptr<Vorn::Db::Connection> connection = connectionFactory();
        auto session = std::make_unique<Session>(model.get(), cache);
        session->open(std::move(connection));
        return session;
    }
};

SessionFactory::SessionFactory(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Events::IManager> events,
                               ConnectionFactory connectionFactory, const Config& config,
                               std::shared_ptr<Vorn::TimeSource> time)
    : m_impl(std::make_unique<Impl>())
{
    // The lambdas capture the Impl pointer rather than this: moving the factory moves m_impl, so
    // the Impl's address stays fixed while this would change.
    Impl* impl = m_impl.get();
    impl->config = config;
    impl->model = std::make_shared<Model::Model>(config);
    impl->events = std::move(events);
    impl->log = std::move(log);
    impl->connectionFactory = std::move(connectionFactory);
    // A null time falls back to TimeSource::real().
    impl->pool =
        std::make_unique<ObjectPool<Session>>([impl] { return impl->createSession(); },
                                              [](Session& session) {
                                                  // A session must come back clean: the next caller would continue this
                                                  // transaction.
                                                  if (session.isTx())
                                                      session.rollback();
                                              },
                                              MaxUses, IdleTimeout, time ? std::move(time) : Vorn::TimeSource::real());
}

SessionFactory::~SessionFactory() = default;
SessionFactory::SessionFactory(SessionFactory&&) noexcept = default;
SessionFactory& SessionFactory::operator=(SessionFactory&&) noexcept = default;

Model::Model& SessionFactory::model()
{
    return *m_impl->model;
}

void SessionFactory::configured()
{
    // A second call throws, so the model is sealed and the cache is built only once.
    if (m_impl->configured)
        Vorn::Platform::detail::throwInvalidState(VORN_PLATFORM_WHERE);
    m_impl->model->setConfigured();
    // The cache is shared with the sessions, which may outlive the factory: it keeps the events
    // manager its subscription is attached to alive as long as it lives itself.
    std::shared_ptr<Vorn::Events::IManager> events = m_impl->events;
    m_impl->cache = std::shared_ptr<Cache>(new Cache(m_impl->model.get(), *events, m_impl->config.cacheSize),
                                           [events](Cache* cache) { delete cache; });
    m_impl->configured = true;
}

std::shared_ptr<Session> SessionFactory::create() const
{
    return m_impl->pool->create();
}

Metrics SessionFactory::metrics() const
{
    Metrics metrics;
    // The counters are read once, so the four session figures come from the same snapshot.
    const auto counters = m_impl->pool->counters();
    metrics.sessionsInUse = counters.inUse;
    metrics.sessionsIdle = counters.idle;
    metrics.sessionsCreated = counters.created;
    metrics.sessionsHandedOut = counters.handedOut;
    // Before configured() there is no cache, and the metrics keep the default cache figures.
    if (m_impl->cache)
        metrics.cache = m_impl->cache->metrics();
    return metrics;
}

} // namespace Vorn::Orm
