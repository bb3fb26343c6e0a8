#include "support/HostFolder.h"
#include "support/TestSupport.h"

#include <Vorn/Config/Config.h>
#include <Vorn/Config/Variables.h>
#include <Vorn/Data/IniFile.h>
#include <VornPlatform/Platform/ConfigKeys.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using VornPlatform::checkConfigText;

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(ConfigKeysTest, MistakesAreNamedWithFileLineAndKey)
{
    struct Case {
        const char* text;
        const char* warning;
    };
    const Case cases[] = {
        {"[server]\nhtttpEnabled=1\n",
         "Configuration key is not read by the platform | file=p.ini | line=2 | section=server | key=htttpEnabled"},
        {"[server]\nport=abc\n",
         "Configuration value cannot be read as its type | file=p.ini | line=2 | section=server | key=port | "
         "type=integer | value=abc"},
        {"[server]\ntimeout=5 minutes\n",
         "Invalid duration value | file=p.ini | line=2 | section=server | key=timeout | value=5 minutes"},
        {"[server]\nenabled=maybe\n", "key=enabled | type=boolean | value=maybe"},
        {"[memCache]\nsize=10MB\n", "key=size | type=integer | value=10MB"},
        {"[platform\ndataPath=/x\n", "Configuration section header without ']' is ignored | file=p.ini | line=1"},
        {"[platform]\n\nbootLogFile\n", "Configuration line is not key=value and is ignored | file=p.ini | line=3"},
        {"=value\n", "Configuration line is not key=value and is ignored | file=p.ini | line=1"},
        {"dataPath=/x\n[platform]\n", "Configuration key before the first section is ignored | file=p.ini | line=1 | "
                                      "key=dataPath"},
        {"[taskQueues.queues.reports]\nworker=3\n", "section=taskQueues.queues.reports | key=worker"},
        // The reader compares names exactly: another letter case is another name.
        {"[server]\nPort=31025\n",
         "Configuration key is not read by the platform | file=p.ini | line=2 | section=server | key=Port | "
         "didYouMean=port"},
        {"[platform]\nLOGALLEXCEPTIONS=Yes\n", "key=LOGALLEXCEPTIONS | didYouMean=logAllExceptions"},
        {"[DataStore]\ntransactionIdleLimit=2s\n",
         "Configuration section is not read: names are case-sensitive | file=p.ini | line=1 | section=DataStore | "
         "didYouMean=dataStore"},
        {"[TaskQueues.queues.reports]\nworkers=3\n", "didYouMean=taskQueues.queues.reports"},
        // Each dot begins a section: the queue read is "rep", without the settings.
        {"[taskQueues.queues.rep.orts]\nworkers=3\n",
         "Configuration setting is lost: a dot in a queue's name begins a section of its own; the queue's settings "
         "are not read | file=p.ini | line=2 | section=taskQueues.queues.rep.orts | key=workers | readAsQueue=rep"},
        // The first value applies; the second is read by nobody.
        {"[server]\nport=31025\nport=31026\n",
         "Configuration key is given twice; the first value applies | file=p.ini | line=3 | section=server | "
         "key=port | firstLine=2"},
        // A section given again replaces what the earlier one set: its value is the one read.
        {"[server]\nport=1\n[memCache]\n[server]\nport=2\n",
         "Configuration key is given again in a later header of its section; the later value applies | file=p.ini | "
         "line=5 | section=server | key=port | earlierLine=2"},
        // A blank number or switch reads as 0 or false: the feature is off.
        {"[server]\nenabled=\n", "Configuration value cannot be read as its type | file=p.ini | line=2 | "
                                 "section=server | key=enabled | type=boolean | value="},
        {"[memCache]\nsize=\n", "key=size | type=integer | value="},
        // Lines end where the reader ends them: CR alone, CR LF as one end, LF.
        {"[server]\rport=abc\r", "Configuration value cannot be read as its type | file=p.ini | line=2 | "
                                 "section=server | key=port"},
        {"[server]\r\n\r\nPort=1\r\n", "line=3 | section=server | key=Port | didYouMean=port"},
        {"[server]\nport=1\rport=2\r\n", "given twice; the first value applies | file=p.ini | line=3 | "
                                         "section=server | key=port | firstLine=2"},
        // A value is checked as the reader reads it: variables expanded, by the plain values' rule,
        // the finding naming the variable. One not defined is read as it is written.
        {"[plugins]\nstopLimit=%VORN_TEST_UNSET_LIMIT%\n",
         "Invalid duration value | file=p.ini | line=2 | section=plugins | key=stopLimit | "
         "value=%VORN_TEST_UNSET_LIMIT% | undefinedVariable=VORN_TEST_UNSET_LIMIT"},
        {"[server]\nport=%VP%\n", "Port out of range: a port is 0 to 65535 | file=p.ini | line=2 | section=server | "
                                  "key=port | value=70000 | readAs=70000 | variable=VP"},
        {"[memCache]\nsize=%size%0\n", "Setting cannot be read as its type: the setting takes no unit; write a whole "
                                       "number in decimal digits, without a unit | file=p.ini | line=2 | "
                                       "section=memCache | key=size | type=integer | value=10MB0 | variable=size"},
        // A guard switch that is no boolean would read as false: the API open to all, checks off.
        {"[server]\nrpcLocalhostOnly=on\n",
         "Setting cannot be read as its type: write 1, 0, true, false, yes or no; other text reads as false, which "
         "would let in or pass what it guards | file=p.ini | line=2 | section=server | key=rpcLocalhostOnly | "
         "type=boolean | value=on"},
        {"[server]\ntimeout = 30\n", "Setting out of range: 0 (none) or 1s or more | file=p.ini | line=2 | "
                                     "section=server | key=timeout | value=30"},
        {"[server]\nenabled=%off%\n", "key=enabled | type=boolean | value=off | readAs=false | variable=off"},
        // The port bound is the reader's number, whatever follows it.
        {"[server]\nport=70000x\n", "Port out of range: a port is 0 to 65535 | file=p.ini | line=2 | "
                                    "section=server | key=port | value=70000x | readAs=70000"},
        {"[messages]\nport=65536 \n", "section=messages | key=port | value=65536 | readAs=65536"},
        // Longer than the clocks hold: it would wrap round to a short time where it is compared.
        {"[dataStore]\ntransactionIdleLimit=3000000h\n",
         "Invalid duration value | file=p.ini | line=2 | section=dataStore | key=transactionIdleLimit | "
         "value=3000000h | longest=1281023h"},
        {"[server]\ntimeout=%long%\n", "key=timeout | value=76861434min | longest=1281023h | variable=long"},
        // A value is expanded once, as the host reads it: a variable whose value names another is
        // read as that name, never as the other's value.
        {"[server]\nport=%VORN_TEST_NAMES_PORT%\n",
         "Configuration value cannot be read as its type | file=p.ini | line=2 | section=server | key=port | "
         "type=integer | value=%VORN_TEST_FAR_PORT% | readAs=0 | variable=VORN_TEST_NAMES_PORT"},
        {"[server]\ntimeout=%VORN_TEST_NAMES_LIMIT%\n",
         "Invalid duration value | file=p.ini | line=2 | section=server | key=timeout | "
         "value=%VORN_TEST_FAR_LIMIT% | variable=VORN_TEST_NAMES_LIMIT"},
        {"[server]\nenabled=%VORN_TEST_NAMES_SWITCH%\n",
         "key=enabled | type=boolean | value=%VORN_TEST_FAR_SWITCH% | readAs=false"},
        // A number beyond its type's range would be read clamped: a guard's stops the boot.
        {"[memCache]\nsize=99999999999\n", "Setting cannot be read as its type: the number lies beyond what the "
                                           "setting holds | file=p.ini | line=2 | section=memCache | key=size | "
                                           "type=integer | value=99999999999 | largest=2147483647"},
        {"[messages]\nhistoryMaxBytes=-9223372036854775809\n",
         "key=historyMaxBytes | type=byteSize | value=-9223372036854775809 | least=-9223372036854775808"},
    };
    Vorn::Config::Variables variables;
    variables.set("VP", "70000").set("size", "10MB").set("off", "off").set("long", "76861434min");
    const std::map<std::string, std::string> environment = {
        {"VORN_TEST_NAMES_PORT", "%VORN_TEST_FAR_PORT%"},     {"VORN_TEST_FAR_PORT", "70000"},
        {"VORN_TEST_NAMES_LIMIT", "%VORN_TEST_FAR_LIMIT%"},   {"VORN_TEST_FAR_LIMIT", "5s"},
        {"VORN_TEST_NAMES_SWITCH", "%VORN_TEST_FAR_SWITCH%"}, {"VORN_TEST_FAR_SWITCH", "1"}};
    for (const auto& [name, value] : environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> warnings = checkConfigText("p.ini", c.text, variables);
        ASSERT_EQ(warnings.size(), 1u) << joined(warnings);
        EXPECT_NE(warnings.front().find(c.warning), std::string::npos) << warnings.front();
    }
    for (const auto& [name, value] : environment) {
        ::unsetenv(name.c_str());
    }
    // Within the section given again, its own first value applies.
    const auto again = checkConfigText("p.ini", "[server]\nport=1\n[server]\nport=2\nport=3\n");
    ASSERT_EQ(again.size(), 2u) << joined(again);
    EXPECT_NE(again[1].find("line=5 | section=server | key=port | firstLine=4"), std::string::npos) << again[1];
}

