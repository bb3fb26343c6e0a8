/*
 * Tests the SNMP layer. Profile parsing, cloning and error texts are checked offline; sessions are
 * checked against real agents started by Vorn::Test::Snmpd over v1, v2c and v3. agent() and
 * secondAgent() each start one agent on first use and keep it for the rest of the process.
 * engine() sets up the process-wide V3Engine once, and open() copies an agent's port into a
 * profile and opens a session on 127.0.0.1. Tests that need the shared agent skip through
 * REQUIRE_AGENT when it did not start. Two tests run child processes, by re-running this binary or
 * by forking, to observe a fresh process.
 */
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <support/Snmpd.h>
#include <support/TestSupport.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <Vorn/Json.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Snmp/ErrorResolver.h>
#include <Vorn/Snmp/Exception.h>
#include <Vorn/Snmp/Factory.h>
#include <Vorn/Snmp/ProfileV1.h>
#include <Vorn/Snmp/ProfileV2.h>
#include <Vorn/Snmp/ProfileV3.h>
#include <Vorn/Snmp/Session.h>
#include <Vorn/Snmp/Utils.h>
#include <Vorn/Snmp/V3Engine.h>

using namespace Vorn::Snmp;
using Vorn::Variant;
using Vorn::Test::messageOf;

namespace {

/// The code of the Snmp::Exception the action throws (-1 for none, -2 for another exception).
template <class F> int codeOf(F&& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return static_cast<int>(e.snmpErrorCode());
    } catch (...) {
        return -2;
    }
    return -1;
}

Vorn::Test::Snmpd& agent()
{
    // A function-local static, started on the first call and shared by every later test, so
    // changes such as the written sysLocation stay visible across tests.
    static Vorn::Test::Snmpd snmpd;
    return snmpd;
}

/// Another device with the same users (and its own engine id).
Vorn::Test::Snmpd& secondAgent()
{
    // A separate static, started only by the tests that call it.
    static Vorn::Test::Snmpd snmpd;
    return snmpd;
}

std::shared_ptr<V3Engine> engine()
{
    static Vorn::Test::TempDir dir;
    // Initialises only once, because a second init throws (the boot-counter test checks that
    // message). The TempDir is static, so the boot file outlives every session.
    if (!V3Engine::initalized())
        V3Engine::init("vorn-test-engine", (dir / "boots").string());
    return V3Engine::get();
}

// The default target is evaluated at each call, which starts the shared agent when needed. Timeout
// and retries overwrite whatever the profile held.
std::shared_ptr<Session> open(std::shared_ptr<Profile> profile, const Vorn::Test::Snmpd& to = agent(),
                              int64_t timeout = 3000, int32_t retries = 1)
{
    profile->port = static_cast<uint16_t>(to.port());
    profile->timeout = timeout;
    profile->retries = retries;
    auto session = Factory(engine()).create(profile);
    session->open("127.0.0.1");
    return session;
}

// The privacy password is always the fixture's; only the authentication password can vary, which
// is how the wrong-password cases are built.
std::shared_ptr<ProfileV3> v3(const char* user, ProfileV3::AuthProto auth, ProfileV3::PrivProto priv,
                              const std::string& authPass = Vorn::Test::Snmpd::AuthPass)
{
    auto profile = std::make_shared<ProfileV3>();
    profile->user = user;
    profile->authProtocol = auth;
    profile->privProtocol = priv;
    profile->authPassword = authPass;
    profile->privacyPassword = Vorn::Test::Snmpd::PrivPass;
    return profile;
}

// Expands to a bare if statement whose body skips, and so returns from the test. It must stand as
// its own statement at the top of a test body.
#define REQUIRE_AGENT()                                                                                                \
    if (!agent().ok())                                                                                                 \
    GTEST_SKIP() << agent().why()

} // namespace

