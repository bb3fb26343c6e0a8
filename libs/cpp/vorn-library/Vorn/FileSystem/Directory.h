#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <Vorn/DateTime.h>
#include <Vorn/Export.h>

namespace Vorn::FileSystem {

/// Operations on whole folders. All members are static and keep no state. Failures are the path
/// library's std::filesystem::filesystem_error named after the operation ("create_directory",
/// "remove_all", "copy", ...), or GenericException where the member says so. Removal and copy are
/// not transactional: what was done before a failing item stays done.
class VORN_API Directory {
public:
    /// The entries directly inside a folder (full paths, folders included) whose extension, dot
    /// included, equals the given one exactly; every entry for an empty extension. The folder is
    /// read only while the sequence is consumed. The sequence owns copies of its arguments.
    class VORN_API Entries {
        struct Arguments {
            std::string folder;
            std::string extension;
        };

    public:
        class VORN_API iterator {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = std::string;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::string*;
            using reference = const std::string&;

            iterator() = default;
            reference operator*() const { return m_current; }
            pointer operator->() const { return &m_current; }
            iterator& operator++();
            bool operator==(const iterator& other) const { return m_position == other.m_position; }

        private:
            friend class Entries;
            iterator(std::shared_ptr<const Arguments> arguments, std::filesystem::directory_iterator position);
            void settle();

            // Shared with the sequence, so an iterator stays valid when the sequence is gone.
            std::shared_ptr<const Arguments> m_arguments;
            std::filesystem::directory_iterator m_position;
            std::string m_current;
        };

        Entries(std::string folder, std::string extension);
        /// Opens the folder; failure: "directory_iterator::directory_iterator".
        iterator begin() const;
        iterator end() const { return {}; }

    private:
        std::shared_ptr<const Arguments> m_arguments;
    };

    /// True for an existing folder; false for a file or a missing path.
    static bool exists(const std::string& path);
    /// Creates one folder. An existing folder is left alone, or throws GenericException
    /// "Directory \"%s\" can not be created, because it already exists" with failIfExists.
    static void create(const std::string& path, bool failIfExists);
    /// Creates the folder and every missing parent, with the same rule for an existing folder.
    static void createDirectories(const std::string& path, bool failIfExists);
    /// Removes the path with everything below it; true when anything was removed. Links are
    /// removed, never followed.
    static bool remove(const std::string& path);
    /// Removes every regular file below the folder, at every depth, keeping the folders; links to
    /// folders are not entered. Returns the number of files removed.
    static uint64_t removeFilesRecursively(const std::string& path);
    /// Removes everything inside the folder and keeps the folder; returns the items removed.
    static uint64_t removeContent(const std::string& path);
    /// Copies a file, or the files directly inside a folder (subfolders are skipped); an existing
    /// destination file is an error unless overwrite is set.
    static void copy(const std::string& source, const std::string& destination, bool overwrite);
    /// As copy, with the subfolders at every depth.
    static void copyRecursively(const std::string& source, const std::string& destination, bool overwrite);
    /// Renames a folder; GenericException when `from` is not one.
    static void rename(const std::string& from, const std::string& to);
    /// The folder's last-write time at second resolution, in UTC or local time.
    static DateTime lastWriteTime(const std::string& path, bool utc);
    static Entries entries(std::string folder, std::string extension);
    /// True for a folder without entries or a file of size 0; "is_empty" error otherwise.
    static bool empty(const std::string& path);
    static void setCurrent(const std::string& path);
};

} // namespace Vorn::FileSystem
