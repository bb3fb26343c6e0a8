/*
 * Tests how Vocabulary looks up words by an ID of the form "vocabulary.key", using an in-memory
 * provider and a folder-backed FileProvider. The ID is split at its first dot, so
 * "messages.sub.key" asks for vocabulary "messages" and key "sub.key". The provider then fetches
 * "vocabulary/locale" files. A lookup falls back from the full locale to its language and then to
 * the default locale. An unresolved word comes back as "[en:ID]". Loaded files are cached, while
 * absent files are requested again. One Vocabulary, and copies of it, can be shared across
 * threads.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Locale/Vocabulary/FileProvider.h>
#include <Vorn/Locale/Vocabulary/Vocabulary.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace Vorn::Locale::Vocabulary;

namespace {

/// Word files held in memory; counts how often each file is asked for.
class MemoryProvider : public IProvider {
public:
    explicit MemoryProvider(std::map<std::string, std::string> files) : m_files(std::move(files)) {}
    std::shared_ptr<Vorn::IO::IStream> getVocabularyStream(const std::string& vocabulary,
                                                           const std::string& locale) override
    {
        // The lock guards both maps because Vocabulary may call in from several threads, as
        // SharedByManyThreads does, while asked() reads the counts.
        std::lock_guard<std::mutex> lock(m_mutex);
        // For example, "messages" with "de-AT" gives "messages/de-AT", the form of the map keys
        // below.
        const std::string key = vocabulary + "/" + locale;
        // Every request is counted before the lookup, including requests for absent files, which
        // the caching checks depend on.
        ++m_asked[key];
        const auto found = m_files.find(key);
        // An absent file yields nullptr; each hit gets a new stream over the stored text.
        return found == m_files.end() ? nullptr : std::make_shared<Vorn::IO::StringStream>(found->second);
    }
    int asked(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] inserts zero for a key never asked for, so this returns 0 instead of failing.
        return m_asked[key];
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_files;
    std::map<std::string, int> m_asked;
};

// "en" is both the last fallback locale and the tag in the "[en:...]" text for missing words.
Options english()
{
    Options options;
    options.locale = "en";
    return options;
}

} // namespace

TEST(VocabularyTest, FallsBackFromLocaleToLanguageToDefault)
{
    // The en file has a header row, a one-field row and a repeated "greeting"; the expected
    // "Hello" shows the first row wins.
    auto provider = std::make_shared<MemoryProvider>(std::map<std::string, std::string>{
        {"messages/en", "header;not a word\ngreeting;Hello\nfarewell;Bye\nsingle\ngreeting;second\n"},
        {"messages/de", "key;text\nfarewell;Tsch\xC3\xBCss\n"},
        {"messages/de-AT", "key;text\nsub.key;Servus\n"},
    });
    Vocabulary vocabulary(provider, english());
    struct Case {
        const char* id;
        const char* locale;
        const char* text;
    };
    // Traces: greeting at de-AT misses de-AT and de and lands in en; farewell stops at de; en-GB
    // has no file and falls to en.
    const Case cases[] = {
        {"messages.greeting", "de-AT", "Hello"},
        {"messages.farewell", "de-AT", "Tsch\xC3\xBCss"},
        {"messages.sub.key", "de-AT", "Servus"},
        {"messages.greeting", "en-GB", "Hello"},
        {"messages.header", "en", "[en:messages.header]"}, // the header row is no word
        {"messages.single", "en", "[en:messages.single]"}, // a row of one field is skipped
        {"messages.missing", "fr", "[en:messages.missing]"},
        {"other.greeting", "en", "[en:other.greeting]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + std::string(" ") + c.locale);
        EXPECT_EQ(vocabulary.word(c.id, c.locale), c.text);
    }
    // Loaded files are cached; missing ones are asked for again.
    EXPECT_EQ(provider->asked("messages/en"), 1);
    // en was read once despite several lookups, so it is cached; fr was asked once in the loop
    // above.
    EXPECT_EQ(provider->asked("messages/fr"), 1);
    // A missing file is not cached as missing, so this asks the provider again.
    vocabulary.word("messages.missing", "fr");
    EXPECT_EQ(provider->asked("messages/fr"), 2);
    EXPECT_EQ(provider->asked("messages/en"), 1);

    try {
        // An ID with no dot has no vocabulary part and throws; FAIL() is reached only if nothing
        // is thrown.
        vocabulary.word("greeting", "en");
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Invalid string ID | id=greeting");
    }
}

TEST(VocabularyTest, FileProviderStaysInsideItsFolder)
{
    Vorn::Test::TempDir dir;
    std::filesystem::create_directories(dir / "words/messages");
    Vorn::Test::writeFile(dir / "words/messages/de-DE.csv", "key;text\nyes;Ja\n");
    // This file sits outside the words folder and is reachable only by climbing out of it.
    Vorn::Test::writeFile(dir / "secret.csv", "key;text\npassword;hunter2\n");
    std::filesystem::create_directories(dir / "words/x");
    // The file is named "..csv", so a locale of "." joined as "<locale>.csv" would hit it.
    Vorn::Test::writeFile(dir / "words/x/..csv", "key;text\npassword;hidden\n");

    // Files are laid out as <folder>/<vocabulary>/<locale>.csv, as the de-DE lookup shows.
    Vocabulary vocabulary((dir / "words").string(), english());
    EXPECT_EQ(vocabulary.word("messages.yes", "de-DE"), "Ja");
    // The empty vocabulary name before the first dot must not resolve to the parent folder.
    EXPECT_EQ(vocabulary.word("...password", "secret"), "[en:...password]");
    EXPECT_EQ(vocabulary.word("messages.password", "../../secret"), "[en:messages.password]");
    EXPECT_EQ(vocabulary.word("x.password", "."), "[en:x.password]");
    FileProvider provider((dir / "words").string());
    // Each name must be refused both as a vocabulary and as a locale: empty, dot names, either
    // separator, or a leading "..".
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "..secret"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(provider.getVocabularyStream(name, "en"), nullptr);
        EXPECT_EQ(provider.getVocabularyStream("messages", name), nullptr);
    }
    // A valid pair still opens, so the nullptr results above come from refusal, not from a broken
    // provider.
    EXPECT_NE(provider.getVocabularyStream("messages", "de-DE"), nullptr);
}

TEST(VocabularyTest, SharedByManyThreads)
{
    std::map<std::string, std::string> files;
    // This builds 20 vocabularies of 50 keys each; key k of voc v holds "v<v>k<k>", so voc3.k4 is
    // "v3k4".
    for (int v = 0; v < 20; ++v) {
        std::string text = "key;text\n";
        for (int k = 0; k < 50; ++k) {
            text += Vorn::format("k%d;v%dk%d\n", k, v, k);
        }
        files["voc" + std::to_string(v) + "/en"] = text;
    }
    auto provider = std::make_shared<MemoryProvider>(files);
    Vocabulary vocabulary(provider, english());
    // All threads count their mismatches into this one shared atomic.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The offsets by t make the threads start on different vocabularies, so first
                // loads of files overlap; for example, t=3, i=0 asks for voc3.k3.
                const int v = (i + t) % 20;
                const int k = (i * 7 + t) % 50;
                const std::string id = Vorn::format("voc%d.k%d", v, k);
                // No en-US files exist, so every lookup goes through the fallback to en.
                if (vocabulary.word(id, "en-US") != Vorn::format("v%dk%d", v, k)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    const Vocabulary copy(vocabulary);
    // A copy, and a copy of that copy, still answer from the same provider.
    EXPECT_EQ(Vocabulary(copy).word("voc3.k4", "en"), "v3k4");
}
