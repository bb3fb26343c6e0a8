#pragma once

#include <Vorn/Locale/Vocabulary/IProvider.h>

namespace Vorn::Locale::Vocabulary {

/// Word files in a folder: <folder>/<vocabulary>/<locale>.csv. Names that could lead out of the
/// folder (a separator, "." or "..", a NUL byte, an empty name) have no file.
class VORN_API FileProvider : public IProvider {
public:
    explicit FileProvider(const std::string& folder);
    ~FileProvider() override;

    std::shared_ptr<IO::IStream> getVocabularyStream(const std::string& vocabulary, const std::string& locale) override;
    const std::string& folder() const { return m_folder; }

    /// True when the name can be one component of a path inside the folder.
    static bool isSafeName(const std::string& name);

private:
    std::string m_folder;
};

} // namespace Vorn::Locale::Vocabulary