TEST(SnmpProfileTest, FromVariant)
{
    struct Case {
        const char* json;
        std::string expected;
    };
    // Each expected string encodes the parsed profile. version() counts from 0 for snmpVersion 1,
    // the port defaults to 161, and v3 profiles add the user, the numeric auth and privacy enum
    // values and the context. Failing cases expect the exception text instead.
    for (
        const Case& c : {
            Case{R"({"snmpVersion":1,"communityRead":"r","communityWrite":"w"})", "v0 port 161 r/w"},
            {R"({"snmpVersion":2,"communityRead":"r","communityWrite":"w","snmpPort":163})", "v1 port 163 r/w"},
            {R"({"snmpVersion":3,"usm":"u","authProtocol":"SHA1","authPwd":"a","privacyProtocol":"AES256","privacyPwd":"p","context":"c"})",
             "v2 port 161 u 3 21 c"},
            {R"({"snmpVersion":3,"usm":"u","authProtocol":"SHA2-512","authPwd":"a","privacyProtocol":"none","privacyPwd":"","context":""})",
             "v2 port 161 u 7 1 "},
            {R"({"snmpVersion":1,"communityRead":"r","communityWrite":"w","snmpPort":65535})", "v0 port 65535 r/w"},
            {R"({"snmpVersion":1,"communityRead":"r","communityWrite":"w","snmpPort":0})",
             "Can not create snmp profile from variant. Invalid port '0'."},
            {R"({"snmpVersion":2,"communityRead":"r","communityWrite":"w","snmpPort":65536})",
             "Can not create snmp profile from variant. Invalid port '65536'."},
            {R"({"snmpVersion":2,"communityRead":"r","communityWrite":"w","snmpPort":-161})",
             "Can not create snmp profile from variant. Invalid port '-161'."},
            {R"({"snmpVersion":0})", "Can not create snmp profile from variant. Invalid profile version '0'."},
            {R"({"snmpVersion":4})", "Can not create snmp profile from variant. Invalid profile version '4'."},
            {R"({"snmpVersion":3,"usm":"u","authProtocol":"sha1","authPwd":"a","privacyProtocol":"none","privacyPwd":"","context":""})",
             "Can not convert string to SNMP auth protocol. Unknown value 'sha1'."},
            {R"({"snmpVersion":3,"usm":"u","authProtocol":"MD5","authPwd":"a","privacyProtocol":"DES","privacyPwd":"","context":""})",
             "Can not convert string to snmp priv protocol. Unknown value 'DES' ."},
            {R"({"snmpVersion":3,"usm":"u","authProtocol":"none","authPwd":"","privacyProtocol":"AES128","privacyPwd":"p","context":""})",
             "SNMP v3 privacy needs authentication | user=u"},
        }) {
        SCOPED_TRACE(c.json);
        std::string result;
        // Accepted ports run from 1 to 65535, so 0, 65536 and -161 are refused. Versions outside 1
        // to 3 are refused. Protocol names are case-sensitive ("sha1" fails where "SHA1" works),
        // DES is unknown, and privacy without authentication is refused.
        try {
            auto profile = Utils::profileFromVariant(Vorn::Json::parse(c.json));
            result = "v" + std::to_string(profile->version()) + " port " + std::to_string(profile->port);
            // Every parsed profile gets timeout 1000 and retries 1; the JSON does not set them.
            EXPECT_EQ(profile->timeout, 1000);
            EXPECT_EQ(profile->retries, 1);
            if (auto* p1 = dynamic_cast<ProfileV1*>(profile.get()))
                result += " " + p1->communityRead + "/" + p1->communityWrite;
            if (auto* p2 = dynamic_cast<ProfileV2*>(profile.get()))
                result += " " + p2->communityRead + "/" + p2->communityWrite;
            if (auto* p3 = dynamic_cast<ProfileV3*>(profile.get()))
                result += " " + p3->user + " " + std::to_string(static_cast<int>(p3->authProtocol)) + " " +
                          std::to_string(static_cast<int>(p3->privProtocol)) + " " + p3->context;
        } catch (const std::exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.expected);
    }
    // A missing key is the variant's error.
    EXPECT_EQ(
        messageOf([] { Utils::profileFromVariant(Vorn::Json::parse(R"({"snmpVersion":1,"communityRead":"r"})")); }),
        "Variant: key not set | key=communityWrite");
}

