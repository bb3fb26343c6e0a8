#pragma once

#include <memory>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/DataPathLock.h>

namespace Vorn {
class ServiceLocator;
}
namespace VornPlatform {

class PidFile;

/// "CrashCheck": writes the PID file with the state "starting" and warns when the last run left
/// one behind. The file is registered only once it is open; the stop deletes it. The lock on the
/// data path (DataPathLock), held from before the file is opened until after it is deleted,
/// refuses a second run on the same data path even from another installation or with another
/// lock folder.
class BootPidFile : public BootStep {
public:
    static constexpr const char* dataPathLockName = DataPathLock::name;

    explicit BootPidFile(Vorn::ServiceLocator& locator);
    ~BootPidFile() override;
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator& m_locator;
    std::shared_ptr<DataPathLock> m_dataPathLock;
    std::shared_ptr<PidFile> m_pidFile;
};

} // namespace VornPlatform
