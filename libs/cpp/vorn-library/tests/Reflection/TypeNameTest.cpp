/*
 * Checks typeName: fully qualified names for classes, scoped enums and built-in types, and the
 * dynamic type through typeid. The name is cached once per type and returned by reference, with
 * the same address from every thread. _formatCompilerClass removes only an exact leading "class "
 * or "struct ".
 */
#include <Vorn/Exception.h>
#include <Vorn/Reflection/TypeName.h>

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace Vorn::Tests {
struct EventPayload {};
enum class Level { Info };
} // namespace Vorn::Tests

using namespace Vorn::Reflection;

TEST(TypeNameTest, GivesQualifiedNamesWithoutPrefix)
{
    EXPECT_EQ(typeName<Vorn::GenericException>(), "Vorn::GenericException");
    EXPECT_EQ(typeName<Vorn::Tests::EventPayload>(), "Vorn::Tests::EventPayload");
    EXPECT_EQ(typeName<Vorn::Tests::Level>(), "Vorn::Tests::Level");
    EXPECT_EQ(typeName<int>(), "int");
    // The dynamic type of an object seen through its base.
    const Vorn::NotFoundException error("gone");
    const Vorn::GenericException& base = error;
    // typeid of a polymorphic base reference gives the dynamic type, so the derived name comes
    // back.
    EXPECT_EQ(typeName(typeid(base)), "Vorn::NotFoundException");
}

TEST(TypeNameTest, CachedNameIsStableAcrossThreads)
{
    // Comparing addresses, not texts, shows that each call returns the same cached string.
    const std::string* first = &typeName<Vorn::ArgumentException>();
    std::vector<std::thread> threads;
    std::vector<const std::string*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            for (int n = 0; n < 1000; ++n) {
                // Repeated lookups of another type run at the same time as the other threads'
                // first lookups, so the cache is filled under contention.
                typeName<std::vector<int>>();
            }
            seen[i] = &typeName<Vorn::ArgumentException>();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string* name : seen) {
        EXPECT_EQ(name, first);
    }
    EXPECT_EQ(*first, "Vorn::ArgumentException");
}

TEST(TypeNameTest, StripsCompilerPrefixesFromOutsideNames)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    // Only "class " and "struct " are stripped. "enum " stays, a different case or a missing space
    // leaves the text unchanged, and an empty name stays empty.
    for (const Case& c : {Case{"class Vorn::App", "Vorn::App"},
                          {"struct Vorn::Tasks::EventTaskRunStateChanged", "Vorn::Tasks::EventTaskRunStateChanged"},
                          {"enum Vorn::Log::Level", "enum Vorn::Log::Level"},
                          {"classVorn::App", "classVorn::App"},
                          {"Class Vorn::App", "Class Vorn::App"},
                          {"Vorn::App", "Vorn::App"},
                          {"", ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_formatCompilerClass(c.name), c.expected);
    }
}
