// Where a loaded setting is written, and a setting read as the platform reads its own: the checked
// read a plug-in uses for its section.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Strings.h>

#include <chrono>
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

} // namespace
