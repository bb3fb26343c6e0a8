#pragma once
// Task options with each member the field lists name set to something other than its default,
// for the tests that pin every JSON path of the options (the full and compact forms, the task
// proxy's add parameters, the task service's reading) to the same members.

#include "support/FieldList.h"

#include <Vorn/Tasks/TaskOptions.h>
#include <Vorn/Time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vorn::Test {

namespace detail {

template <class T, class = void> struct HasFieldList : std::false_type {
};
template <class T> struct HasFieldList<T, std::void_t<decltype(T::fields())>> : std::true_type {
};
template <class> inline constexpr bool unknownMemberType = false;

/// A value of the member's type other than `current`.
template <class M> M otherThan(const M& current)
{
    using namespace std::chrono_literals;
    if constexpr (std::is_same_v<M, int32_t>) {
        return current == 7 ? 8 : 7;
    } else if constexpr (std::is_same_v<M, std::chrono::milliseconds>) {
        return current + 1234ms;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return current + "a \"quoted\" \\ value";
    } else if constexpr (std::is_same_v<M, Vorn::Tasks::Uniqueness>) {
        return current == Vorn::Tasks::UniqueWaiting ? Vorn::Tasks::UniqueWaitingOrRunning : Vorn::Tasks::UniqueWaiting;
    } else if constexpr (std::is_same_v<M, std::optional<std::chrono::milliseconds>>) {
        return current.value_or(0ms) + 250ms;
    } else if constexpr (std::is_same_v<M, std::optional<Vorn::Time>>) {
        return current == Vorn::Time(7, 30, 15) ? Vorn::Time(8, 0, 0) : Vorn::Time(7, 30, 15);
    } else {
        static_assert(unknownMemberType<M>, "a member type of the task options this test has no value for: add one");
    }
}

} // namespace detail

/// The default options with one member changed, for every member TaskOptions::fields() lists (each
/// member of the execution plan counted as one, by ExecutionPlan::fields()), named by its key
/// ("tag", "executionPlan.runAt"); last, every member changed at once ("all").
inline std::vector<std::pair<std::string, Vorn::Tasks::TaskOptions>> eachTaskOptionChanged()
{
    using Vorn::Tasks::ExecutionPlan;
    using Vorn::Tasks::TaskOptions;
    std::vector<std::pair<std::string, TaskOptions>> cases;
    TaskOptions all;
    forEachField<TaskOptions>([&](const auto& field) {
        using Member = std::remove_cvref_t<decltype(TaskOptions().*field.member)>;
        if constexpr (detail::HasFieldList<Member>::value) {
            forEachField<Member>([&](const auto& inner) {
                TaskOptions changed;
                changed.*field.member.*inner.member = detail::otherThan(changed.*field.member.*inner.member);
                all.*field.member.*inner.member = changed.*field.member.*inner.member;
                cases.emplace_back(std::string(field.key) + "." + inner.key, changed);
            });
        } else {
            TaskOptions changed;
            changed.*field.member = detail::otherThan(changed.*field.member);
            all.*field.member = changed.*field.member;
            cases.emplace_back(field.key, changed);
        }
    });
    cases.emplace_back("all", all);
    return cases;
}

/// The keys of the members that differ between two options ("" when they are equal in all).
inline std::string differingTaskOptions(const Vorn::Tasks::TaskOptions& a, const Vorn::Tasks::TaskOptions& b)
{
    using Vorn::Tasks::TaskOptions;
    std::string differing;
    forEachField<TaskOptions>([&](const auto& field) {
        using Member = std::remove_cvref_t<decltype(TaskOptions().*field.member)>;
        if constexpr (detail::HasFieldList<Member>::value) {
            forEachField<Member>([&](const auto& inner) {
                if (!(a.*field.member.*inner.member == b.*field.member.*inner.member)) {
                    differing += std::string(" ") + field.key + "." + inner.key;
                }
            });
        } else if (!(a.*field.member == b.*field.member)) {
            differing += std::string(" ") + field.key;
        }
    });
    return differing;
}

} // namespace Vorn::Test
