#pragma once

#include <cstdint>
#include <memory>
#include <Vorn/Export.h>

namespace Vorn::IO::MemoryMapped {

/// A writable window of a mapped file. The view holds its mapping: the bytes stay valid while
/// the view lives, even after the file object maps again, unmaps or is destroyed.
class VORN_API View {
public:
    View(char* data, uint64_t size, uint64_t offset, std::shared_ptr<void> mapping)
        : m_data(data), m_size(size), m_offset(offset), m_mapping(std::move(mapping))
    {
    }

    char* data() const { return m_data; }
    uint64_t size() const { return m_size; }
    /// The file offset the view starts at.
    uint64_t offset() const { return m_offset; }

private:
    char* m_data;
    uint64_t m_size;
    uint64_t m_offset;
    std::shared_ptr<void> m_mapping;
};

/// A read-only window of a mapped file; like View it keeps its mapping alive.
class VORN_API ViewReadOnly {
public:
    ViewReadOnly(const char* data, uint64_t size, uint64_t offset, std::shared_ptr<void> mapping)
        : m_data(data), m_size(size), m_offset(offset), m_mapping(std::move(mapping))
    {
    }

    const char* data() const { return m_data; }
    uint64_t size() const { return m_size; }
    uint64_t offset() const { return m_offset; }

private:
    const char* m_data;
    uint64_t m_size;
    uint64_t m_offset;
    std::shared_ptr<void> m_mapping;
};

} // namespace Vorn::IO::MemoryMapped
