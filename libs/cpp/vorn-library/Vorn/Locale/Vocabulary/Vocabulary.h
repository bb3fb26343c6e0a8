#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/Locale/Vocabulary/IProvider.h>
#include <Vorn/Locale/Vocabulary/Options.h>

namespace Vorn::Locale::Vocabulary {

/// Translated texts by identifier ("vocabulary.key") and locale, from word files that are loaded on
/// first use and then cached for the object's lifetime. Thread-safe: the cache is shared by readers
/// and filled under an exclusive lock.
class VORN_API Vocabulary {
public:
    Vocabulary(std::shared_ptr<IProvider> provider, const Options& options);
    Vocabulary(const std::string& folder, const Options& options);
    /// A copy shares the provider and copies the cache.
    Vocabulary(const Vocabulary& other);
    Vocabulary& operator=(const Vocabulary& other);
    ~Vocabulary();

    /// The text in the best available locale: the locale, its language, then the default locale;
    /// "[<default locale>:<id>]" when none has it. An id without "." throws "Invalid string ID | id=%s".
    std::string word(const std::string& id, const std::string& locale);

private:
    using Words = std::unordered_map<std::string, std::string>;

    std::vector<std::string> localeList(const std::string& locale) const;
    /// The word file as a map; no value when the provider has no such file.
    std::optional<Words> loadVocabulary(const std::string& vocabulary, const std::string& locale);

    std::shared_ptr<IProvider> m_provider;
    std::string m_text;
    std::unordered_map<std::string, std::unordered_map<std::string, Words>> m_cache;
    std::string m_defaultLocale;
    mutable std::shared_mutex m_cacheMutex;
};

} // namespace Vorn::Locale::Vocabulary
