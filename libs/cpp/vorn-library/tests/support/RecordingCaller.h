#pragma once
// A service caller that records every call and answers from a script, and a plug-in around it,
// for the tests of the SDK's proxies and of the services a plug-in holds.

#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/ServiceLocator.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Vorn::Platform::Test {

class RecordingCaller : public IServiceCaller {
public:
    /// Answers a call; throwing makes the call fail. The default answers null.
    using Answer = std::function<Variant(const std::string& operation, const Variant& params)>;

    Variant call(const std::string& service, const std::string& operation, const std::string& params) const override
    {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(service + "." + operation + " " + params);
            answer = m_answer;
        }
        return answer ? answer(operation, Json::parse(params)) : Variant();
    }

    void answer(Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }
    /// "Service.operation params" of every call so far.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    /// "Service.operation params" of every call so far, and forgets them.
    std::vector<std::string> take() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_calls, {});
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
    Answer m_answer;
};

/// The plug-in a service under test lives in: its calls to other services go to a RecordingCaller,
/// and its locator holds the callbacks service when asked for.
class RecordingPlugin : public IPlugin {
public:
    explicit RecordingPlugin(bool withCallbacks = true)
    {
        if (withCallbacks)
            m_locator.add<CallbacksService>(callbacks);
    }
    IServiceCaller& serviceCaller() override { return caller; }
    ServiceLocator& serviceLocator() override { return m_locator; }
    std::string name() const override { return "fake"; }
    std::string description() const override { return "fake"; }

    RecordingCaller caller;
    std::shared_ptr<CallbacksService> callbacks = std::make_shared<CallbacksService>("fake");

private:
    ServiceLocator m_locator;
};

} // namespace Vorn::Platform::Test
