// Where a loaded setting is written, and a setting read as the platform reads its own: the checked
// read a plug-in uses for its section.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Strings.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Vorn::Config::ValueType;

// Loads from a file on disk rather than from text, so each node knows the file and line it came
// from, which settingPlace and the checked reads put in their messages.
std::shared_ptr<Vorn::Config::Config> loadFile(const std::filesystem::path& path)
{
    auto config = std::make_shared<Vorn::Config::Config>();
    Vorn::Data::IniFile ini;
    ini.open(path.string());
    config->load(ini);
    return config;
}

TEST(SettingCheckTest, ALoadedSettingNamesTheLineItIsWrittenOn)
{
    // Lines end as an editor ends them: LF, CR LF and a lone CR each end one; a byte order mark
    // takes no line. A repeated key keeps its first line, a section given again its later one.
    Vorn::Test::TempDir dir;
    const std::filesystem::path file = dir / "p.ini";
    Vorn::Test::writeFile(file, "\xEF\xBB\xBF; note\r\n[server]\r\nport=1\rtimeout=5s\n"
                                "\n[plugins.php]\nphpDaemonWorkerParams=\nport=2\nport=3\n[server]\nport=4\n");
    const auto config = loadFile(file);
    // Every place starts with the file, then gives line, section and key, joined by " | ".
    const std::string at = "file=" + file.string() + " | ";
    struct Case {
        std::string section;
        std::string key;
        std::string place;
    };
    const Case cases[] = {
        {"server", "port", at + "line=11 | section=server | key=port"},
        {"server", "timeout", at + "line=4 | section=server | key=timeout"},
        {"plugins.php", "phpDaemonWorkerParams", at + "line=7 | section=plugins.php | key=phpDaemonWorkerParams"},
        {"plugins.php", "port", at + "line=8 | section=plugins.php | key=port"},
        // Not in the file: the file of its section, no line.
        {"plugins.php", "maxWorkers", at + "section=plugins.php | key=maxWorkers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Walks the dotted section name one part at a time with find(), which never creates a
        // node.
        auto section = config->root();
        for (const std::string& name : Vorn::explode(c.section, ".")) {
            section = section->find(name);
        }
        ASSERT_TRUE(section);
        // settingPlace takes a node and a key, so a key absent from the file still names its
        // section's file.
        EXPECT_EQ(Vorn::Config::settingPlace(*section, c.key), c.place);
    }
    // Nothing of a tree built by the program, not loaded from a file.
    auto built = std::make_shared<Vorn::Config::Config>();
    // A tree built in code has no file or line, so only the section and the key are named.
    built->node("sample")->setValue("httpPort", 80);
    EXPECT_EQ(Vorn::Config::settingPlace(*built->find("sample"), "httpPort"), "section=sample | key=httpPort");
}

TEST(SettingCheckTest, ACheckedSettingIsRefusedOrWarnedAboutNamingItsPlace)
{
    Vorn::Test::TempDir dir;
    const std::filesystem::path file = dir / "p.ini";
    // File lines: [sample] is 1, then wide is 2 and so on down to hash at 13, matching the line
    // numbers in the expected messages.
    Vorn::Test::writeFile(file,
                          "[sample]\nwide=70000x\nblank=65536 \nhours=3000000h\nword=abc\nunset=%VORN_TEST_UNSET_"
                          "PORT%\nfine=8080\nspaced=8080 \nlimit=5 s\nswitch=on\nfolder=/x \nnote=a ; b\nhash=a # b\n");
    const auto config = loadFile(file);
    const auto sample = config->find("sample");
    const std::string at = "file=" + file.string() + " | line=";
    struct Case {
        const char* key;
        ValueType type;
        std::string refused; // the exception's text, empty when the value is read
        std::string warning; // what `warn` gets, empty for none
        std::optional<int> port;
    };
    // A port is read as an integer first. A number outside 0 to 65535 is refused with the text as
    // written and the number read from it (70000x reads as 70000, 3000000h as 3000000). Text with
    // no digits reads as 0 and only warns, naming a variable left unexpanded.
    const Case cases[] = {
        {"wide", ValueType::Port,
         "Port out of range: a port is 0 to 65535 | " + at +
             "2 | section=sample | key=wide | value=70000x | readAs=70000",
         "", std::nullopt},
        {"blank", ValueType::Port,
         "Port out of range: a port is 0 to 65535 | " + at +
             "3 | section=sample | key=blank | value=65536 | "
             "readAs=65536",
         "", std::nullopt},
        {"hours", ValueType::Port,
         "Port out of range: a port is 0 to 65535 | " + at +
             "4 | section=sample | key=hours | value=3000000h | readAs=3000000",
         "", std::nullopt},
        {"word", ValueType::Port, "",
         "Configuration value cannot be read as its type | " + at +
             "5 | section=sample | key=word | type=integer | value=abc | readAs=0",
         0},
        {"unset", ValueType::Port, "",
         "Configuration value cannot be read as its type | " + at +
             "6 | section=sample | key=unset | type=integer | value=%VORN_TEST_UNSET_PORT% | readAs=0 | "
             "undefinedVariable=VORN_TEST_UNSET_PORT",
         0},
        {"fine", ValueType::Port, "", "", 8080},
        // A number's blanks at its end are taken away; a text's belong to it, and are warned about.
        {"spaced", ValueType::Port, "", "", 8080},
        {"limit", ValueType::Duration, "Invalid duration value | " + at + "9 | section=sample | key=limit | value=5 s",
         "", std::nullopt},
        {"switch", ValueType::Bool, "",
         "Configuration value cannot be read as its type | " + at +
             "10 | section=sample | key=switch | type=boolean | value=on | readAs=false",
         std::nullopt},
        {"folder", ValueType::Text, "",
         "Configuration value ends in blanks, which belong to the value | " + at +
             "11 | section=sample | key=folder | trailingBlanks=1",
         std::nullopt},
        {"note", ValueType::Text, "",
         "Configuration text value holds ';' after a blank, which belongs to the value: a comment stands on a line "
         "of its own | " +
             at + "12 | section=sample | key=note | at=3",
         std::nullopt},
        {"hash", ValueType::Text, "",
         "Configuration text value holds '#' after a blank, which belongs to the value: a comment stands on a line "
         "of its own | " +
             at + "13 | section=sample | key=hash | at=3",
         std::nullopt},
        {"missing", ValueType::Port, "", "", std::nullopt},
    };
    // Warnings reach the callback as they happen, so one case can expect a refusal and no warning,
    // or a value and one warning.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<std::string> warnings;
        std::shared_ptr<Vorn::Config::Node> node;
        // messageOf gives the exception's text, or "no exception" when the call returns.
        const std::string refused = Vorn::Test::messageOf([&] {
            node = Vorn::Config::checkedSetting(*sample, c.key, c.type,
                                                [&](const std::string& text) { warnings.push_back(text); });
        });
        EXPECT_EQ(refused, c.refused.empty() ? "no exception" : c.refused);
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        // Only where a port is expected is the node read back; a warned value still yields its
        // node, which reads as 0.
        if (c.port) {
            ASSERT_TRUE(node);
            EXPECT_EQ(node->value<int>(), *c.port);
        }
    }
    // A missing key is neither refused nor warned about: checkedSetting returns null, and the
    // callback may be left out.
    EXPECT_EQ(Vorn::Config::checkedSetting(*sample, "missing", ValueType::Port), nullptr);
}

