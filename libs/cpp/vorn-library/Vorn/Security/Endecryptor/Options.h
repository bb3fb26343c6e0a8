#pragma once

#include <cstdint>
#include <string>

namespace Vorn::Security::Endecryptor {

/// Algorithm 0 is AES-256-CBC (a 32-byte key and a 16-byte iv); no other value is accepted.
struct Options {
    int32_t algorithm = 0;
    std::string key;
    std::string iv;
};

} // namespace Vorn::Security::Endecryptor
