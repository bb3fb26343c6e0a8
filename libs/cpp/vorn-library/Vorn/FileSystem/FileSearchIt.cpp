/*
 * Iterates over the regular files of one folder, using the base's matching and the skip rule given
 * here.
 */
#include <Vorn/FileSystem/FileSearchIt.h>

namespace Vorn::FileSystem {

FileSearchIt::FileSearchIt(const std::string& folder, const std::string& mask, bool fullPath)
    : FileSearchItBase(folder, mask, fullPath)
{
    start();
}

FileSearchIt::~FileSearchIt() = default;

bool FileSearchIt::skipEntry(const std::filesystem::path& entry)
{
    // status follows links, so folders and dangling links are skipped.
    return !std::filesystem::is_regular_file(std::filesystem::status(entry));
}

} // namespace Vorn::FileSystem