TEST(SettingCheckTest, ADurationBelowItsLeastIsOutOfRangeANegativeOneToo)
{
    using namespace std::chrono_literals;
    Vorn::Test::TempDir dir;
    const std::filesystem::path file = dir / "p.ini";
    // File lines: zero is 2, blank 3, short 4, negative 5, least 6, longer 7 and word 8.
    Vorn::Test::writeFile(file,
                          "[sample]\nzero=0\nblank=\nshort=59s\nnegative=-5s\nleast=1min\nlonger=2h\nword=-abc\n");
    // The sections read the configuration's variables: it stays while they are read.
    const auto config = loadFile(file);
    const auto sample = config->find("sample");
    struct Case {
        const char* key;
        std::string outcome; // the duration read, or the exception's text
    };
    const std::string at = "file=" + file.string() + " | line=";
    // durationAtLeast uses a 20min default for a missing key (1200000 ms) and a least of 1min.
    // Zero, blank, 59s and -5s are all below that least and refused with the text as written. For
    // word, the duration read's own error passes through unchanged, without file or line.
    for (const Case& c : {
             Case{"zero", "Setting out of range: 1min or more | " + at + "2 | section=sample | key=zero | value=0"},
             Case{"blank", "Setting out of range: 1min or more | " + at + "3 | section=sample | key=blank | value="},
             Case{"short", "Setting out of range: 1min or more | " + at + "4 | section=sample | key=short | value=59s"},
             Case{"negative",
                  "Setting out of range: 1min or more | " + at + "5 | section=sample | key=negative | value=-5s"},
             Case{"least", "60000"},
             Case{"longer", "7200000"},
             Case{"missing", "1200000"},
             // No duration at all: the read's own refusal.
             Case{"word", "Invalid duration value | value=-abc | name=word"},
         }) {
        SCOPED_TRACE(c.key);
        std::string outcome;
        const std::string refused = Vorn::Test::messageOf([&] {
            outcome = std::to_string(
                Vorn::Config::durationAtLeast(*sample, c.key, std::chrono::minutes(20), 1min, "1min or more").count());
        });
        EXPECT_EQ(refused == "no exception" ? outcome : refused, c.outcome);
    }
    // durationBelow takes the text and a bound; a negative or blank text is not reported as below
    // 0ms.
    EXPECT_FALSE(Vorn::Config::durationBelow("-5s", 0ms));
    EXPECT_FALSE(Vorn::Config::durationBelow("", 0ms));
}

