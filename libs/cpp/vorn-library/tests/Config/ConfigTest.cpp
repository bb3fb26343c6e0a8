/*
 * Tests the configuration tree. It covers loading INI text into nested nodes and merging a second
 * load, typed reads of text, integers, booleans and durations with and without defaults, and
 * %name% expansion through the configuration's variables and then the environment. It also covers
 * writing values back as readable text and concurrent use. Each test builds its own Config, mostly
 * behind a shared_ptr because root() needs a shared owner, and reads back through find(), node()
 * and value<T>(): find() returns null for a missing child, while node() creates it. The last test
 * loads the platform's own configuration file from the source tree.
 */
#include <Vorn/Config/Config.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Vorn::Config::Config;
using Vorn::Config::Node;
using namespace std::chrono_literals;

namespace {

// Parses the text as an INI file and loads it into the given configuration, or into a fresh shared
// one when none is passed. Passing an existing config exercises merging. The config is returned so
// a check can read it at once.
std::shared_ptr<Config> loadText(const std::string& text, std::shared_ptr<Config> config = nullptr)
{
    if (!config)
        config = std::make_shared<Config>();
    Vorn::Data::IniFile ini;
    ini.fromString(text);
    config->load(ini);
    return config;
}

// Collects the names of the node's direct children only, into a set, so the checks ignore the
// order nodes() yields them in.
std::set<std::string> childNames(const std::shared_ptr<Node>& node)
{
    std::set<std::string> names;
    for (const auto& [name, child] : node->nodes())
        names.insert(name);
    return names;
}

// A node holding the text, for reading it back typed.
std::shared_ptr<Node> holding(Config& config, const std::string& text)
{
    // Every call overwrites the same "probe" child, so a loop of cases reads each text through one
    // node.
    config.setValue("probe", text);
    return config.find("probe");
}

} // namespace

