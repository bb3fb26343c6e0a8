#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/IO/IStream.h>

namespace Vorn::System {

/// The section table of a PE file (Windows executables and DLLs), read from a stream. Every
/// header offset is checked against the stream's length before it is used.
class VORN_API PeImage {
public:
    /// The raw bytes of the first section named `name` (8 characters at most; a longer name
    /// never matches); empty when there is no such section or it has no raw data.
    /// Throws InvalidOperationException "Not a PE file. DOS magic check failed." or
    /// "... PE magic check failed." for other files, and "Can not retrieve section bytes.
    /// PE corrupted." when a header or the section lies beyond the end of the stream.
    static std::vector<uint8_t> sectionBytes(IO::IStream& stream, const std::string& name);
};

} // namespace Vorn::System
