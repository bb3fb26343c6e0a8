#include <VornPlatform/Platform/ConfigKeys.h>

#include <gtest/gtest.h>

#include <set>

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
        {"[server]\ntimeout=5 minutes\n", "line=2 | section=server | key=timeout | type=duration | value=5 minutes"},
        {"[server]\nenabled=maybe\n", "key=enabled | type=boolean | value=maybe"},
        {"[memCache]\nsize=10MB\n", "key=size | type=integer | value=10MB"},
        {"[platform\ndataPath=/x\n", "Configuration section header without ']' is ignored | file=p.ini | line=1"},
        {"[platform]\n\nbootLogFile\n", "Configuration line is not key=value and is ignored | file=p.ini | line=3"},
        {"=value\n", "Configuration line is not key=value and is ignored | file=p.ini | line=1"},
        {"dataPath=/x\n[platform]\n", "Configuration key before the first section is ignored | file=p.ini | line=1 | "
                                      "key=dataPath"},
        {"[taskQueues.queues.reports]\nworker=3\n", "section=taskQueues.queues.reports | key=worker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> warnings = checkConfigText("p.ini", c.text);
        ASSERT_EQ(warnings.size(), 1u) << joined(warnings);
        EXPECT_NE(warnings.front().find(c.warning), std::string::npos) << warnings.front();
    }
}

TEST(ConfigKeysTest, ValidFilesAndForeignSectionsAreQuiet)
{
    const std::string text = "; comment\n"
                             "# comment\n"
                             "[platform]\n"
                             "  dataPath = %platformPath%/data\n"
                             "LOGALLEXCEPTIONS=Yes\n"
                             "[server]\n"
                             "port=-1\n"
                             "timeout=%apiTimeout%\n"
                             "timeout=30s\n"
                             "enabled=\n"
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
                             "httpEnabled=1\r\n";
    EXPECT_EQ(joined(checkConfigText("p.ini", text)), "");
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

} // namespace