// A setting that sets a guard is read as written or not at all: read as 0 or clamped, a blank,
// hex or unit-suffixed bound switched the guard off or moved it.
TEST(SettingCheckTest, AGuardIsReadAsWrittenOrRefusedNamingItsPlace)
{
    using namespace std::chrono_literals;
    Vorn::Test::TempDir dir;
    const std::filesystem::path file = dir / "p.ini";
    Vorn::Test::writeFile(file,
                          "[sample]\nblank=\nhex=0x100000\nunit=128MiB\nwide=4294967296\nwidest=9223372036854775808\n"
                          "signed=+7\nnegative=-5\nspaced=5 \nzero=0\nminutes=5min\nempty=%VORN_TEST_EMPTY_GUARD%\n"
                          "quoted=\"20\"\ncommented=20 ; workers\nfraction=1.5\nword=many\n");
    ::setenv("VORN_TEST_EMPTY_GUARD", "", 1);
    const auto config = loadFile(file);
    const auto sample = config->find("sample");
    const std::string at = "file=" + file.string() + " | line=";
    // Each refusal names its cause.
    const std::string unreadable = "Setting cannot be read as its type: ";
    const std::string blank =
        unreadable + "a blank value would read as 0; write a whole number in decimal digits | " + at;
    const std::string hex = unreadable + "hex is not read; write the number in decimal digits | " + at;
    const std::string unit =
        unreadable + "the setting takes no unit; write a whole number in decimal digits, without a unit | " + at;
    const std::string quoted =
        unreadable + "the number is written in quotes, which the reader keeps; write it without them | " + at;
    const std::string beyond =
        "Setting cannot be read as its type: the number lies beyond what the setting holds | " + at;
    const std::string blankTime = "Setting cannot be read as its type: a blank limit reads as 0, which would switch it "
                                  "off; write the duration, or 0 where the setting takes it | " +
                                  at;
    struct Case {
        const char* key;
        ValueType type;
        std::string outcome; // the value read, or the exception's text
    };
    // Limit reads with default 42 and least INT32_MIN, ByteSize with least INT64_MIN, so only the
    // form and width of the text decide. 4294967296 is 2^32, beyond 2147483647: it is refused as a
    // Limit but read as a ByteSize. 9223372036854775808 is one past the largest signed 64-bit
    // value.
    const Case cases[] = {
        {"blank", ValueType::Limit, blank + "2 | section=sample | key=blank | type=integer | value="},
        {"hex", ValueType::Limit, hex + "3 | section=sample | key=hex | type=integer | value=0x100000"},
        {"unit", ValueType::ByteSize, unit + "4 | section=sample | key=unit | type=byteSize | value=128MiB"},
        {"quoted", ValueType::Limit, quoted + "13 | section=sample | key=quoted | type=integer | value=\"20\""},
        {"fraction", ValueType::ByteSize,
         unreadable + "a fraction is not read; write a whole number in decimal digits | " + at +
             "15 | section=sample | key=fraction | type=byteSize | value=1.5"},
        {"word", ValueType::Limit,
         unreadable + "write a whole number in decimal digits | " + at +
             "16 | section=sample | key=word | type=integer | value=many"},
        // An inline comment and the blanks at the end are taken away, never read as the number.
        {"commented", ValueType::Limit, "20"},
        {"commented", ValueType::ByteSize, "20"},
        {"wide", ValueType::Limit,
         beyond + "5 | section=sample | key=wide | type=integer | value=4294967296 | largest=2147483647"},
        {"wide", ValueType::ByteSize, "4294967296"},
        {"widest", ValueType::ByteSize,
         beyond + "6 | section=sample | key=widest | type=byteSize | value=9223372036854775808 | "
                  "largest=9223372036854775807"},
        {"signed", ValueType::Limit, "7"},
        {"negative", ValueType::ByteSize, "-5"},
        {"spaced", ValueType::Limit, "5"},
        {"spaced", ValueType::ByteSize, "5"},
        {"missing", ValueType::Limit, "42"},
        {"blank", ValueType::TimeLimit, blankTime + "2 | section=sample | key=blank | type=duration | value="},
        {"empty", ValueType::TimeLimit,
         blankTime + "12 | section=sample | key=empty | type=duration | value= | variable=VORN_TEST_EMPTY_GUARD"},
        {"unit", ValueType::TimeLimit,
         "Invalid duration value | " + at + "4 | section=sample | key=unit | value=128MiB"},
        {"zero", ValueType::TimeLimit, "0"},
        {"minutes", ValueType::TimeLimit, "300000"},
    };
    for (const Case& c : cases) {
        // Keys repeat across types, so the trace adds the type's number.
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(static_cast<int>(c.type)));
        std::string outcome;
        const std::string refused = Vorn::Test::messageOf([&] {
            // Each type goes to its reader; TimeLimit falls to the default branch and reads with a
            // 10min default.
            switch (c.type) {
            case ValueType::Limit:
                outcome = std::to_string(Vorn::Config::integerAtLeast(*sample, c.key, 42, INT32_MIN, "any"));
                break;
            case ValueType::ByteSize:
                outcome = std::to_string(Vorn::Config::byteSizeAtLeast(*sample, c.key, 42, INT64_MIN, "any"));
                break;
            default:
                outcome = std::to_string(Vorn::Config::timeLimit(*sample, c.key, 10min).count());
                break;
            }
        });
        EXPECT_EQ(refused == "no exception" ? outcome : refused, c.outcome);
    }
    ::unsetenv("VORN_TEST_EMPTY_GUARD");
    // A byte size's least is compared at its full width, and 0 stays "no limit" where it is one.
    EXPECT_EQ(Vorn::Config::byteSizeZeroOrAtLeast(*sample, "zero", 1, 1 << 20, "0 or 1 MiB or more"), 0);
    EXPECT_EQ(Vorn::Config::byteSizeZeroOrAtLeast(*sample, "wide", 1, 1 << 20, "0 or 1 MiB or more"), 4294967296);
    EXPECT_EQ(Vorn::Test::messageOf(
                  [&] { Vorn::Config::byteSizeZeroOrAtLeast(*sample, "signed", 1, 1 << 20, "0 or 1 MiB or more"); }),
              "Setting out of range: 0 or 1 MiB or more | " + at + "7 | section=sample | key=signed | value=7");
}

