/*
 * Opens <folder>/<vocabulary>/<locale>.csv for reading only after isSafeName accepts both names. A
 * refused name or a file that does not exist gives null rather than a stream.
 */
#include <Vorn/FileSystem/File.h>
#include <Vorn/IO/FileStream.h>
#include <Vorn/Locale/Vocabulary/FileProvider.h>

namespace Vorn::Locale::Vocabulary {

FileProvider::FileProvider(const std::string& folder) : m_folder(folder) {}

FileProvider::~FileProvider() = default;

bool FileProvider::isSafeName(const std::string& name)
{
    // Each test shuts one way out of the folder: either separator, a bare ".", any "..", or a NUL
    // byte that would cut the path short for C calls; "en/x" fails on '/', and even "a..b" fails
    // on "..".
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::shared_ptr<IO::IStream> FileProvider::getVocabularyStream(const std::string& vocabulary, const std::string& locale)
{
    // Both names come from callers' identifiers and locales: they must not reach other files.
    if (!isSafeName(vocabulary) || !isSafeName(locale)) {
        return nullptr;
    }
    const std::string path = m_folder + "/" + vocabulary + "/" + locale + ".csv";
    // A missing file comes back as null, which IProvider callers read as "no such file".
    if (!FileSystem::File::exists(path)) {
        return nullptr;
    }
    return std::make_shared<IO::FileStream>(path, IO::FileStream::In);
}

} // namespace Vorn::Locale::Vocabulary
