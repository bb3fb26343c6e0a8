#pragma once

#include <string>

namespace VornPlatform {

/// The start parameters of the platform.
struct Config {
    /// Path of the INI configuration file.
    std::string configFile;
    /// True when the platform runs as a system service.
    bool winServiceMode = false;
    /// True when the path was given on the command line: a missing file is then a mistake to report,
    /// where the default file beside the executable may well be absent on purpose.
    bool configFileGiven = false;
};

} // namespace VornPlatform
