#pragma once
// The field lists structs expose (Vorn::Json::Field, a static `fields()`): a check that the list
// names every member of its struct, and a walk over it, for the tests that pin each hand-written
// JSON path of a struct to its serializer.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <tuple>

namespace Vorn::Test {

/// Calls fn(field) for each field of T::fields(), in its order.
template <class T, class F> void forEachField(F&& fn)
{
    std::apply([&](const auto&... field) { (fn(field), ...); }, T::fields());
}

/// The addresses of the data members of `object`, through a structured binding of as many names as
/// T::fields() lists: for a T with another number of members this does not compile, so a member
/// added to a struct fails the build of its test until its list (and with it every path the test
/// walks) has it.
template <class T> std::array<const void*, std::tuple_size_v<decltype(T::fields())>> memberAddresses(T& object)
{
    constexpr std::size_t count = std::tuple_size_v<decltype(T::fields())>;
    static_assert(count >= 1 && count <= 10, "memberAddresses takes structs of 1 to 10 members: extend it");
    if constexpr (count == 1) {
        auto& [a] = object;
        return {&a};
    } else if constexpr (count == 2) {
        auto& [a, b] = object;
        return {&a, &b};
    } else if constexpr (count == 3) {
        auto& [a, b, c] = object;
        return {&a, &b, &c};
    } else if constexpr (count == 4) {
        auto& [a, b, c, d] = object;
        return {&a, &b, &c, &d};
    } else if constexpr (count == 5) {
        auto& [a, b, c, d, e] = object;
        return {&a, &b, &c, &d, &e};
    } else if constexpr (count == 6) {
        auto& [a, b, c, d, e, f] = object;
        return {&a, &b, &c, &d, &e, &f};
    } else if constexpr (count == 7) {
        auto& [a, b, c, d, e, f, g] = object;
        return {&a, &b, &c, &d, &e, &f, &g};
    } else if constexpr (count == 8) {
        auto& [a, b, c, d, e, f, g, h] = object;
        return {&a, &b, &c, &d, &e, &f, &g, &h};
    } else if constexpr (count == 9) {
        auto& [a, b, c, d, e, f, g, h, i] = object;
        return {&a, &b, &c, &d, &e, &f, &g, &h, &i};
    } else {
        auto& [a, b, c, d, e, f, g, h, i, j] = object;
        return {&a, &b, &c, &d, &e, &f, &g, &h, &i, &j};
    }
}

/// Whether T::fields() names each data member of T exactly once (in any order: the list follows
/// the JSON's order, not the declaration's).
template <class T>::testing::AssertionResult listsEveryMember()
{
    T object{};
    const auto members = memberAddresses(object);
    std::array<int, std::tuple_size_v<decltype(T::fields())>> named{};
    std::string unknown;
    forEachField<T>([&](const auto& field) {
        const void* address = &(object.*field.member);
        bool found = false;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i] == address) {
                ++named[i];
                found = true;
            }
        }
        if (!found) {
            unknown += std::string(" ") + field.key;
        }
    });
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (named[i] != 1) {
            return ::testing::AssertionFailure() << "member number " << i << " is listed " << named[i] << " times";
        }
    }
    if (!unknown.empty()) {
        return ::testing::AssertionFailure() << "fields that name no member:" << unknown;
    }
    return ::testing::AssertionSuccess();
}

} // namespace Vorn::Test
