#pragma once

#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <Vorn/Export.h>
#include <Vorn/RegEx.h>

namespace Vorn::FileSystem {

/// The base of iterators over the entries directly inside one folder whose file names match a
/// regular expression as a whole (ECMAScript). A derived class says which entries to pass over;
/// its constructor calls start(). Copies share the folder position. Misuse (dereferencing or
/// incrementing an exhausted iterator) throws std::logic_error "File search iterator: invalid operation".
template <class Derived> class FileSearchItBase {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    FileSearchItBase() = default;
    FileSearchItBase(const FileSearchItBase&) = default;
    FileSearchItBase& operator=(const FileSearchItBase&) = default;
    virtual ~FileSearchItBase() = default;

    reference operator*() const
    {
        if (m_position == std::filesystem::directory_iterator())
            throwInvalid();
        return m_current;
    }

    Derived& operator++()
    {
        if (m_position == std::filesystem::directory_iterator())
            throwInvalid();
        advance();
        search();
        return static_cast<Derived&>(*this);
    }

    bool operator==(const FileSearchItBase& other) const { return m_position == other.m_position; }

protected:
    FileSearchItBase(const std::string& folder, std::string mask, bool fullPath)
        : m_folder(folder), m_mask(std::move(mask)), m_fullPath(fullPath)
    {
    }

    /// True when the entry must not be offered.
    virtual bool skipEntry(const std::filesystem::path& entry) = 0;

    /// Opens the folder and stands on the first match.
    void start()
    {
        std::error_code ec;
        m_position = std::filesystem::directory_iterator(std::filesystem::path(m_folder), ec);
        if (ec)
            throw std::filesystem::filesystem_error("directory_iterator::directory_iterator", m_folder, ec);
        search();
    }

private:
    [[noreturn]] static void throwInvalid() { throw std::logic_error("File search iterator: invalid operation"); }

    void advance()
    {
        std::error_code ec;
        m_position.increment(ec);
        if (ec) {
            m_position = std::filesystem::directory_iterator();
            throw std::filesystem::filesystem_error("directory_iterator::operator++", m_folder, ec);
        }
    }

    void search()
    {
        for (; m_position != std::filesystem::directory_iterator(); advance()) {
            const std::filesystem::path& entry = m_position->path();
            bool skip = false;
            try {
                skip = skipEntry(entry);
            } catch (const std::filesystem::filesystem_error& e) {
                if (e.code() != std::errc::permission_denied)
                    throw;
                skip = true;
            }
            if (skip)
                continue;
            std::string name = entry.filename().string();
            if (!regExMatch(m_mask, name))
                continue;
            m_current = m_fullPath ? entry.string() : std::move(name);
            return;
        }
        m_current.clear();
    }

    std::filesystem::directory_iterator m_position;
    std::string m_folder;
    std::string m_mask;
    std::string m_current;
    bool m_fullPath = false;
};

/// Regular files (links followed) directly inside a folder whose names match the mask; folders,
/// devices and dangling links are passed over.
class VORN_API FileSearchIt : public FileSearchItBase<FileSearchIt> {
public:
    FileSearchIt() = default;
    FileSearchIt(const std::string& folder, const std::string& mask, bool fullPath);
    ~FileSearchIt() override;

protected:
    bool skipEntry(const std::filesystem::path& entry) override;
};

/// A search description: the folder, the mask and whether values are full paths.
struct VORN_API FileSearch {
    std::string folder;
    std::string mask;
    bool fullPath = false;

    FileSearchIt begin() const { return FileSearchIt(folder, mask, fullPath); }
    FileSearchIt end() const { return FileSearchIt(); }
};

} // namespace Vorn::FileSystem
