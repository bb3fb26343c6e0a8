#pragma once

#include <Vorn/Export.h>
#include <Vorn/Orm/Config.h>
#include <Vorn/Orm/Metrics.h>

#include <chrono>
#include <functional>
#include <memory>

namespace Vorn::Db {
class Connection;
}
namespace Vorn {
class TimeSource;
}
namespace Vorn::Events {
class IManager;
}
namespace Vorn::Log {
class ILog;
}

namespace Vorn::Orm {

class Session;
namespace Model {
class Model;
}

/// Builds the model, owns the object cache and keeps sessions in a pool: a session serves at
/// most 100 takings and is not reused after 30 s idle. A session given back inside a
/// transaction is rolled back first.
class VORN_API SessionFactory {
public:
    using ConnectionFactory = std::function<std::unique_ptr<Vorn::Db::Connection>()>;
    static constexpr int32_t MaxUses = 100;
    static constexpr std::chrono::milliseconds IdleTimeout{30000};

    SessionFactory(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Events::IManager> events,
                   ConnectionFactory connectionFactory, const Config& config,
                   std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~SessionFactory();
    SessionFactory(SessionFactory&&) noexcept;
    SessionFactory& operator=(SessionFactory&&) noexcept;

    /// The application adds its classes before configured().
    Model::Model& model();
    /// Ends building the model and makes the cache; a second call throws InvalidOperationException.
    void configured();
    /// A pooled session with its open connection; dropping the pointer gives it back.
    std::shared_ptr<Session> create() const;
    Metrics metrics() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vorn::Orm
