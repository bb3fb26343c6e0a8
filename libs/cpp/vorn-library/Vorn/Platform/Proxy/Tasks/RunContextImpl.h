#pragma once

#include <Vorn/Export.h>
#include <Vorn/Tasks/RunContext.h>

#include <cstdint>
#include <memory>

namespace Vorn::Platform::Proxy::Tasks {

class Proxy;

/// The run context a task body of a plug-in sees: canceled() asks the host for the run's state.
class VORN_API RunContextImpl : public Vorn::Tasks::RunContext {
public:
    RunContextImpl(int32_t taskId, std::shared_ptr<Proxy> proxy) : m_taskId(taskId), m_proxy(std::move(proxy)) {}
    ~RunContextImpl() override;

    int id() const override { return m_taskId; }
    /// True only while the run's state is exactly "cancel requested" (4); one service call.
    bool canceled() const override;

private:
    int32_t m_taskId;
    std::shared_ptr<Proxy> m_proxy;
};

} // namespace Vorn::Platform::Proxy::Tasks
