#pragma once

#include <Vorn/Version.h>

#include <string>

namespace Vorn {
class App;
}

namespace VornPlatform {

/// What the platform and its steps know of the program they run in: its name, version and folder.
/// Taken from the application object once, at the program's edge, and passed on as values.
struct AppIdentity {
    std::string name;
    Vorn::Version version;
    /// The executable's folder with a trailing separator.
    std::string path;

    static AppIdentity of(const Vorn::App& app);
};

} // namespace VornPlatform
