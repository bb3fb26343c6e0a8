/*
 * Checks that the process environment wrapper reads, sets, removes and appends variables, and
 * expands %NAME% references. The tests change real variables of the test process, so each one
 * first puts its names into a known state.
 */
#include <Vorn/Exception.h>
#include <Vorn/System/Environment.h>

#include <gtest/gtest.h>

#include <string>

using Vorn::System::Environment;

TEST(EnvironmentTest, GetSetRemoveAndAppend)
{
    const std::string name = "VORN_TEST_ENV_A";
    // Removing a variable that is not set is allowed, and reading an unset variable gives an empty
    // string.
    Environment::remove(name);
    EXPECT_EQ(Environment::get(name), "");

    // Appending to an unset variable stores the value alone, and later appends join with the
    // separator.
    Environment::append(name, "one", ":");
    EXPECT_EQ(Environment::get(name), "one");
    Environment::append(name, "two", ":");
    EXPECT_EQ(Environment::get(name), "one:two");

    // An empty value reads back the same as an unset variable.
    Environment::set(name, "");
    EXPECT_EQ(Environment::get(name), "");
    Environment::set(name, "x");
    Environment::remove(name);
    EXPECT_EQ(Environment::get(name), "");
    EXPECT_EQ(Environment::get("vorn_test_env_a"), ""); // names are case-sensitive

    // A name containing '=' is rejected. The exception message lists the name, the value and the
    // error code.
    try {
        Environment::set("BAD=NAME", "v");
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error while setting an environmental variable | name=BAD=NAME | value=v | error=22");
    }
}

TEST(EnvironmentTest, ExpandsReferencesOfSetVariables)
{
    // The value is longer than the reference text, so the expanded result has to grow past the
    // input's length.
    Environment::set("VORN_TEST_SHORT", "a-much-longer-value-than-the-reference");
    Environment::set("VORN_TEST_B", "bee");
    Environment::remove("VORN_TEST_UNSET");
    struct Case {
        const char* text;
        const char* expanded;
    };
    // A reference to an unset variable, a lone '%', and "%%" (an empty name) are all kept
    // literally. The unset-reference row works like this: "%VORN_TEST_UNSET%" is left as is, its
    // closing '%' then opens "%VORN_TEST_B%", and the result is "%VORN_TEST_UNSET" followed by
    // "bee".
    const Case cases[] = {
        {"%VORN_TEST_SHORT%", "a-much-longer-value-than-the-reference"},
        {"x%VORN_TEST_B%y%VORN_TEST_B%z", "xbeeybeez"},
        {"%VORN_TEST_UNSET%", "%VORN_TEST_UNSET%"},
        // The closing '%' of an unset reference may open the next one.
        {"%VORN_TEST_UNSET%VORN_TEST_B%", "%VORN_TEST_UNSETbee"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"a%b", "a%b"},
        {"no references", "no references"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Environment::expandEnvironmentVariables(c.text), c.expanded);
    }
    // A value is not expanded again.
    Environment::set("VORN_TEST_NESTED", "%VORN_TEST_B%");
    EXPECT_EQ(Environment::expandEnvironmentVariables("%VORN_TEST_NESTED%"), "%VORN_TEST_B%");
}
