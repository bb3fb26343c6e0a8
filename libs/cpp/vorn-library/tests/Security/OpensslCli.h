#pragma once

// Runs the openssl command-line tool, the real peer of the hashing and signature code.

#include <support/TestSupport.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Vorn::Test {

inline ChildResult runOpenssl(const std::vector<std::string>& args)
{
    std::vector<std::string> command{"/usr/bin/openssl"};
    command.insert(command.end(), args.begin(), args.end());
    return runChild(command);
}

/// Runs openssl and throws with its error output when it fails.
inline std::string openssl(const std::vector<std::string>& args)
{
    ChildResult result = runOpenssl(args);
    if (result.exitCode != 0)
        throw std::runtime_error("openssl failed: " + result.err);
    return result.out;
}

} // namespace Vorn::Test
