#pragma once

// The whole content of a small file (proc and sys files, key files), internal.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace Vorn::detail {

/// The bytes of the file, or nothing when it cannot be opened. A read that fails part-way
/// gives what was read before it.
inline std::optional<std::string> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Vorn::detail
