#pragma once

// Runs the openssl command-line tool, the real peer of the hashing and signature code.

#include <support/TestSupport.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Vorn::Test {

inline ChildResult runOpenssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/openssl");
    return runChild(args);
}

/// Runs openssl and throws with its error output when it fails.
inline std::string openssl(std::vector<std::string> args)
{
    ChildResult result = runOpenssl(std::move(args));
    if (result.exitCode != 0)
        throw std::runtime_error("openssl failed: " + result.err);
    return result.out;
}

} // namespace Vorn::Test
