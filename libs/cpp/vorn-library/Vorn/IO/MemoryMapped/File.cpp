/*
 * Maps windows of an existing file through boost's mapped_file. open checks each window against
 * the file size read at that call, replaces the object's held mapping and returns it. map and
 * mapReadOnly wrap that mapping in a View or ViewReadOnly, which keeps it alive through a
 * shared_ptr<void>. unmap only drops the object's own reference.
 */
#include <Vorn/IO/MemoryMapped/File.h>

#include <boost/iostreams/device/mapped_file.hpp>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/Format.h>

namespace Vorn::IO::MemoryMapped {

IFileReadOnly::~IFileReadOnly() = default;

struct File::Mapping {
    boost::iostreams::mapped_file file;
};

File::File(const std::string& path) : m_path(path) {}

File::~File() = default;

std::shared_ptr<File::Mapping> File::open(uint64_t offset, uint64_t length, bool writable)
{
    // The old mapping is released before anything else, so a failed open leaves the object
    // unmapped; views made earlier still hold their own mapping.
    m_mapping.reset();
    try {
        // The size is read anew each call. Example: size 4096, offset 4000, length 200 is refused
        // because 200 > 4096 - 4000 = 96; checking offset first and then subtracting cannot
        // overflow, as offset + length could.
        m_fileSize = FileSystem::File::fileSize(m_path);
        // Touching a page wholly past the end of the file kills the process with SIGBUS, so a
        // window beyond the end is refused here rather than handed out.
        if (offset > m_fileSize || length > m_fileSize - offset)
            throw std::runtime_error("the window ends behind the end of the file (size " + std::to_string(m_fileSize) +
                                     ")");
        boost::iostreams::mapped_file_params params(m_path);
        params.flags = writable ? boost::iostreams::mapped_file::readwrite : boost::iostreams::mapped_file::readonly;
        params.offset = static_cast<boost::iostreams::stream_offset>(offset);
        params.length = static_cast<size_t>(length);
        auto mapping = std::make_shared<Mapping>();
        mapping->file.open(params);
        m_mapping = mapping;
        return mapping;
    } catch (const std::exception& e) {
        // Every std::exception, the size check's included, is rethrown as GenericException with
        // the path, offset and length.
        throw GenericException(format("Mapping of file \"%s\" at offset %zu, length %zu can not be created. | error=%s",
                                      m_path.c_str(), static_cast<size_t>(offset), static_cast<size_t>(length),
                                      e.what()));
    }
}

std::shared_ptr<View> File::map(uint64_t offset, uint64_t length)
{
    auto mapping = open(offset, length, true);
    // The shared Mapping converts to shared_ptr<void>, so the view's bytes stay mapped while it
    // lives.
    return std::make_shared<View>(mapping->file.data(), mapping->file.size(), offset, mapping);
}

std::shared_ptr<ViewReadOnly> File::mapReadOnly(uint64_t offset, uint64_t length)
{
    auto mapping = open(offset, length, false);
    return std::make_shared<ViewReadOnly>(mapping->file.const_data(), mapping->file.size(), offset, mapping);
}

void File::unmap()
{
    m_mapping.reset();
}

bool File::mapped()
{
    return m_mapping != nullptr;
}

int File::alignment()
{
    return boost::iostreams::mapped_file::alignment();
}

} // namespace Vorn::IO::MemoryMapped