TEST(SnmpProfileTest, CloneIsIndependentAndErrorTexts)
{
    ProfileV3 original;
    original.user = "a";
    // The clone is a separate object: changing its user and port leaves the original's "a" and
    // default 161 intact.
    auto copy = std::static_pointer_cast<ProfileV3>(original.clone());
    copy->user = "b";
    copy->port = 1;
    EXPECT_EQ(original.user, "a");
    EXPECT_EQ(original.port, 161);

    // The name given here becomes the "SNMP++" prefix of the messages below.
    const ErrorResolver resolver("SNMP++");
    struct Case {
        std::function<void()> call;
        std::string message;
        int code;
    };
    // Each call must throw. General and native errors carry code 1, a timeout 2 and an invalid OID
    // 3. protocolError keeps the status it is given as the exception code and picks its text by
    // that status, with status 9 getting the plain "SNMP Error." text. The native error uses the
    // text it was given, without the prefix.
    const std::vector<Case> cases = {
        {[&] { resolver.generalError("boom"); }, "SNMP++: boom | description=boom", 1},
        {[&] { resolver.nativeError("1.2", -5, "d", "text"); }, "text | oid=1.2 | errorCode=-5", 1},
        {[&] { resolver.timeoutError("1.2"); }, "SNMP++: Request has timed out. | oid=1.2", 2},
        {[&] { resolver.invalidOidError("x"); }, "SNMP++: Invalid OID. | oid=x", 3},
        {[&] { resolver.protocolError("1.2", ".1.2", 1, "v"); },
         "SNMP++: OID not found. | oid=1.2 | returnedOid=.1.2 | value=v", 1},
        {[&] { resolver.protocolError("o", "r", 7, ""); },
         "SNMP++: The username was not found. | oid=o | returnedOid=r | value=", 7},
        {[&] { resolver.protocolError("o", "r", 9, ""); }, "SNMP++: SNMP Error. | oid=o | returnedOid=r | value=", 9},
        {[&] { resolver.protocolError("o", "r", 10, ""); },
         "SNMP++: The digest is wrong. | Possible issues: wrong authentication protocol or password. | oid=o | "
         "returnedOid=r | value=",
         10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf(c.call), c.message);
        EXPECT_EQ(codeOf(c.call), c.code);
    }
    // Status 0 throws nothing.
    EXPECT_NO_THROW(resolver.protocolError("o", "r", 0, ""));
}