// A switch that decides who may connect or what is verified is read as a boolean or not at all:
// read as false, "1 ", "on" or a blank opened an API to every interface or turned certificate
// checks off.
TEST(SettingCheckTest, AGuardSwitchIsABooleanOrRefusedNamingItsPlace)
{
    Vorn::Test::TempDir dir;
    const std::filesystem::path file = dir / "p.ini";
    struct Case {
        std::string value;
        std::string outcome; // "true", "false", or the refusal's cause
    };
    const std::string other = "write 1, 0, true, false, yes or no; other text reads as false, which would let in or "
                              "pass what it guards";
    // Each value is written as its own key; the outcome is either the value read or the start of
    // the refusal's cause.
    const Case cases[] = {
        {"1", "true"},
        {"0", "false"},
        {"TRUE", "true"},
        {"False", "false"},
        {"yes", "true"},
        {"No", "false"},
        {"!0", "true"},
        {"!yes", "false"},
        {"!%VORN_TEST_UNSET_SWITCH%", "true"},
        {"%VORN_TEST_SWITCH_OFF%", "false"},
        {"!%VORN_TEST_SWITCH_OFF%", "true"},
        // The blanks at the end and an inline comment are taken away.
        {"1 ", "true"},
        {"1 ; loopback only", "true"},
        {"yes # check", "true"},
        {"0 ; open", "false"},
        {"", "a blank switch reads as false, which would let in or pass what it guards; write 1, 0, true, false, yes "
             "or no"},
        {"; only a comment", "a blank switch reads as false, which would let in or pass what it guards; write 1, 0, "
                             "true, false, yes or no"},
        {"\"1\"", "the switch is written in quotes, which the reader keeps; write it without them"},
        {"on", other},
        {"off", other},
        {"enabled", other},
        {"2", other},
        {"1;x", other},
        // The reader drops a tab inside a value: the ';' then follows no blank, and begins no comment.
        {"0\t; open", other},
        {"!", other},
        {"%VORN_TEST_SWITCH_WORD%", other},
    };
    // Appended rather than concatenated: g++ 12 at -O3 warns of an overlap (-Wrestrict) in operator+.
    const auto keyOf = [](size_t i) { return std::string(1, 'k').append(std::to_string(i)); };
    std::string text = "[sample]\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        text.append(keyOf(i)).append("=").append(cases[i].value).append("\n");
    }
    Vorn::Test::writeFile(file, text);
    ::setenv("VORN_TEST_SWITCH_OFF", "no", 1);
    ::setenv("VORN_TEST_SWITCH_WORD", "maybe", 1);
    const auto config = loadFile(file);
    const auto sample = config->find("sample");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string key = keyOf(i);
        SCOPED_TRACE(c.value);
        std::string outcome;
        // Read with a default of true, so a refused value can never pass as the default.
        const std::string refused =
            Vorn::Test::messageOf([&] { outcome = Vorn::Config::guardSwitch(*sample, key, true) ? "true" : "false"; });
        if (c.outcome == "true" || c.outcome == "false") {
            EXPECT_EQ(refused, "no exception");
            EXPECT_EQ(outcome, c.outcome);
            continue;
        }
        const std::string place =
            "file=" + file.string() + " | line=" + std::to_string(i + 2) + " | section=sample | key=" + key;
        // rfind at 0 checks that the message starts with the cause, place and type; whatever
        // follows is not checked.
        EXPECT_EQ(
            refused.rfind("Setting cannot be read as its type: " + c.outcome + " | " + place + " | type=boolean", 0),
            0u)
            << refused;
    }
    ::unsetenv("VORN_TEST_SWITCH_OFF");
    ::unsetenv("VORN_TEST_SWITCH_WORD");
    // A missing key gives the default, whichever it is.
    EXPECT_FALSE(Vorn::Config::guardSwitch(*sample, "missing", false));
    EXPECT_TRUE(Vorn::Config::guardSwitch(*sample, "missing", true));
}

