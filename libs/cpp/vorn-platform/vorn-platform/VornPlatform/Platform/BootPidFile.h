#pragma once

#include <memory>
#include <VornPlatform/Platform/BootStep.h>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::System {
class NamedLock;
}

namespace VornPlatform {

class PidFile;

/// "CrashCheck": writes the PID file with the state "starting" and warns when the last run left
/// one behind. The file is registered only once it is open; the stop deletes it. A lock on the
/// data path (the file dataPathLockName inside it, never deleted), held from before the file is
/// opened until after it is deleted, refuses a second run on the same data path even from another
/// installation or with another lock folder.
class BootPidFile : public BootStep {
public:
    static constexpr const char* dataPathLockName = "VornPlatform.lock";

    explicit BootPidFile(Vorn::ServiceLocator& locator);
    ~BootPidFile() override;
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator& m_locator;
    std::unique_ptr<Vorn::System::NamedLock> m_dataPathLock;
    std::shared_ptr<PidFile> m_pidFile;
};

} // namespace VornPlatform