TEST(SnmpSessionTest, ReadsAndWritesOverV1AndV2c)
{
    REQUIRE_AGENT();
    // The read community is "public" and the write community is "private".
    auto session = open(std::make_shared<ProfileV2>("public", "private"));
    Variant value;
    session->get("1.3.6.1.2.1.1.5.0", value); // sysName
    EXPECT_FALSE(static_cast<std::string>(value).empty());

    std::string next;
    // getNext from a subtree prefix returns the first OID inside it, written with a leading dot.
    session->getNext("1.3.6.1.2.1.1", next, value);
    EXPECT_EQ(next.rfind(".1.3.6.1.2.1.1.", 0), 0u) << next;

    std::vector<Session::Binding> values;
    // The OIDs are requested with and without a leading dot. There may be no more bindings than
    // requested OIDs, and every returned OID starts with a dot.
    session->getBulk({"1.3.6.1.2.1.1.1", "1.3.6.1.2.1.1.3", ".1.3.6.1.2.1.1.5"}, values);
    ASSERT_LE(values.size(), 3u);
    ASSERT_FALSE(values.empty());
    for (const auto& [oid, v] : values)
        EXPECT_EQ(oid[0], '.');

    // Unsigned counters keep their value.
    session->get(Vorn::Test::Snmpd::CounterOid, value);
    // 4294967295, the largest 32-bit counter, arrives as Int64 rather than wrapping. 64-bit
    // counters stay Int64 up to 9223372036854775807, and the unsigned maximum above that is kept
    // as its decimal text.
    EXPECT_EQ(value.type(), Variant::Type::Int64);
    EXPECT_EQ(static_cast<int64_t>(value), 4294967295LL);
    session->get(Vorn::Test::Snmpd::Counter64Int64MaxOid, value);
    EXPECT_EQ(value.type(), Variant::Type::Int64);
    EXPECT_EQ(static_cast<int64_t>(value), 9223372036854775807LL);
    session->get(Vorn::Test::Snmpd::Counter64MaxOid, value); // past int64: its exact text, never -1
    EXPECT_EQ(value.type(), Variant::Type::String);
    EXPECT_EQ(static_cast<std::string>(value), "18446744073709551615");

    const std::string missing = "1.3.6.1.2.1.1.99.0";
    // A missing OID gives code 1, and the message names the OID asked for.
    EXPECT_EQ(codeOf([&] { session->get(missing, value); }), 1);
    EXPECT_NE(messageOf([&] { session->get(missing, value); }).find("OID not found. | oid=" + missing),
              std::string::npos);
    // A malformed OID gives code 3.
    EXPECT_EQ(codeOf([&] { session->get("1.x.3", value); }), 3);

    session->set("1.3.6.1.2.1.1.6.0", "rack 7"); // sysLocation, with the write community
    session->get("1.3.6.1.2.1.1.6.0", value);
    // Because the agent is shared, later tests also read "rack 7".
    EXPECT_EQ(static_cast<std::string>(value), "rack 7");
    // A bool variant cannot be written; the message repeats its text as the description.
    EXPECT_EQ(messageOf([&] {
                  session->set({{"1.3.6.1.2.1.1.6.0", Variant(true)}});
              }),
              "SNMP++: 1.3.6.1.2.1.1.6.0: Value of the variant type 1 not supported | description=1.3.6.1.2.1.1.6.0: "
              "Value of the variant type 1 not supported");
    // The read community cannot write.
    auto readOnly = open(std::make_shared<ProfileV2>("public", "public"));
    // Writing with the read community gets the agent's error status 6 and a message with the
    // "SNMP:" prefix.
    EXPECT_EQ(messageOf([&] { readOnly->set("1.3.6.1.2.1.1.6.0", "nope"); }),
              "SNMP: Cannot access variable: no access | oid=1.3.6.1.2.1.1.6.0 | errorCode=6");

    auto v1 = open(std::make_shared<ProfileV1>("public", "private"));
    v1->get("1.3.6.1.2.1.1.5.0", value);
    EXPECT_FALSE(static_cast<std::string>(value).empty());
    EXPECT_EQ(codeOf([&] { v1->get(missing, value); }), 1);

    // After close, get and getBulk both fail, with differently capitalised texts, so the getBulk
    // check searches for a substring only.
    session->close();
    EXPECT_FALSE(session->isOpen());
    EXPECT_EQ(messageOf([&] { session->get("1.3.6.1.2.1.1.5.0", value); }),
              "SNMP++: SNMP session is not opened | description=SNMP session is not opened");
    EXPECT_NE(messageOf([&] { session->getBulk({"1.3"}, values); }).find("SNMP Session is not opened"),
              std::string::npos);
}