TEST(ConfigKeysTest, WarningsNeverShowASecret)
{
    struct Case {
        const char* text;
        const char* warning;
    };
    const Case cases[] = {
        {"[plugins.php.env]\nDB_PASSWORD=Sup3rSecret  \n",
         "Configuration value ends in blanks, which belong to the value | file=p.ini | line=2 | "
         "section=plugins.php.env | key=DB_PASSWORD | trailingBlanks=2"},
        // What a typed value would lose as a comment belongs to a text: the check says so, as for ';'.
        {"[plugins.php.env]\nDB_PASSWORD=Sup3rSecret # x\n",
         "Configuration text value holds '#' after a blank, which belongs to the value: a comment stands on a line of "
         "its own | file=p.ini | line=2 | section=plugins.php.env | key=DB_PASSWORD | at=13"},
        {"[plugins.php.env]\nDB_PASSWORD Sup3rSecret\n",
         "Configuration line is not key=value and is ignored | file=p.ini | line=2 | text=****"},
        {"[server] apiKey Sup3rSecret\n",
         "Configuration text after a section header is ignored | file=p.ini | line=1 | section=server | text=****"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string warnings = joined(checkConfigText("p.ini", c.text));
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        EXPECT_EQ(warnings.find("Sup3rSecret"), std::string::npos) << warnings;
    }
}

// The check's warnings name these lines as the ones that apply (see above): the reader agrees.
TEST(ConfigKeysTest, TheReaderReadsTheValueTheCheckSaysApplies)
{
    struct Case {
        const char* text;
        const char* value;
    };
    const Case cases[] = {
        {"[server]\nport=1\nport=2\n", "1"},
        {"[server]\nport=1\n[memCache]\n[server]\nport=2\nport=3\n", "2"},
        {"\xEF\xBB\xBF\t[server]\n\tport\t=\t4\n", "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Vorn::Data::IniFile ini;
        ini.fromString(c.text);
        Vorn::Config::Config config;
        config.load(ini);
        EXPECT_EQ(config.node("server")->value("port", ""), c.value);
    }
}

// Lines the reader applies are quiet, lines it passes over are warned: quoted names, control bytes
// and blanks beyond space and tab are taken as the reader takes them.
TEST(ConfigKeysTest, TheCheckWarnsExactlyWhereTheReaderPassesALineOver)
{
    struct Case {
        std::string text;
        const char* key;               // in [server]
        const char* value;             // as the reader reads it; null: not read
        const char* warning = nullptr; // on a line the reader reads, but not as it looks
    };
    const Case cases[] = {
        {"[server]\n\"enabled\"=0\n", "enabled", "0"},
        {"[server]\n\"port\" = 7\n", "port", "7"},
        // 0x0E to 0x20 are blanks to the reader, before a header as before a key.
        {"\x1B[server]\nport=5\n", "port", "5"},
        {"[server]\n\x0Fport=5\n", "port", "5"},
        // Control bytes in a value are dropped.
        {"[server]\nport=5\x01\n", "port", "5"},
        // Below 0x0E (but line ends) a control byte is no blank: the header or key is not read.
        {"\x01[server]\nport=5\n", "port", nullptr},
        {"[server]\nport\x01=5\n", "port", nullptr},
        // A quote doubled inside a quoted name is one quote: another key.
        {"[server]\n\"po\"\"rt\"=5\n", "port", nullptr},
        // A blank after a number, and an inline comment, are kept as text and taken away by the
        // number's read: quiet.
        {"[server]\nport=5 \n", "port", "5 "},
        {"[server]\nport=5 ; the API\n", "port", "5 ; the API"},
        {"[server]\nport= 5\x01\t\n", "port", "5"},
        // "!" negates: "!no" and "!0" are true. Not written as a switch is written, so the check
        // says how it is read.
        {"[server]\nenabled=!no\n", "enabled", "!no",
         "cannot be read as its type | file=p.ini | line=2 | section=server | key=enabled | type=boolean | "
         "value=!no | readAs=true"},
        {"[server]\nport=12abc\n", "port", "12abc", "type=integer | value=12abc | readAs=12"},
        // The reader passes over the rest of a header's line: a key there is lost, other text ignored.
        {"[server] port=5\n", "port", nullptr,
         "Configuration setting is lost: a key after a section header on its line is not read; give it a line of "
         "its own | file=p.ini | line=1 | section=server | key=port"},
        {"[server] junk\nport=5\n", "port", "5",
         "Configuration text after a section header is ignored | file=p.ini | line=1 | section=server | text=junk"},
        {"[server] ; note\nport=5\n", "port", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        Vorn::Data::IniFile ini;
        ini.fromString(c.text);
        Vorn::Config::Config config;
        config.load(ini);
        const auto server = config.find("server");
        const auto read = server ? server->find(c.key) : nullptr;
        const std::vector<std::string> warnings = checkConfigText("p.ini", c.text);
        if (c.value != nullptr) {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->value<std::string>(), c.value);
            if (c.warning != nullptr) {
                EXPECT_NE(joined(warnings).find(c.warning), std::string::npos) << joined(warnings);
            } else {
                EXPECT_EQ(joined(warnings), "");
            }
        } else {
            EXPECT_FALSE(read);
            EXPECT_FALSE(warnings.empty());
            if (c.warning != nullptr) {
                EXPECT_NE(joined(warnings).find(c.warning), std::string::npos) << joined(warnings);
            }
        }
    }
}

TEST(ConfigKeysTest, TheLineTooLongForTheReaderIsNamed)
{
    struct Case {
        std::string text;
        int line;
    };
    const std::string value1022(1022, 'v');
    const Case cases[] = {
        {"[s]\nk=" + value1022 + "\n", 0},
        {"[s]\nk=" + value1022 + "v\n", 2},
        // Control bytes are dropped from a value, and do not count.
        {"[s]\nk=\x01" + value1022 + "\n", 0},
        {"[s]\r\rk=1\r\nk2=" + value1022 + "vv\n", 4},
        {"[" + std::string(1024, 'n') + "]\nk=1\n", 1},
        {"[s]\n" + std::string(1024, 'k') + "=1\n", 2},
        // Before the first header the reader reads nothing.
        {"k=" + value1022 + "vv\n[s]\n", 0},
        // Nor the lines of a broken header's section: the line named is the one it refuses.
        {"[s]\n[broken\nk=" + value1022 + "vv\n[t]\nk=" + value1022 + "vv\n", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(VornPlatform::lineTooLongForTheReader(c.text), c.line);
        // The reader agrees: it refuses exactly the texts that name a line.
        Vorn::Data::IniFile ini;
        ini.fromString(c.text);
        Vorn::Config::Config config;
        bool refused = false;
        try {
            config.load(ini);
        } catch (const Vorn::GenericException& e) {
            refused = true;
            EXPECT_STREQ(e.what(), "Line too long");
        }
        EXPECT_EQ(refused, c.line != 0);
    }
}

TEST(ConfigKeysTest, ValidFilesAndForeignSectionsAreQuiet)
{
    // A byte order mark before the first line and tabs around names are read as the reader reads them.
    const std::string text = "\xEF\xBB\xBF; comment\n"
                             "# comment\n"
                             "[platform]\n"
                             "  dataPath = %platformPath%/data\n"
                             "logAllExceptions=Yes\n"
                             "[server]\n"
                             "port=31025\n"
                             "timeout=%apiTimeout%\n"
                             "stopLimit=30s\n"
                             "maxConnections=%connections%\n"
                             "[plugins.log]\n"
                             "DataStore.*=false\n"
                             "[plugins.php.env]\n"
                             "ANY_NAME=any value\n"
                             "[taskQueues.queues.reports]\n"
                             "workers=3\n"
                             // Sections the platform does not read may belong to a plug-in.
                             "[samplePlugin]\n"
                             "anything=at all\n"
                             "[plugins.sample]\n"
                             "greeting=hello\n"
                             "[server]\r\n"
                             "httpEnabled=1\r\n"
                             // The negated variable: true while it is not defined, else its opposite.
                             "enabled=!%VORN_TEST_UNSET_SWITCH%\n"
                             "rpcLocalhostOnly=!%apiOpen%\n"
                             "\t[memCache]\n"
                             "\tsize\t=\t10\n"
                             "[dataStore]\n"
                             "transactionIdleLimit=1281023h\n";
    Vorn::Config::Variables variables;
    variables.set("apiTimeout", "30s").set("connections", "8").set("apiOpen", "no");
    EXPECT_EQ(joined(checkConfigText("p.ini", text, variables)), "");
}

bool setsAGuard(Vorn::Config::ValueType type)
{
    using Type = Vorn::Config::ValueType;
    return type == Type::Limit || type == Type::ByteSize || type == Type::TimeLimit || type == Type::GuardSwitch;
}

// Every setting that sets a guard stops the boot on a value it cannot read as its type, naming the
// place: read as 0, false or clamped, the guard was switched off or moved with a Warning only.
TEST(ConfigKeysTest, EveryGuardRefusesAValueItCannotReadAndTakesTheFormsItReads)
{
    using Type = Vorn::Config::ValueType;
    Vorn::Config::Variables variables;
    variables.set("blank", "").set("mebibytes", "128MiB").set("word", "maybe").set("off", "no");
    const std::vector<std::string> numberMistakes = {
        "", "0x100000", "128MiB", "30s", "1e6", "\"20\"", "99999999999999999999", "%blank%", "%mebibytes%", "; 20"};
    const std::vector<std::string> timeMistakes = {"", "%blank%", "5 s", "0x10", "5MiB", "\"2h\""};
    const std::vector<std::string> switchMistakes = {"",    "on",  "off",     "enabled", "2", "\"1\"",
                                                     "1;x", "; 1", "%blank%", "%word%",  "y", "tru"};
    // Each guard by name and type: one that lost its type would be read as another's.
    const std::map<std::pair<std::string, std::string>, Type> expected = {
        {{"tasks", "engineStopLimit"}, Type::TimeLimit},
        {{"tasks", "stopLimit"}, Type::TimeLimit},
        {{"threads", "stopLimit"}, Type::TimeLimit},
        {{"dataStore", "transactionIdleLimit"}, Type::TimeLimit},
        {{"resourceMonitor", "monitorIdleLimit"}, Type::TimeLimit},
        {{"plugins", "stopLimit"}, Type::TimeLimit},
        {{"plugins", "servicesStopLimit"}, Type::TimeLimit},
        {{"plugins.php", "backlogTimeout"}, Type::TimeLimit},
        {{"plugins.php", "responseTimeout"}, Type::TimeLimit},
        {{"server", "timeout"}, Type::TimeLimit},
        {{"server", "stopLimit"}, Type::TimeLimit},
        {{"dataStore", "maxOpenTransactions"}, Type::Limit},
        {{"messagingClient", "maxConnections"}, Type::Limit},
        {{"server", "maxConnections"}, Type::Limit},
        {{"memCache", "size"}, Type::Limit},
        {{"messages", "historyMaxMessages"}, Type::Limit},
        {{"messages", "maxSubscriptionsPerConnection"}, Type::Limit},
        {{"messages", "maxSubscriptions"}, Type::Limit},
        {{"plugins.php", "maxWorkers"}, Type::Limit},
        {{"plugins.php", "maxRequests"}, Type::Limit},
        {{"plugins.php", "stopTimeout"}, Type::Limit},
        {{"taskQueues.queues.*", "workers"}, Type::Limit},
        {{"messages", "maxUntakenBytes"}, Type::ByteSize},
        {{"dataStore", "maxOpenTransactionBytes"}, Type::ByteSize},
        {{"dataStore", "maxStoredBytes"}, Type::ByteSize},
        {{"messages", "historyMaxBytes"}, Type::ByteSize},
        {{"server", "rpcLocalhostOnly"}, Type::GuardSwitch},
        {{"server", "httpLocalhostOnly"}, Type::GuardSwitch},
        {{"messagingClient", "verifyPeer"}, Type::GuardSwitch},
    };
    std::map<std::pair<std::string, std::string>, Type> guards;
    for (const VornPlatform::ConfigKey& key : VornPlatform::platformConfigKeys()) {
        if (!setsAGuard(key.type)) {
            continue;
        }
        guards.emplace(std::make_pair(std::string(key.section), std::string(key.key)), key.type);
        const std::string header = "[" + std::string(key.section) + "]\n" + std::string(key.key) + "=";
        const std::string place =
            "file=p.ini | line=2 | section=" + std::string(key.section) + " | key=" + std::string(key.key) + " |";
        const std::vector<std::string>& mistakes = key.type == Type::TimeLimit     ? timeMistakes
                                                   : key.type == Type::GuardSwitch ? switchMistakes
                                                                                   : numberMistakes;
        for (const std::string& value : mistakes) {
            SCOPED_TRACE(header + value);
            const std::vector<std::string> findings = checkConfigText("p.ini", header + value + "\n", variables);
            ASSERT_EQ(findings.size(), 1u) << joined(findings);
            EXPECT_TRUE(VornPlatform::stopsTheBoot(findings.front())) << findings.front();
            EXPECT_NE(findings.front().find(place), std::string::npos) << findings.front();
        }
        // What the type reads stays quiet (the range each setting takes is checked where it is read),
        // the blanks at the end and an inline comment taken away.
        const std::vector<std::string> accepted =
            key.type == Type::TimeLimit ? std::vector<std::string>{"2h", "90min", "3600000", "2h ", "2h ; two hours"}
            : key.type == Type::ByteSize
                ? std::vector<std::string>{"1",        "+1048576",       "4294967296", "9223372036854775807",
                                           "1048576 ", "1048576 # bytes"}
            : key.type == Type::GuardSwitch
                ? std::vector<std::string>{"1",  "0",  "true", "false", "yes",   "no",      "TRUE",          "No",
                                           "!0", "!1", "1 ",   "0 ",    "1 ; x", "yes # y", "!%undefinedX%", "%off%"}
                : std::vector<std::string>{"1", "+20", "2147483647", "20 ", "20 ; workers"};
        for (const std::string& value : accepted) {
            SCOPED_TRACE(header + value);
            EXPECT_EQ(joined(checkConfigText("p.ini", header + value + "\n", variables)), "");
        }
    }
    EXPECT_EQ(guards, expected);
}

// The lists come from the classes that read the keys: a key two of them claim would be read
// twice with possibly different types.
TEST(ConfigKeysTest, EachKeyHasOneReader)
{
    std::set<std::pair<std::string, std::string>> seen;
    for (const VornPlatform::ConfigKey& key : VornPlatform::platformConfigKeys()) {
        EXPECT_TRUE(seen.emplace(std::string(key.section), std::string(key.key)).second)
            << key.section << " " << key.key;
    }
    EXPECT_TRUE(seen.count({"server", "httpEnabled"}));
    EXPECT_TRUE(seen.count({"plugins.dll", "trustStore"}));
}

/// The keys of docs/settings.md, per section, with the type the row gives: a "## [section]"
/// heading, then table rows whose first column is the key in backticks and whose second the type.
std::map<std::pair<std::string, std::string>, std::string> documentedTypes()
{
    const std::filesystem::path doc =
        std::filesystem::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "../../../../../docs/settings.md";
    std::ifstream file(doc);
    EXPECT_TRUE(file) << doc;
    std::map<std::pair<std::string, std::string>, std::string> types;
    const std::regex heading(R"(^## \[([^\]]+)\])");
    const std::regex row(R"(^\| `([^`]+)` \| ([^|]+) \|)");
    std::string section;
    for (std::string line; std::getline(file, line);) {
        std::smatch match;
        if (std::regex_search(line, match, heading)) {
            section = match[1];
        } else if (line.rfind("## ", 0) == 0) {
            section.clear();
        } else if (!section.empty() && std::regex_search(line, match, row)) {
            types[{section, match[1]}] = match[2];
        }
    }
    return types;
}

std::map<std::string, std::set<std::string>> documentedKeys()
{
    const std::filesystem::path doc =
        std::filesystem::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "../../../../../docs/settings.md";
    std::ifstream file(doc);
    EXPECT_TRUE(file) << doc;
    std::map<std::string, std::set<std::string>> keys;
    const std::regex heading(R"(^## \[([^\]]+)\])");
    const std::regex row(R"(^\| `([^`]+)` \|)");
    std::string section;
    for (std::string line; std::getline(file, line);) {
        std::smatch match;
        if (std::regex_search(line, match, heading)) {
            section = match[1];
            keys[section];
        } else if (line.rfind("## ", 0) == 0) {
            section.clear();
        } else if (!section.empty() && std::regex_search(line, match, row)) {
            keys[section].insert(match[1]);
        }
    }
    return keys;
}

TEST(ConfigKeysTest, TheSettingsReferenceListsEveryKeyThePlatformReads)
{
    const auto documented = documentedKeys();
    for (const VornPlatform::ConfigKey& key : VornPlatform::platformConfigKeys()) {
        std::string section(key.section);
        // A section standing for any child (one per task queue) is documented under its placeholder.
        if (section.size() > 2 && section.compare(section.size() - 2, 2, ".*") == 0) {
            section = section.substr(0, section.size() - 2) + ".NAME";
        }
        SCOPED_TRACE(section + " " + std::string(key.key));
        const auto found = documented.find(section);
        ASSERT_NE(found, documented.end()) << "docs/settings.md has no section [" << section << "]";
        if (key.key != "*") {
            EXPECT_EQ(found->second.count(std::string(key.key)), 1u) << "docs/settings.md does not list the key";
        }
    }
}

// A reader of the reference learns which settings refuse what they cannot read: the type a row
// gives is the one the key is read as.
TEST(ConfigKeysTest, TheSettingsReferenceNamesTheGuardTypeEachKeyIsReadAs)
{
    using Type = Vorn::Config::ValueType;
    const auto documented = documentedTypes();
    const std::map<Type, std::string> guardNames = {{Type::Limit, "limit"},
                                                    {Type::ByteSize, "byte size"},
                                                    {Type::TimeLimit, "time limit"},
                                                    {Type::GuardSwitch, "guard switch"}};
    for (const VornPlatform::ConfigKey& key : VornPlatform::platformConfigKeys()) {
        const auto found = documented.find({std::string(key.section), std::string(key.key)});
        if (found == documented.end()) {
            continue; // patterns and placeholders: the test above finds a key missing
        }
        SCOPED_TRACE(found->first.first + " " + found->first.second);
        const auto guard = guardNames.find(key.type);
        if (guard != guardNames.end()) {
            EXPECT_EQ(found->second, guard->second);
        } else {
            EXPECT_NE(found->second, "limit");
            EXPECT_NE(found->second, "byte size");
            EXPECT_NE(found->second, "time limit");
            EXPECT_NE(found->second, "guard switch");
        }
    }
}

// What a booted host asks of its configuration, every key and section it looks up (also those
// absent, which take their defaults), is in the reference: not the hand-kept lists above, the
// reads themselves.
TEST(ConfigKeysTest, TheSettingsReferenceListsEveryKeyABootedHostReads)
{
    Vorn::Test::TempDir dir;
    VornPlatform::Test::HostFolder host(dir.path(), VORN_PLATFORM_CONFIG_READS_HOST);
    host.configure("[server]\nport=" + std::to_string(Vorn::Test::freeTcpPort()) +
                   "\n[messages]\nport=" + std::to_string(Vorn::Test::freeTcpPort()) + "\n");
    const std::filesystem::path readsFile = dir.path() / "reads.txt";
    Vorn::Test::ChildProcess child(host.argv(), {"VORN_CONFIG_READS=" + readsFile.string()});
    ASSERT_TRUE(host.waitUntilListening(child));
    child.signal(SIGINT);
    ASSERT_EQ(child.wait().exitCode, 0);

    const auto documented = documentedKeys();
    // Sections whose keys are names of the user's choosing (environment variables, services).
    std::set<std::string> anyKey;
    for (const VornPlatform::ConfigKey& key : VornPlatform::platformConfigKeys()) {
        if (key.key == "*") {
            anyKey.insert(std::string(key.section));
        }
    }
    const auto isSectionOrItsStart = [&](const std::string& path) {
        return std::any_of(documented.begin(), documented.end(), [&](const auto& section) {
            return section.first == path || section.first.rfind(path + ".", 0) == 0;
        });
    };
    std::set<std::string> undocumented;
    size_t reads = 0;
    std::istringstream lines(Vorn::Test::readFile(readsFile));
    for (std::string line; std::getline(lines, line); ++reads) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string section = line.substr(0, tab);
        const std::string key = line.substr(tab + 1);
        // A child section of its own name (one per task queue) stands under its placeholder.
        if (const size_t queues = section.rfind("taskQueues.queues.", 0); queues == 0 && section.size() > 18) {
            section = "taskQueues.queues.NAME";
        }
        const std::string asSection = section.empty() ? key : section + "." + key;
        const auto found = documented.find(section);
        const bool known = (found != documented.end() && found->second.count(key) > 0) || anyKey.count(section) > 0 ||
                           isSectionOrItsStart(asSection) || asSection == "taskQueues.queues.NAME";
        if (!known) {
            undocumented.insert("[" + section + "] " + key);
        }
    }
    EXPECT_GT(reads, 50u) << "the host's reads were not recorded";
    EXPECT_TRUE(undocumented.empty()) << "read by the host, not in docs/settings.md:\n"
                                      << ::testing::PrintToString(undocumented);
}

} // namespace
