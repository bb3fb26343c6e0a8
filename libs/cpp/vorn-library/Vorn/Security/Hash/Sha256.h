#pragma once

#include <Vorn/Security/Hash/HashFunction.h>

namespace Vorn::Security::Hash {

/// SHA-256 digest (32 bytes).
class VORN_API Sha256 : public HashFunction {
public:
    Sha256();
};

} // namespace Vorn::Security::Hash