// freeUdpPort gives a port where no agent listens, and timeout 200 with retries 0 keeps the wait
// short. code() is 1 for both versions while the message carries errorCode=-5. Only the hints in
// the message differ per version.
TEST(SnmpSessionTest, TimesOutOnASilentPort)
{
    // A v3 session finds out at its first request (the engine discovery) that nobody answers.
    struct Case {
        std::shared_ptr<Profile> profile;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::make_shared<ProfileV2>("public", "public"),
         "SNMP: Request Timed Out | Possible issues: wrong address, port, or community password | "
         "oid=1.3.6.1.2.1.1.5.0 | errorCode=-5"},
        {v3(Vorn::Test::Snmpd::ShaUser, ProfileV3::AuthProto::SHA1, ProfileV3::PrivProto::AES128),
         "SNMP: Request Timed Out | Possible issues: wrong address, port, privacy settings or context | "
         "oid=1.3.6.1.2.1.1.5.0 | errorCode=-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        c.profile->port = static_cast<uint16_t>(Vorn::Test::freeUdpPort());
        c.profile->timeout = 200;
        c.profile->retries = 0;
        auto session = Factory(engine()).create(c.profile);
        Variant value;
        std::string message;
        int code = 0;
        try {
            // Uses the wide-string overload of open.
            session->open(L"127.0.0.1");
            session->get("1.3.6.1.2.1.1.5.0", value);
        } catch (const Exception& e) {
            message = e.what();
            code = e.code();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(code, 1);
    }
    // Port 0 names no agent.
    auto profile = std::make_shared<ProfileV2>("public", "public");
    profile->port = 0;
    // A v2 profile is created with a factory given no engine, and port 0 is refused when the
    // session opens.
    EXPECT_EQ(messageOf([&] { Factory(nullptr).create(profile)->open("127.0.0.1"); }),
              "SNMP++: Invalid port | port=0 | description=Invalid port | port=0");
}

// The two agents share users but have different engine ids, and sessions of the same user to
// either must not disturb one another.
TEST(SnmpSessionTest, SameUserOnTwoAgentsKeepsEverySession)
{
    REQUIRE_AGENT();
    if (!secondAgent().ok())
        GTEST_SKIP() << secondAgent().why();
    using A = ProfileV3::AuthProto;
    using P = ProfileV3::PrivProto;
    auto sessionTo = [](const Vorn::Test::Snmpd& to) {
        return open(v3(Vorn::Test::Snmpd::ShaUser, A::SHA1, P::AES128), to);
    };
    auto polls = [](Session& session) {
        Variant value;
        session.get("1.3.6.1.2.1.1.5.0", value);
        return !static_cast<std::string>(value).empty();
    };
    auto first = sessionTo(agent());
    EXPECT_TRUE(polls(*first));
    auto second = sessionTo(secondAgent());
    EXPECT_TRUE(polls(*second));
    for (int round = 0; round < 3; ++round) {
        // Another session of the same user comes and goes, to either device.
        auto passing = sessionTo(round % 2 ? agent() : secondAgent());
        EXPECT_TRUE(polls(*passing));
        // Destroying the passing session must leave both long-lived sessions working.
        passing.reset();
        EXPECT_TRUE(polls(*first)) << round;
        EXPECT_TRUE(polls(*second)) << round;
    }
    // The same user with a wrong pass phrase on the second device fails there alone, and takes
    // nothing from the first device's session.
    auto wrong = open(v3(Vorn::Test::Snmpd::ShaUser, A::SHA1, P::AES128, "wrongpassword"), secondAgent());
    Variant value;
    // The wrong pass phrase gives code 10, the wrong-digest error.
    EXPECT_EQ(codeOf([&] { wrong->get("1.3.6.1.2.1.1.5.0", value); }), 10);
    EXPECT_TRUE(polls(*first));
    wrong.reset();
    // The same session object is closed and reopened, and must poll again.
    second->close();
    EXPECT_TRUE(polls(*first));
    second->open("127.0.0.1");
    EXPECT_TRUE(polls(*second));

    // The same from another thread: while one thread polls the first device, same-user sessions
    // to the second device keep opening, polling and closing. A lost answer must fail, so no
    // retries; a long timeout, as an agent on a loaded machine can be kept waiting for seconds.
    auto patient = [](const Vorn::Test::Snmpd& to) {
        return open(v3(Vorn::Test::Snmpd::ShaUser, A::SHA1, P::AES128), to, 10000, 0);
    };
    first = patient(agent());
    std::atomic<bool> polling{true};
    std::atomic<int> churned{0};
    std::atomic<int> churnFailed{0};
    std::string churnError, pollError;
    std::thread churn([&] {
        while (polling) {
            try {
                auto passing = patient(secondAgent());
                // A poll that returns an empty value counts as a failure, just like a throw. Only
                // the first failure's text is kept.
                churnFailed += polls(*passing) ? 0 : 1;
            } catch (const std::exception& e) {
                if (++churnFailed == 1)
                    churnError = e.what();
            }
            ++churned;
        }
    });
    int failed = 0;
    // At least 100 polls are made. While the churn thread has finished fewer than 10 rounds,
    // polling goes on up to 5000 times, so the two threads overlap before the checks below.
    for (int i = 0; i < 100 || (churned < 10 && i < 5000); ++i)
        try {
            failed += polls(*first) ? 0 : 1;
        } catch (const std::exception& e) {
            if (++failed == 1)
                pollError = e.what();
        }
    // Stops the churn thread after its current round. join must come before reading the counters
    // and strings it writes.
    polling = false;
    churn.join();
    EXPECT_EQ(failed, 0) << pollError;
    EXPECT_EQ(churnFailed, 0) << churnError;
    EXPECT_GE(churned, 10);
}

TEST(SnmpSessionTest, UsesV3Security)
{
    REQUIRE_AGENT();
    using A = ProfileV3::AuthProto;
    using P = ProfileV3::PrivProto;
    struct Case {
        const char* user;
        A auth;
        P priv;
    };
    // Covers MD5, SHA1 and SHA2-256 authentication with AES128 or AES256 privacy, and an
    // authentication-only user.
    for (const Case& c : {Case{Vorn::Test::Snmpd::Md5User, A::MD5, P::AES128},
                          {Vorn::Test::Snmpd::ShaUser, A::SHA1, P::AES128},
                          {Vorn::Test::Snmpd::Sha256User, A::SHA2_256, P::AES256},
                          {Vorn::Test::Snmpd::AuthOnlyUser, A::SHA1, P::None}}) {
        SCOPED_TRACE(c.user);
        auto session = open(v3(c.user, c.auth, c.priv));
        Variant value;
        session->get("1.3.6.1.2.1.1.5.0", value);
        EXPECT_FALSE(static_cast<std::string>(value).empty());
    }
    Variant value;
    auto unknown = open(v3("nobody", A::SHA1, P::AES128));
    // An unknown user gives code 7, and the message names the cause.
    EXPECT_EQ(codeOf([&] { unknown->get("1.3.6.1.2.1.1.5.0", value); }), 7);
    EXPECT_NE(messageOf([&] { unknown->get("1.3.6.1.2.1.1.5.0", value); }).find("The username was not found."),
              std::string::npos);
    auto wrongPass = open(v3(Vorn::Test::Snmpd::ShaUser, A::SHA1, P::AES128, "wrongpassword"));
    // A known user with a wrong pass phrase gives code 10.
    EXPECT_EQ(codeOf([&] { wrongPass->get("1.3.6.1.2.1.1.5.0", value); }), 10);
}

TEST(SnmpSessionTest, ReopensOnceAfterAnEngineReport)
{
    REQUIRE_AGENT();
    // A relay answers the first authenticated requests with an unknown-engine-id or a
    // not-in-time-window report: one report costs a reopen and a resend; reports that keep
    // coming are the caller's error (net-snmp itself resends once more on a time-window report).
    struct Case {
        const char* mode;
        int reports;
        int code;
        const char* reason;
    };
    for (const Case& c : {Case{"engine", 1, -1, ""},
                          {"engine", 2, 8, "The EngineID was not found."},
                          {"time", 1, -1, ""},
                          {"time", 5, 6, "The request was not set in appropriate time window."}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.reports));
        // The relay script gets the agent's port, the number of reports to send, the mode and the
        // authentication pass phrase.
        Vorn::Test::ChildProcess relay({"/usr/bin/python3", VORN_TEST_SOURCE_DIR "/fixtures/snmp/report_first_proxy.py",
                                        std::to_string(agent().port()), std::to_string(c.reports), c.mode,
                                        Vorn::Test::Snmpd::AuthPass});
        // Waits for the relay's first line, which carries its port after the first space; stoi
        // stops at the newline.
        ASSERT_TRUE(relay.waitForOutput("\n"));
        const int port = std::stoi(relay.out().substr(relay.out().find(' ') + 1));
        auto profile = v3(Vorn::Test::Snmpd::AuthOnlyUser, ProfileV3::AuthProto::SHA1, ProfileV3::PrivProto::None);
        profile->port = static_cast<uint16_t>(port);
        profile->timeout = 3000;
        // With retries 0, only the session's own reopen-and-resend can recover from a report.
        profile->retries = 0;
        auto session = Factory(engine()).create(profile);
        session->open("127.0.0.1");
        Variant value;
        // code stays -1 when get succeeds. Those cases have an empty reason, which find locates at
        // position 0, so the message check passes.
        int code = -1;
        std::string message;
        try {
            session->get("1.3.6.1.2.1.1.5.0", value);
        } catch (const Exception& e) {
            code = e.code();
            message = e.what();
        }
        EXPECT_EQ(code, c.code) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // The relay's output mentions a report, which shows it actually sent one.
        EXPECT_NE(relay.out().find("report"), std::string::npos);
        if (c.code == -1) {
            EXPECT_FALSE(static_cast<std::string>(value).empty());
        }
    }
}

