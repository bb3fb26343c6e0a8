#pragma once

#include <memory>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Locale::Vocabulary {

/// A source of word files, one per vocabulary and locale.
class VORN_API IProvider {
public:
    virtual ~IProvider();
    /// The word file of the vocabulary in the locale, or null when there is none.
    virtual std::shared_ptr<IO::IStream> getVocabularyStream(const std::string& vocabulary,
                                                             const std::string& locale) = 0;
};

} // namespace Vorn::Locale::Vocabulary
