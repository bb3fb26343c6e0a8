#pragma once

#include <Vorn/Security/Hash/HashFunction.h>

namespace Vorn::Security::Hash {

/// SHA-1 digest (20 bytes).
class VORN_API Sha1 : public HashFunction {
public:
    Sha1();
};

} // namespace Vorn::Security::Hash