TEST(SnmpSessionTest, ASessionFollowsItsAgentThroughARestartWithANewEngineId)
{
    // An agent of its own: its restart must not disturb the other tests' agent.
    Vorn::Test::Snmpd restarting;
    if (!restarting.ok())
        GTEST_SKIP() << restarting.why();
    for (const auto& profile :
         {v3(Vorn::Test::Snmpd::ShaUser, ProfileV3::AuthProto::SHA1, ProfileV3::PrivProto::AES128),
          v3(Vorn::Test::Snmpd::AuthOnlyUser, ProfileV3::AuthProto::SHA1, ProfileV3::PrivProto::None)}) {
        SCOPED_TRACE(profile->user);
        // Timeout 2000 and retries 0, so recovery cannot come from a plain retransmission.
        auto session = open(profile, restarting, 2000, 0);
        Variant value;
        session->get("1.3.6.1.2.1.1.5.0", value);
        ASSERT_TRUE(restarting.restartWithNewEngineId()) << restarting.why();
        // The agent answers with an unknown-engine-id report: the session learns the new id and
        // the request goes again, then and on every later request.
        for (int round = 0; round < 2; ++round) {
            Variant after;
            session->get("1.3.6.1.2.1.1.5.0", after);
            // The sysName comes from the same agent, so an equal value shows the answer arrived
            // after the restart.
            EXPECT_EQ(static_cast<std::string>(after), static_cast<std::string>(value));
        }
    }
}

