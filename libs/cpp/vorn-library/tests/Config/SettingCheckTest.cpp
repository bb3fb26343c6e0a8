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
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Vorn::Config::ValueType;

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
        auto section = config->root();
        for (const std::string& name : Vorn::explode(c.section, ".")) {
            section = section->find(name);
        }
        ASSERT_TRUE(section);
        EXPECT_EQ(Vorn::Config::settingPlace(*section, c.key), c.place);
    }
    // Nothing of a tree built by the program, not loaded from a file.
    auto built = std::make_shared<Vorn::Config::Config>();
    built->node("sample")->setValue("httpPort", 80);
    EXPECT_EQ(Vorn::Config::settingPlace(*built->find("sample"), "httpPort"), "section=sample | key=httpPort");
}

TEST(SettingCheckTest, ACheckedSettingIsRefusedOrWarnedAboutNamingItsPlace)
{
    Vorn::Test::TempDir dir;
    const std::filesystem::path file = dir / "p.ini";
    Vorn::Test::writeFile(file, "[sample]\nwide=70000x\nblank=65536 \nhours=3000000h\nword=abc\nunset=%VORN_TEST_UNSET_"
                                "PORT%\nfine=8080\nspaced=8080 \nlimit=5 s\nswitch=on\n");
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
    const Case cases[] = {
        {"wide", ValueType::Port,
         "Port out of range: a port is 0 to 65535 | " + at +
             "2 | section=sample | key=wide | value=70000x | readAs=70000",
         "", std::nullopt},
        {"blank", ValueType::Port,
         "Port out of range: a port is 0 to 65535 | " + at +
             "3 | section=sample | key=blank | value=65536  | "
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
        {"spaced", ValueType::Port, "",
         "Configuration value ends in blanks, which belong to the value | " + at +
             "8 | section=sample | key=spaced | trailingBlanks=1",
         8080},
        {"limit", ValueType::Duration, "Invalid duration value | " + at + "9 | section=sample | key=limit | value=5 s",
         "", std::nullopt},
        {"switch", ValueType::Bool, "",
         "Configuration value cannot be read as its type | " + at +
             "10 | section=sample | key=switch | type=boolean | value=on | readAs=false",
         std::nullopt},
        {"missing", ValueType::Port, "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<std::string> warnings;
        std::shared_ptr<Vorn::Config::Node> node;
        const std::string refused = Vorn::Test::messageOf([&] {
            node = Vorn::Config::checkedSetting(*sample, c.key, c.type,
                                                [&](const std::string& text) { warnings.push_back(text); });
        });
        EXPECT_EQ(refused, c.refused.empty() ? "no exception" : c.refused);
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        if (c.port) {
            ASSERT_TRUE(node);
            EXPECT_EQ(node->value<int>(), *c.port);
        }
    }
    EXPECT_EQ(Vorn::Config::checkedSetting(*sample, "missing", ValueType::Port), nullptr);
}

TEST(SettingCheckTest, ADurationBelowItsLeastIsOutOfRangeANegativeOneToo)
{
    using namespace std::chrono_literals;
    Vorn::Test::TempDir dir;
    const std::filesystem::path file = dir / "p.ini";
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
                          "signed=+7\nnegative=-5\nspaced=5 \nzero=0\nminutes=5min\nempty=%VORN_TEST_EMPTY_GUARD%\n");
    ::setenv("VORN_TEST_EMPTY_GUARD", "", 1);
    const auto config = loadFile(file);
    const auto sample = config->find("sample");
    const std::string at = "file=" + file.string() + " | line=";
    const std::string digits = "Setting cannot be read as its type: write a whole number in decimal digits, without a "
                               "unit (a blank value would read as 0) | " +
                               at;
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
    const Case cases[] = {
        {"blank", ValueType::Limit, digits + "2 | section=sample | key=blank | type=integer | value="},
        {"hex", ValueType::Limit, digits + "3 | section=sample | key=hex | type=integer | value=0x100000"},
        {"unit", ValueType::ByteSize, digits + "4 | section=sample | key=unit | type=byteSize | value=128MiB"},
        {"wide", ValueType::Limit,
         beyond + "5 | section=sample | key=wide | type=integer | value=4294967296 | largest=2147483647"},
        {"wide", ValueType::ByteSize, "4294967296"},
        {"widest", ValueType::ByteSize,
         beyond + "6 | section=sample | key=widest | type=byteSize | value=9223372036854775808 | "
                  "largest=9223372036854775807"},
        {"signed", ValueType::Limit, "7"},
        {"negative", ValueType::ByteSize, "-5"},
        {"spaced", ValueType::Limit, digits + "9 | section=sample | key=spaced | type=integer | value=5 "},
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
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(static_cast<int>(c.type)));
        std::string outcome;
        const std::string refused = Vorn::Test::messageOf([&] {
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

} // namespace
