#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/IO/MemoryMapped/IFileReadOnly.h>

namespace Vorn::IO::MemoryMapped {

/// Maps one window (offset and length) of an existing file, for reading and writing or for
/// reading only. The object holds at most one mapping; mapping again replaces it, while views
/// handed out earlier keep their own mapping alive. One thread at a time.
class VORN_API File : public IFileReadOnly {
public:
    explicit File(const std::string& path);
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::shared_ptr<View> map(uint64_t offset, uint64_t length);
    std::shared_ptr<ViewReadOnly> mapReadOnly(uint64_t offset, uint64_t length) override;
    void unmap() override;
    bool mapped() override;
    /// The file size taken at the last mapping, 0 before.
    uint64_t getFileSize() const { return m_fileSize; }
    /// The granularity mapping offsets must be a multiple of (the page size here).
    static int alignment();

private:
    struct Mapping;
    std::shared_ptr<Mapping> open(uint64_t offset, uint64_t length, bool writable);

    std::string m_path;
    uint64_t m_fileSize = 0;
    std::shared_ptr<Mapping> m_mapping;
};

} // namespace Vorn::IO::MemoryMapped
