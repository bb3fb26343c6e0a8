#pragma once

#include <Vorn/Platform/Service.h>

#include <memory>

namespace VornPlatform::Plugins::PhpDaemon {

class ProcessManager;

/// "PhpDaemon": recycles the PHP workers and reports their metrics.
class PhpDaemonService : public Vorn::Platform::Service {
public:
    explicit PhpDaemonService(std::shared_ptr<ProcessManager> pool);

private:
    std::shared_ptr<ProcessManager> m_pool;
};

} // namespace VornPlatform::Plugins::PhpDaemon
