#pragma once

#include <cstdint>
#include <tuple>
#include <Vorn/Export.h>
#include <Vorn/Json/Field.h>

namespace Vorn::Tasks {

/// What a run callback is handed: the task's id and whether a cancel of this run was requested.
class VORN_API RunContext {
public:
    virtual ~RunContext();
    virtual int id() const = 0;
    virtual bool canceled() const = 0;
};

/// What a finished callback is handed.
struct FinishContext {
    bool success = false;
    int32_t taskId = 0;
    /// True when no further run of the task follows.
    bool lastFinishCallback = false;

    /// Every member with the key of the "task" object a finished operation of the bus is called
    /// with (see Json::Field).
    static constexpr auto fields()
    {
        return std::tuple{Json::field("success", &FinishContext::success),
                          Json::field("taskId", &FinishContext::taskId),
                          Json::field("lastFinishCallback", &FinishContext::lastFinishCallback)};
    }
};

} // namespace Vorn::Tasks
