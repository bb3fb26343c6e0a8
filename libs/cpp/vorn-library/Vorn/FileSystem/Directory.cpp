/*
 * Directory operations on std::filesystem, each run with an error_code and turned into an
 * exception. Filesystem failures become std::filesystem_error, naming the operation and one or two
 * paths, through the fail helpers. State conflicts such as an existing or missing folder become
 * GenericException instead. copy and copyRecursively share copyTree and differ only in whether it
 * descends into subfolders. Entries is a lazy, filtered listing: begin opens a directory_iterator,
 * every iterator shares the folder and extension through one shared_ptr, and settle skips names
 * whose extension does not match and builds each full path.
 */
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Directory.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>

#include <cerrno>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace Vorn::FileSystem {

namespace {

[[noreturn]] void fail(const char* operation, const std::string& path, std::error_code ec)
{
    throw fs::filesystem_error(operation, fs::path(path), ec);
}

[[noreturn]] void fail(const char* operation, const fs::path& first, const fs::path& second, std::error_code ec)
{
    throw fs::filesystem_error(operation, first, second, ec);
}

std::error_code errorOf(std::errc value)
{
    return std::make_error_code(value);
}

void throwIfExists(const std::string& path)
{
    throw GenericException(format("Directory \"%s\" can not be created, because it already exists", path.c_str()));
}

// A source file is copied to destination, or into it when destination is a folder. A source folder
// needs destination to be a folder or to be missing. A missing one is created with the source's
// attributes, and then each entry is copied into it. Subfolders are skipped unless recursive, so
// copy("a", "b") with a/x.txt and a/sub/ makes only b/x.txt.
void copyTree(const fs::path& source, const fs::path& destination, bool overwrite, bool recursive)
{
    // With none, fs::copy reports an error when the target file already exists.
    const fs::copy_options fileOptions = overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none;
    std::error_code ec;
    const fs::file_status from = fs::status(source, ec);
    if (ec)
        fail("copy", source, destination, ec);
    if (!fs::is_directory(from)) {
        // A file goes to the destination, or into it when it is a folder.
        fs::path target = destination;
        // A missing destination is not treated as an error here: the file is copied under that
        // name, and fs::copy sets ec from its own outcome.
        if (fs::is_directory(fs::status(destination, ec)))
            target /= source.filename();
        fs::copy(source, target, fileOptions, ec);
        if (ec)
            fail("copy", source, target, ec);
        return;
    }
    const fs::file_status to = fs::status(destination, ec);
    // A file standing where the folder should be is reported as file_exists.
    if (fs::exists(to) && !fs::is_directory(to))
        fail("copy", source, destination, errorOf(std::errc::file_exists));
    // create_directory returns false without an error when the folder is already there, so only a
    // set ec counts as a failure.
    if (!fs::exists(to) && !fs::create_directory(destination, source, ec) && ec)
        fail("copy", source, destination, ec);
    fs::directory_iterator it(source, ec);
    if (ec)
        fail("copy", source, destination, ec);
    // An increment error still in ec when the loop stops is raised after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path target = destination / it->path().filename();
        // status follows symbolic links, so a link to a folder is treated as a folder.
        if (fs::is_directory(it->status(ec))) {
            if (recursive)
                copyTree(it->path(), target, overwrite, recursive);
            continue;
        }
        fs::copy(it->path(), target, fileOptions, ec);
        if (ec)
            fail("copy", it->path(), target, ec);
    }
    if (ec)
        fail("copy", source, destination, ec);
}

} // namespace

bool Directory::exists(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    // A missing path is no error and gives false; any other status failure throws. A regular file
    // at the path also gives false.
    if (ec && status.type() != fs::file_type::not_found)
        fail("status", path, ec);
    return fs::is_directory(status);
}

void Directory::create(const std::string& path, bool failIfExists)
{
    if (exists(path)) {
        if (failIfExists)
            throwIfExists(path);
        return;
    }
    std::error_code ec;
    // exists has just said the path is not a folder, so a false result without an error means
    // something else occupies it.
    if (!fs::create_directory(fs::path(path), ec) && !ec)
        ec = errorOf(std::errc::file_exists); // something that is not a folder is in the way
    if (ec)
        fail("create_directory", path, ec);
}

void Directory::createDirectories(const std::string& path, bool failIfExists)
{
    if (failIfExists && exists(path))
        throwIfExists(path);
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    // Checked again so that a path reporting no error but still not a folder fails.
    if (!ec && !exists(path))
        ec = errorOf(std::errc::file_exists);
    if (ec)
        fail("create_directories", path, ec);
}

bool Directory::remove(const std::string& path)
{
    std::error_code ec;
    const auto removed = fs::remove_all(fs::path(path), ec);
    if (ec)
        fail("remove_all", path, ec);
    // remove_all counts the path itself and everything under it, so a missing path gives 0 and
    // false; -1 is its error value.
    return removed != 0 && removed != static_cast<std::uintmax_t>(-1);
}