TEST(SnmpLibraryTest, KeepsNoStateAndPrintsNothing)
{
    // Child branch: the variable is set only by the parent below and holds the parent agent's
    // port. The child uses that port instead of agent(), which would start another agent in this
    // process.
    if (const char* port = std::getenv("VORN_SNMP_STATE_CHILD")) {
        // The child: the protocol library starts in this process for the first time; it asks the
        // parent's agent.
        for (std::shared_ptr<Profile> profile : std::vector<std::shared_ptr<Profile>>{
                 std::make_shared<ProfileV2>("public", "private"),
                 v3(Vorn::Test::Snmpd::ShaUser, ProfileV3::AuthProto::SHA1, ProfileV3::PrivProto::AES128)}) {
            profile->port = static_cast<uint16_t>(std::stoi(port));
            profile->timeout = 3000;
            // engine() initialises the v3 engine in the child, with a boot file in the child's own
            // temporary folder.
            auto session = Factory(engine()).create(profile);
            session->open("127.0.0.1");
            Variant value;
            session->get("1.3.6.1.2.1.1.5.0", value);
        }
        // Returning ends the child's test as passed.
        return;
    }
    REQUIRE_AGENT();
    Vorn::Test::TempDir dir;
    // The library's persistent folder as the environment names it, and a home of its own.
    const auto persistent = dir / "persistent";
    const auto home = dir / "home";
    std::filesystem::create_directory(home);
    // Re-runs this binary limited to this one test. The environment carries the agent's port, a
    // persistent folder under the temporary folder and a fresh home.
    const auto result = Vorn::Test::runChild({std::filesystem::read_symlink("/proc/self/exe").string(),
                                              "--gtest_filter=SnmpLibraryTest.KeepsNoStateAndPrintsNothing"},
                                             {"VORN_SNMP_STATE_CHILD=" + std::to_string(agent().port()),
                                              "SNMP_PERSISTENT_DIR=" + persistent.string(), "HOME=" + home.string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // The child must pass and write nothing to its error output. The persistent folder must never
    // be created, and the home must stay empty.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(persistent));
    EXPECT_TRUE(std::filesystem::is_empty(home));
}

TEST(SnmpProfileTest, SecretsAreMaskedInLogs)
{
    // Community strings and v3 passwords appear as values.
    const std::string json =
        R"({"snmpVersion":3,"communityRead":"c1","communityWrite":"c2","authPwd":"a1","privacyPwd":"p1"})";
    const std::string masked = Vorn::Log::hidePrivateStringInJson(json);
    // Each secret is searched with its quotes, so a match can only be the value itself.
    for (const char* secret : {"c1", "c2", "a1", "p1"})
        EXPECT_EQ(masked.find(std::string("\"") + secret + "\""), std::string::npos) << masked;
}

TEST(SnmpEngineTest, BootCounterAcrossProcesses)
{
    Vorn::Test::TempDir dir;
    const std::string file = (dir / "boots").string();
    // Each child is a fresh process: the engine is not yet initialised there.
    auto bootInChild = [&]() -> pid_t {
        // A forked child gets a copy of this process, including an engine that earlier tests may
        // have initialised.
        const pid_t child = ::fork();
        if (child == 0) {
            int rc = 100;
            try {
                // Dropping an inherited engine lets the child see the uninitialised state and run
                // init afresh.
                if (V3Engine::initalized())
                    V3Engine::singleton.reset();
                if (messageOf([] { V3Engine::get(); }) != "SNMP v3 engine not yet initialized")
                    ::_exit(101);
                V3Engine::init("engine-a", file);
                if (messageOf([&] { V3Engine::init("x", file); }) != "SNMP v3 engine already initialized")
                    ::_exit(102);
                // The boot number becomes the exit status. An exception leaves 100, and unexpected
                // messages give 101 or 102. ::_exit ends the child without the inherited atexit
                // handlers and static destructors.
                rc = V3Engine::get()->bootNumber();
            } catch (...) {
            }
            ::_exit(rc);
        }
        return child;
    };
    auto exitOf = [](pid_t child) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that did not exit normally, for example one killed by a signal, reports -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The file starts missing, so the first init gives 1 and the next 2; each init raises the
    // stored number.
    EXPECT_EQ(exitOf(bootInChild()), 1);
    EXPECT_EQ(exitOf(bootInChild()), 2);
    // Started together, two processes still take two numbers.
    const pid_t a = bootInChild();
    // Both children are forked before either is waited for, so they may initialise at the same
    // moment. They must still take 3 and 4, in either order.
    const pid_t b = bootInChild();
    const int first = exitOf(a);
    const int second = exitOf(b);
    EXPECT_EQ(std::min(first, second), 3);
    EXPECT_EQ(std::max(first, second), 4);
}
