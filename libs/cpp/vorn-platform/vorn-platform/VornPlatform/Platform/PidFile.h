#pragma once

#include <memory>
#include <string>
#include <vector>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn::Config {
class Config;
}

namespace VornPlatform {

/// The PID file in the data path: {"pid":N,"state":"..."}, rewritten at each state change. A file
/// still there at the next boot means the last run did not stop cleanly. Every state is written to
/// a new file (created exclusively, never through a symbolic link) that then replaces the PID file
/// by rename, so a data folder others can write cannot make the host write into another file.
class PidFile {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    explicit PidFile(std::shared_ptr<Vorn::Config::Config> config);

    /// Computes the path ([platform] "dataPath" + "/" + "pidFilename", by default the executable's
    /// file name + ".pid"), deletes an existing file, creates the file and writes the state.
    /// Returns true when a file was there before.
    bool open(const std::string& state);
    /// Rewrites the file with the state; "PID file not opened" when it is not open.
    void setState(const std::string& state);
    /// Closes and deletes the file. Never throws: returns the error text when deleting failed,
    /// empty otherwise (also when nothing was open).
    std::string close() noexcept;

    bool opened() const { return m_opened; }
    /// Empty until open computed it.
    const std::string& path() const { return m_path; }

private:
    void writeState(const std::string& state);

    std::shared_ptr<Vorn::Config::Config> m_config;
    std::string m_path;
    bool m_opened = false;
};

} // namespace VornPlatform