// Only regular files are removed, counted one by one; the folders stay. Because status follows
// links, a link to a regular file counts, and fs::remove deletes the link itself.
uint64_t Directory::removeFilesRecursively(const std::string& path)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(path), ec);
    if (ec)
        fail("recursive_directory_iterator::recursive_directory_iterator", path, ec);
    uint64_t count = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status status = fs::status(it->path(), ec);
        // An entry that vanished after it was listed is skipped, and ec is cleared so that remove
        // starts from a clean state.
        if (ec && status.type() != fs::file_type::not_found)
            fail("status", it->path().string(), ec);
        ec.clear();
        if (!fs::is_regular_file(status))
            continue;
        // false means the file was already gone, so it is not counted.
        if (fs::remove(it->path(), ec))
            ++count;
        if (ec)
            fail("remove", it->path().string(), ec);
    }
    if (ec)
        fail("recursive_directory_iterator::operator++", path, ec);
    return count;
}

// Empties the folder but keeps it. The count adds remove_all's counts, so a.txt plus sub/ holding
// two files gives 1 + 3 = 4.
uint64_t Directory::removeContent(const std::string& path)
{
    std::error_code ec;
    fs::directory_iterator it(fs::path(path), ec);
    if (ec)
        fail("directory_iterator::directory_iterator", path, ec);
    uint64_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto removed = fs::remove_all(it->path(), ec);
        if (ec)
            fail("remove_all", it->path().string(), ec);
        count += removed;
    }
    if (ec)
        fail("directory_iterator::operator++", path, ec);
    return count;
}

void Directory::copy(const std::string& source, const std::string& destination, bool overwrite)
{
    copyTree(fs::path(source), fs::path(destination), overwrite, false);
}

void Directory::copyRecursively(const std::string& source, const std::string& destination, bool overwrite)
{
    copyTree(fs::path(source), fs::path(destination), overwrite, true);
}

void Directory::rename(const std::string& from, const std::string& to)
{
    if (!exists(from)) {
        throw GenericException(format("Directory \"%s\" can not be renamed to \"%s\", because it doesn't exists",
                                      from.c_str(), to.c_str()));
    }
    std::error_code ec;
    fs::rename(fs::path(from), fs::path(to), ec);
    if (ec)
        fail("rename", fs::path(from), fs::path(to), ec);
}

// Only whole seconds of the modification time are kept; stat follows links.
DateTime Directory::lastWriteTime(const std::string& path, bool utc)
{
    if (!exists(path)) {
        throw GenericException(format(
            "Can not retrieve last write time of directory: \"%s\", the directory does not exist", path.c_str()));
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw GenericException("Failed to retrieve directory time via WINAPI");
    return DateTime(std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec), utc);
}

Directory::Entries Directory::entries(std::string folder, std::string extension)
{
    return Entries(std::move(folder), std::move(extension));
}

// A missing path throws; a regular file of size zero also counts as empty.
bool Directory::empty(const std::string& path)
{
    std::error_code ec;
    const bool result = fs::is_empty(fs::path(path), ec);
    if (ec)
        fail("is_empty", path, ec);
    return result;
}

// Changes the working directory of the whole process, and so of every thread.
void Directory::setCurrent(const std::string& path)
{
    std::error_code ec;
    fs::current_path(fs::path(path), ec);
    if (ec)
        fail("current_path(const path&)", path, ec);
}

// The arguments are shared read-only with every iterator, so iterators keep them alive after this
// Entries is gone.
Directory::Entries::Entries(std::string folder, std::string extension)
    : m_arguments(std::make_shared<const Arguments>(Arguments{std::move(folder), std::move(extension)}))
{
}

// Each call opens a new listing, so a second pass reads the folder again. A missing folder throws
// here.
Directory::Entries::iterator Directory::Entries::begin() const
{
    std::error_code ec;
    fs::directory_iterator position(fs::path(m_arguments->folder), ec);
    if (ec)
        fail("directory_iterator::directory_iterator", m_arguments->folder, ec);
    return iterator(m_arguments, std::move(position));
}

Directory::Entries::iterator::iterator(std::shared_ptr<const Arguments> arguments, fs::directory_iterator position)
    : m_arguments(std::move(arguments)), m_position(std::move(position))
{
    // A new iterator already stands on the first matching entry or equals end.
    settle();
}

Directory::Entries::iterator& Directory::Entries::iterator::operator++()
{
    std::error_code ec;
    m_position.increment(ec);
    if (ec) {
        // Set to end before throwing, so that a caller who catches the exception sees a finished
        // listing.
        m_position = fs::directory_iterator();
        fail("directory_iterator::operator++", m_arguments->folder, ec);
    }
    settle();
    return *this;
}

void Directory::Entries::iterator::settle()
{
    const std::string& extension = m_arguments->extension;
    for (; m_position != fs::directory_iterator();) {
        const std::string name = m_position->path().filename().string();
        // An empty extension matches every entry.
        if (extension.empty() || Path::parseExtension(name) == extension) {
            const std::string& folder = m_arguments->folder;
            // Folder "logs" and name "a.txt" give "logs" + separator + "a.txt"; an empty folder,
            // or one already ending in the separator, gets the name appended directly.
            m_current =
                folder.empty() || folder.back() == Path::separator ? folder + name : folder + Path::separator + name;
            return;
        }
        std::error_code ec;
        m_position.increment(ec);
        if (ec) {
            m_position = fs::directory_iterator();
            fail("directory_iterator::operator++", m_arguments->folder, ec);
        }
    }
    // At end, the current path is empty.
    m_current.clear();
}

} // namespace Vorn::FileSystem
