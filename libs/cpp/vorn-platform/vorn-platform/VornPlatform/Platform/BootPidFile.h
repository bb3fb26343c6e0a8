#pragma once

#include <VornPlatform/Platform/BootStep.h>
#include <memory>

namespace VornPlatform {

class PidFile;

/// "CrashCheck": writes the PID file with the state "starting" and warns when the last run left
/// one behind. The file is registered only once it is open; the stop deletes it.
class BootPidFile : public BootStep {
public:
    BootPidFile();
    ~BootPidFile() override;
    void start() override;
    void stop() override;

private:
    std::shared_ptr<PidFile> m_pidFile;
};

} // namespace VornPlatform
