#pragma once

#include <cstdint>
#include <memory>
#include <Vorn/Export.h>
#include <Vorn/IO/MemoryMapped/View.h>

namespace Vorn::IO::MemoryMapped {

/// A file that can be seen as read-only memory, one window at a time.
class VORN_API IFileReadOnly {
public:
    virtual ~IFileReadOnly();
    virtual std::shared_ptr<ViewReadOnly> mapReadOnly(uint64_t offset, uint64_t length) = 0;
    virtual void unmap() = 0;
    virtual bool mapped() = 0;
};

} // namespace Vorn::IO::MemoryMapped