TEST(ConfigTest, LoadsDottedSectionsAndRepeatedKeys)
{
    // A key before any section is dropped. A dotted name nests ([a.b] lands under a), and an empty
    // part between dots or an empty name makes a child named "". A repeated key keeps its first
    // value and gets the later ones as children. A section given again replaces the earlier key's
    // value.
    auto config = loadText("top=dropped\n"
                           "[a]\nx=1\n[a.b]\ny=2\n"
                           "[r]\nk=1\nk=2\nk=3\n"
                           "[d]\nk=old\n[d]\nk=new\n"
                           "[a..c]\nz=3\n[]\ne=4\n");
    EXPECT_EQ(childNames(config->root()), (std::set<std::string>{"a", "r", "d", ""}));
    const auto a = config->find("a");
    EXPECT_EQ(childNames(a), (std::set<std::string>{"x", "b", ""}));
    EXPECT_EQ(a->value<int>("x"), 1);
    EXPECT_EQ(a->find("b")->value<std::string>("y"), "2");
    EXPECT_EQ(a->find("")->find("c")->value<int>("z"), 3);
    EXPECT_EQ(config->find("")->value<std::string>("e"), "4");

    // Worked: k=1, k=2, k=3 give k the text 1, with child "1" holding 2 and child "2" holding 3.
    const auto k = config->find("r")->find("k");
    EXPECT_EQ(k->value<std::string>(), "1");
    EXPECT_EQ(childNames(k), (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(k->value<std::string>("1"), "2");
    EXPECT_EQ(k->value<std::string>("2"), "3");

    EXPECT_EQ(config->find("d")->value<std::string>("k"), "new");

    // Loading again merges: new keys join, existing values are replaced, children stay.
    loadText("[r]\nk=9\nj=5\n", config);
    // The handle k taken before the second load sees the new value, so the merge updates the
    // existing node in place and keeps its children.
    EXPECT_EQ(k->value<std::string>(), "9");
    EXPECT_EQ(k->value<std::string>("2"), "3");
    EXPECT_EQ(config->find("r")->value<int>("j"), 5);
    EXPECT_EQ(config->find("a")->value<int>("x"), 1);

    // Text with only a key before any section loads no node at all.
    EXPECT_TRUE(loadText("k=1\n")->nodes().empty());
}

TEST(ConfigTest, MissingAndEmptyChildren)
{
    auto config = loadText("[s]\nk=\n");
    const auto s = config->find("s");
    // An empty value reads as 0, false and 0ms.
    EXPECT_EQ(s->value<int>("k"), 0);
    EXPECT_FALSE(s->value<bool>("k"));
    EXPECT_EQ(s->value<std::chrono::milliseconds>("k"), 0ms);
    // An existing empty child gives the typed empty reading, a missing one the default.
    EXPECT_EQ(s->value<int>("k", 42), 0);
    EXPECT_EQ(s->value<bool>("k", true), false);
    EXPECT_EQ(s->value<std::chrono::milliseconds>("k", 5s), 0ms);
    EXPECT_EQ(s->value("k", "dflt"), "");
    EXPECT_EQ(s->value<int>("missing", 42), 42);
    EXPECT_EQ(s->value("missing", "dflt"), "dflt");
    EXPECT_EQ(s->value("missing", true), true);
    // Without a default, reading a missing child throws, and the message names the key.
    try {
        s->value<std::string>("missing");
        FAIL() << "read a missing node";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Config: node not found | name=missing");
    }
    // find() never creates, so it returns null here.
    EXPECT_EQ(s->find("missing"), nullptr);
    EXPECT_NE(s->node("missing"), nullptr); // node() creates it
    // Once node() has created the child it is no longer missing, so the read that threw above now
    // gives empty text.
    EXPECT_EQ(s->value<std::string>("missing"), "");
}

TEST(ConfigTest, ExpandsVariablesThenEnvironment)
{
    Config config;
    int dateCalls = 0;
    // "loop" refers to itself; the case below shows it expands once and is not expanded again,
    // ending as %loop%x.
    config.variables()
        .set("dataPath", "C:\\Data")
        .set("date", [&dateCalls] { return "day" + std::to_string(++dateCalls); })
        .set("loop", "%loop%x");
    // Setting a name again is ignored: the first value set for a name stays.
    config.variables().set("dataPath", "ignored");
    ::setenv("VORN_CONFIG_TEST_HOME", "/home/test", 1);
    ::unsetenv("VORN_CONFIG_TEST_UNSET");

    struct Case {
        const char* text;
        const char* expanded;
    };
    // An unknown name and a lone % are left as written. A name not among the variables is looked
    // up in the environment, and an unset one is left as written while the rest of the text still
    // expands.
    for (const Case& c : {Case{"%dataPath%\\Logs", "C:\\Data\\Logs"},
                          {"%undefined%/x", "%undefined%/x"},
                          {"%VORN_CONFIG_TEST_HOME%/cfg", "/home/test/cfg"},
                          {"%VORN_CONFIG_TEST_UNSET%%VORN_CONFIG_TEST_HOME%", "%VORN_CONFIG_TEST_UNSET%/home/test"},
                          {"%loop%", "%loop%x"},
                          {"100%", "100%"},
                          {"%dataPath%%dataPath%", "C:\\DataC:\\Data"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config.variables().eval(c.text), c.expanded);
    }
    // The date function counts its calls, so two reads of the same node give different text.
    const auto node = holding(config, "%date%");
    const std::string first = node->value<std::string>();
    EXPECT_NE(node->value<std::string>(), first); // a function runs at every expansion
    // The stored text is expanded when it is read, not when it is set.
    config.setValue("path", "%dataPath%/x");
    EXPECT_EQ(config.value<std::string>("path"), "C:\\Data/x");
}

TEST(ConfigTest, ReadsDurations)
{
    Config config;
    config.variables().set("period", "2min");
    struct Case {
        const char* text;
        std::chrono::milliseconds value;
    };
    // A bare number is milliseconds. The suffixes ms, s, min and h are taken in any case, empty
    // reads as 0, and variables expand before the text is parsed.
    for (const Case& c : {Case{"90", 90ms},
                          {"90ms", 90ms},
                          {"5s", 5000ms},
                          {"2min", 120000ms},
                          {"1h", 3600000ms},
                          {"5S", 5000ms},
                          {"2MIN", 120000ms},
                          {"", 0ms},
                          {"%period%", 120000ms},
                          // The longest the clocks hold (their nanoseconds in 64 bits).
                          {"1281023h", std::chrono::milliseconds(1281023LL * 3600000)},
                          {"76861433min", std::chrono::milliseconds(76861433LL * 60000)},
                          {"2147483647s", std::chrono::milliseconds(2147483647LL * 1000)}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(holding(config, c.text)->value<std::chrono::milliseconds>(), c.value);
    }
    // The blanks at a value's end and an inline comment are taken away, never read as the duration.
    for (const char* written : {"5s ", "5s ; five seconds", "5s\t# five seconds"}) {
        SCOPED_TRACE(written);
        EXPECT_EQ(holding(config, written)->value<std::chrono::milliseconds>(), 5000ms);
    }
    // A fraction, a leading blank, a blank before the unit, a sign, an unknown or lone unit, and a
    // ';' with no blank before it all throw. The message holds the whole text.
    for (const char* bad : {"1.5s", " 5s", "5 s", "-5", "5sec", "s", "5s;x"}) {
        SCOPED_TRACE(bad);
        try {
            holding(config, bad)->value<std::chrono::milliseconds>();
            ADD_FAILURE() << "accepted";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid duration value | value=") + bad);
        }
    }
    // 12345678901 exceeds 2147483647 and throws std::out_of_range rather than the library's
    // exception.
    EXPECT_THROW(holding(config, "12345678901")->value<std::chrono::milliseconds>(), std::out_of_range);
    // Longer than the clocks hold: it would wrap round where it is compared with a clock's time.
    for (const char* tooLong : {"1281024h", "3000000h", "2147483647h", "76861434min"}) {
        SCOPED_TRACE(tooLong);
        try {
            holding(config, tooLong)->value<std::chrono::milliseconds>();
            ADD_FAILURE() << "accepted";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid duration value | value=") + tooLong + " | longest=1281023h");
        }
    }
    // Read by its key, the error names the key as well.
    config.node("server")->setValue("timeout", "5 minutes");
    // The read with a default throws just as the one without does: a default covers only a missing
    // key, never an unreadable one.
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { config.node("server")->value<std::chrono::milliseconds>("timeout"); },
             [&] { config.node("server")->value<std::chrono::milliseconds>("timeout", 0ms); }}) {
        try {
            read();
            ADD_FAILURE() << "accepted";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid duration value | value=5 minutes | name=timeout");
        }
    }
}

TEST(ConfigTest, ReadsBooleansAndIntegers)
{
    Config config;
    config.variables().set("on", "yes");
    // True is 1, true or yes in any case. A leading ! negates, so !0 and an undefined variable
    // behind ! read as true. Blanks at the end and a comment after a blank are dropped.
    for (const char* yes :
         {"1", "TRUE", "Yes", "!0", "!false", "!NO", "!%undefinedFlag%", "%on%", "1 ", "1 ; loopback only", "yes #"}) {
        SCOPED_TRACE(yes);
        EXPECT_TRUE(holding(config, yes)->value<bool>());
    }
    // Everything else is false, including on, enabled and a leading blank. It also includes 1;x,
    // where the ';' follows no blank and so stays part of the value.
    for (const char* no : {"", "0", "no", "on", "!1", "!true", "enabled", "!%on%", " 1", "1;x", "; 1"}) {
        SCOPED_TRACE(no);
        EXPECT_FALSE(holding(config, no)->value<bool>());
    }
    struct Case {
        const char* text;
        int value;
    };
    // Integers take leading blanks and a sign and stop at the first non-digit. No digits give 0,
    // and a value beyond int clamps to INT_MAX or INT_MIN, as 2147483648 does.
    for (const Case& c : {Case{"8080", 8080},
                          {"12abc", 12},
                          {"  -7", -7},
                          {"+5", 5},
                          {"abc", 0},
                          {"", 0},
                          {"99999999999", INT_MAX},
                          {"-99999999999", INT_MIN},
                          {"2147483648", INT_MAX},
                          {"-2147483648", INT_MIN}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(holding(config, c.text)->value<int>(), c.value);
    }
}

TEST(ConfigTest, SetValueStoresReadableText)
{
    auto config = std::make_shared<Config>();
    const auto server = config->node("server");
    // setValue returns the node it was called on, so calls chain. Booleans are stored as 1 and 0.
    server->setValue("port", 8080)->setValue("enabled", true)->setValue("off", false)->setValue("name", "api");
    EXPECT_EQ(server->value<int>("port"), 8080);
    EXPECT_EQ(server->value<std::string>("enabled"), "1");
    EXPECT_EQ(server->value<std::string>("off"), "0");
    EXPECT_TRUE(server->value<bool>("enabled"));

    // A duration is stored as its count of milliseconds, with no unit.
    server->setValue("timeout", std::chrono::milliseconds(1500));
    EXPECT_EQ(server->value<std::string>("timeout"), "1500");
    // Durations beyond 32 bits of milliseconds still read back exactly.
    for (auto d : {std::chrono::milliseconds(30 * 24h), std::chrono::milliseconds(3000000000s), 0ms}) {
        server->setValue("long", d);
        EXPECT_EQ(server->value<std::chrono::milliseconds>("long"), d);
    }
    // What the reader would refuse is refused when written.
    for (auto d : {std::chrono::milliseconds(3000000001LL), std::chrono::milliseconds(-5)}) {
        // Each refused write throws ArgumentException.
        EXPECT_THROW(server->setValue("odd", d), Vorn::ArgumentException) << d.count();
    }
    // A refused write leaves no child behind.
    EXPECT_FALSE(server->find("odd"));

    // Setting an existing child keeps its own children.
    server->node("port")->setValue("1", "x");
    server->setValue("port", 9090);
    EXPECT_EQ(server->find("port")->value<std::string>("1"), "x");
    // root() gives the Config itself back as a shared pointer.
    EXPECT_EQ(config->root().get(), config.get());
}

TEST(ConfigTest, RootNeedsASharedOwner)
{
    Config config;
    // A Config on the stack has no shared owner, so root() throws std::bad_weak_ptr, as
    // shared_from_this does in that case.
    EXPECT_THROW(config.root(), std::bad_weak_ptr);
}

TEST(ConfigTest, ConcurrentReadsAndWritesKeepTheTreeWhole)
{
    auto config = std::make_shared<Config>();
    config->variables().set("n", "7");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads each make 500 passes over ten sections. Each pass writes the thread's own key
    // and a shared key holding a variable, then reads every section, so a torn tree or a lost
    // expansion shows up as a wrong read or a wrong count.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const auto section = config->node(Vorn::format("s%d", i % 10));
                section->setValue(Vorn::format("k%d", t), i);
                section->setValue("v", "%n%");
                if (section->value<int>("v") != 7)
                    ++failures;
                for (const auto& [name, child] : config->nodes())
                    (void)child->value<std::string>();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // Ten sections s0 to s9, each holding k0 to k3 from the four threads plus v: five children.
    EXPECT_EQ(config->nodes().size(), 10u);
    EXPECT_EQ(config->find("s9")->nodes().size(), 5u);
}

TEST(ConfigTest, ReadsThePlatformConfiguration)
{
    auto config = std::make_shared<Config>();
    config->variables().set("platformPath", "/opt/vorn").set("date", [] { return std::string("2026-01-02"); });
    Vorn::Data::IniFile ini;
    // Reads the repository's platform.ini, so these checks follow that file as it stands.
    ini.open(VORN_TEST_SOURCE_DIR "/../../../../config/platform.ini");
    config->load(ini);

    const auto platform = config->node("platform");
    ::setenv("VORN_DATA_PATH", "/srv/vorn-data", 1);
    // dataPath comes from the environment here; the configuration variable set below serves the
    // later reads.
    EXPECT_EQ(platform->value<std::string>("dataPath"), "/srv/vorn-data");
    ::unsetenv("VORN_DATA_PATH");
    config->variables().set("dataPath", "/srv/vorn-data");
    EXPECT_EQ(platform->value<std::string>("bootLogFile"), "/srv/vorn-data/bootlog-2026-01-02.txt");
    EXPECT_TRUE(platform->value<bool>("logAllExceptions", false));
    EXPECT_EQ(platform->value("pidFilename", "VornPlatform.pid"), "VornPlatform.pid");

    EXPECT_EQ(config->node("memCache")->value<int>("size", 0), 102400);

    const auto queues = config->node("taskQueues")->node("queues");
    EXPECT_EQ(childNames(queues), (std::set<std::string>{"default", "reports"}));
    EXPECT_EQ(queues->node("default")->value<int>("workers", 1), 4);
    EXPECT_EQ(queues->node("reports")->value<int>("workers", 1), 2);

    EXPECT_EQ(config->node("messages")->value<int>("port", -1), 8095);

    const auto plugins = config->node("plugins");
    // Each default differs from the expected value, so every check proves the file supplies the
    // setting.
    EXPECT_EQ(plugins->node("dll")->value("mask", "*plugin_*.dll"), "*plugin_*.so");
    EXPECT_EQ(plugins->node("dll")->value("path", ""), "/opt/vorn");
    const auto php = plugins->node("php");
    EXPECT_EQ(php->value("phpDaemonWorkerScript", "x"), "/usr/bin/php");
    EXPECT_EQ(php->value("phpDaemonWorkerParams", "x"), "\"/opt/vorn/php/worker.php\"");
    EXPECT_EQ(php->value<std::chrono::milliseconds>("responseTimeout", 0ms), 600000ms);
    EXPECT_EQ(php->value<int>("maxWorkers", 0), 20);
    EXPECT_EQ(php->value<int>("maxRequests", 0), 500);
    EXPECT_EQ(php->value<std::chrono::milliseconds>("backlogTimeout", 0ms), 600000ms);
    EXPECT_EQ(php->value<int>("stopTimeout", 0), 5000);
    EXPECT_EQ(php->node("env")->value<std::string>("APP_ENV"), "production");
    EXPECT_EQ(php->node("env")->value<std::string>("VORN_PHP_PLUGINS"), "/opt/vorn/php-plugins");
    // The log filter holds two entries keyed by method patterns, both read as false.
    const auto logFilter = plugins->node("log")->nodes();
    EXPECT_EQ(logFilter.size(), 2u);
    EXPECT_FALSE(logFilter.at("Platform.getMetrics")->value<bool>());
    EXPECT_FALSE(logFilter.at("*.ping")->value<bool>());

    const auto server = config->node("server");
    EXPECT_TRUE(server->value<bool>("enabled", false));
    EXPECT_EQ(server->value<int>("port", -1), 0);
    EXPECT_EQ(server->value<std::chrono::milliseconds>("timeout", 0ms), 300000ms);
    EXPECT_EQ(server->value<int>("maxConnections", 0), 50);
    EXPECT_TRUE(server->value<bool>("rpcLocalhostOnly", false));
    EXPECT_TRUE(server->value<bool>("httpEnabled", false));
    EXPECT_TRUE(server->value<bool>("httpLocalhostOnly", false));

    const auto metrics = config->node("metricsMonitor");
    EXPECT_FALSE(metrics->value<bool>("enable", true));
    EXPECT_EQ(metrics->value<std::string>("baseUrl"), "http://127.0.0.1:8125");
    EXPECT_EQ(metrics->value<std::string>("path"), "/metrics");
    EXPECT_EQ(metrics->value<std::chrono::milliseconds>("period", 1000ms), 10000ms);
}