// What a guard's read takes is what its check passed: a variable that expands to something else at
// the read (its value changed in between) is refused, never read as 0, "no limit" or false.
TEST(SettingCheckTest, AGuardReadAfterItsCheckFailsClosedWhereTheyDisagree)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* checked;
        const char* read;
        std::function<void(const Vorn::Config::Node&)> readIt;
    };
    // Each case pairs a text the check passes with a different text the read then gets.
    const Case cases[] = {
        {"2097152", "lots",
         [](const Vorn::Config::Node& s) { Vorn::Config::byteSizeZeroOrAtLeast(s, "k", 7, 1 << 20, "any"); }},
        {"20", "lots", [](const Vorn::Config::Node& s) { Vorn::Config::integerAtLeast(s, "k", 7, 0, "any"); }},
        {"1", "maybe", [](const Vorn::Config::Node& s) { Vorn::Config::guardSwitch(s, "k", true); }},
        {"5min", "30",
         [](const Vorn::Config::Node& s) { Vorn::Config::durationZeroOrAtLeast(s, "k", 0ms, 1s, "any"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checked);
        auto config = std::make_shared<Vorn::Config::Config>();
        // The first expansion gives what the check passes, every later one something else.
        config->variables().set("changing",
                                [calls = 0, &c]() mutable { return std::string(calls++ == 0 ? c.checked : c.read); });
        config->node("sample")->setValue("k", "%changing%");
        const std::string refused = Vorn::Test::messageOf([&] { c.readIt(*config->find("sample")); });
        // The read must throw and name the key, never fall back to a value.
        EXPECT_NE(refused, "no exception");
        EXPECT_NE(refused.find("key=k"), std::string::npos) << refused;
    }
}

// A time-out whose 0 is none, and below which it cuts an honest client.
TEST(SettingCheckTest, ADurationZeroOrAtLeastTakesZeroAndRefusesWhatLiesBelow)
{
    using namespace std::chrono_literals;
    // A tree built in code, so the messages name only the section and the key.
    auto config = std::make_shared<Vorn::Config::Config>();
    const auto sample = config->node("sample");
    struct Case {
        const char* value;
        std::string outcome;
    };
    // 0 and 0s are the none value, and 1s is the least. 999ms, a bare 30 (30 ms), a blank and -5s
    // are below it and refused. The 7ms default is never used, since k always exists.
    for (const Case& c :
         {Case{"0", "0"}, Case{"0s", "0"}, Case{"1s", "1000"}, Case{"5min ; idle", "300000"},
          Case{"30", "Setting out of range: 0 (none) or 1s or more | section=sample | key=k | value=30"},
          Case{"999ms", "Setting out of range: 0 (none) or 1s or more | section=sample | key=k | "
                        "value=999ms"},
          Case{"", "Setting out of range: 0 (none) or 1s or more | section=sample | key=k | value="},
          Case{"-5s", "Setting out of range: 0 (none) or 1s or more | section=sample | key=k | "
                      "value=-5s"}}) {
        SCOPED_TRACE(c.value);
        // Overwrites k on each pass, so every case reads its own text.
        sample->setValue("k", c.value);
        std::string outcome;
        const std::string refused = Vorn::Test::messageOf([&] {
            outcome = std::to_string(
                Vorn::Config::durationZeroOrAtLeast(*sample, "k", 7ms, 1s, "0 (none) or 1s or more").count());
        });
        EXPECT_EQ(refused == "no exception" ? outcome : refused, c.outcome);
    }
}

} // namespace
