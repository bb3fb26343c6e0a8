#pragma once

#include <Vorn/Security/Hash/HashFunction.h>

namespace Vorn::Security::Hash {

/// MD5 digest (16 bytes).
class VORN_API Md5 : public HashFunction {
public:
    Md5();
};

} // namespace Vorn::Security::Hash
