#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::IO::MemoryMapped {

/// A whole file mapped into a reserved address range so that it can grow in place: the view
/// base never moves, new bytes appear behind the old ones. Every process that maps the same
/// file sees the same bytes and the growth. One thread at a time.
class VORN_API FileExtendable {
public:
    /// Opens or creates the file (mode 0600); an empty file grows to 4096 bytes. The section
    /// name is accepted for callers that share a mapping by name: here the file itself is what
    /// processes share, so the name is not needed.
    FileExtendable(const std::string& path, const std::string& sectionName);
    ~FileExtendable();
    FileExtendable(const FileExtendable&) = delete;
    FileExtendable& operator=(const FileExtendable&) = delete;

    /// Maps the file with `size` bytes of address space reserved; returns the base.
    void* mapView(uint64_t size);
    /// Grows the file to `size` bytes (never shrinks); the disk space is allocated at once, so a
    /// full disk is reported here and not as a fault when the bytes are touched.
    void extend(uint64_t size);
    uint64_t lastKnownFileSize() const { return m_lastKnownFileSize; }
    uint64_t reserverVirtualMemorySize() const { return m_reservedSize; }
    const std::string& path() const { return m_path; }
    void touch() const;

private:
    std::string m_path;
    int m_fd = -1;
    uint64_t m_lastKnownFileSize = 0;
    uint64_t m_reservedSize = 0;
    void* m_viewBase = nullptr;
};

} // namespace Vorn::IO::MemoryMapped
