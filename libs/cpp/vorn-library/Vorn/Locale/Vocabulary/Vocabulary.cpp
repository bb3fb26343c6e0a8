/*
 * Resolves "vocabulary.key" identifiers to texts by walking a chain of locales. Each (vocabulary,
 * locale) file is read from the provider only on its first hit. word() checks a two-level cache
 * under a shared lock, and on a miss reads the file with no lock held. It then stores the result
 * under an exclusive lock. Copying holds the source's lock shared and its own exclusively.
 */
#include <Vorn/Data/CsvReader.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/IStream.h>
#include <Vorn/Locale/Vocabulary/FileProvider.h>
#include <Vorn/Locale/Vocabulary/Vocabulary.h>

#include <mutex>

namespace Vorn::Locale::Vocabulary {

Vocabulary::Vocabulary(std::shared_ptr<IProvider> provider, const Options& options)
    : m_provider(std::move(provider)), m_defaultLocale(options.locale)
{
}

Vocabulary::Vocabulary(const std::string& folder, const Options& options)
    : Vocabulary(std::make_shared<FileProvider>(folder), options)
{
}

Vocabulary::Vocabulary(const Vocabulary& other)
{
    *this = other;
}

Vocabulary& Vocabulary::operator=(const Vocabulary& other)
{
    // Without this check, taking the same shared_mutex shared and then exclusively would deadlock.
    if (this != &other) {
        std::shared_lock<std::shared_mutex> theirs(other.m_cacheMutex);
        std::unique_lock<std::shared_mutex> mine(m_cacheMutex);
        m_provider = other.m_provider;
        m_text = other.m_text;
        m_cache = other.m_cache;
        m_defaultLocale = other.m_defaultLocale;
    }
    return *this;
}

Vocabulary::~Vocabulary() = default;

std::vector<std::string> Vocabulary::localeList(const std::string& locale) const
{
    // With default "en", "de-AT" gives de-AT, de, en. With default "de", "de-AT" gives de-AT, de.
    // With default "fr", "fr" gives just fr.
    std::vector<std::string> list{locale};
    const size_t dash = locale.find('-');
    std::string language;
    if (dash != std::string::npos) {
        language = locale.substr(0, dash);
        list.push_back(language);
    }
    if (m_defaultLocale != locale && (dash == std::string::npos || m_defaultLocale != language)) {
        list.push_back(m_defaultLocale);
    }
    return list;
}

std::optional<Vocabulary::Words> Vocabulary::loadVocabulary(const std::string& vocabulary, const std::string& locale)
{
    const std::shared_ptr<IO::IStream> stream = m_provider->getVocabularyStream(vocabulary, locale);
    if (!stream) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    Data::CsvReader reader;
    reader.read(*stream, rows);
    Words words;
    // The first row is the header; the first row of a key wins.
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].size() >= 2) {
            // A duplicate key keeps its first value, a row with fewer than two columns is skipped,
            // and extra columns are ignored; a header-only file yields empty Words, which are
            // still cached.
            words.emplace(rows[i][0], rows[i][1]);
        }
    }
    return words;
}

std::string Vocabulary::word(const std::string& id, const std::string& locale)
{
    // Splits at the first '.', so "menu.file.open" is vocabulary "menu" with key "file.open".
    const size_t point = id.find('.');
    if (point == std::string::npos) {
        throw GenericException(format("Invalid string ID | id=%s", id.c_str()));
    }
    const std::string vocabulary = id.substr(0, point);
    const std::string key = id.substr(point + 1);
    for (const std::string& candidate : localeList(locale)) {
        {
            std::shared_lock<std::shared_mutex> lock(m_cacheMutex);
            const auto byVocabulary = m_cache.find(vocabulary);
            if (byVocabulary != m_cache.end()) {
                const auto byLocale = byVocabulary->second.find(candidate);
                if (byLocale != byVocabulary->second.end()) {
                    const auto found = byLocale->second.find(key);
                    if (found != byLocale->second.end()) {
                        return found->second;
                    }
                    // A cached locale that lacks the key falls through to the next candidate
                    // without rereading its file.
                    continue;
                }
            }
        }
        // Read outside the lock; a file missing now is asked for again on a later call.
        std::optional<Words> loaded = loadVocabulary(vocabulary, candidate);
        if (!loaded) {
            continue;
        }
        std::unique_lock<std::shared_mutex> lock(m_cacheMutex);
        // If another thread stored this locale while the file was being read, emplace keeps that
        // entry, and the words just loaded are discarded.
        const auto& words = m_cache[vocabulary].emplace(candidate, std::move(*loaded)).first->second;
        if (const auto found = words.find(key); found != words.end()) {
            return found->second;
        }
    }
    // The default locale is named even when another locale was asked for, e.g. "[en:menu.quit]".
    return format("[%s:%s]", m_defaultLocale.c_str(), id.c_str());
}

} // namespace Vorn::Locale::Vocabulary
