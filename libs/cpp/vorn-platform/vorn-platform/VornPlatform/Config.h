#pragma once

#include <string>

namespace VornPlatform {

/// The start parameters of the platform.
struct Config {
    /// Path of the INI configuration file.
    std::string configFile;
    /// True when the platform runs as a system service.
    bool winServiceMode = false;
};

} // namespace VornPlatform
