#pragma once

#include <memory>
#include <string>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::System {
class NamedLock;
}

namespace VornPlatform {

/// The lock every run on one data path holds: the file `name` inside it (never deleted), whatever
/// installation, user environment or lock folder the run comes from. Taken before the run writes
/// anything into the data path (its boot log), and released once its PID file is gone, so a
/// second run on the same data path writes nothing into the first one's files and is refused.
class DataPathLock {
public:
    static constexpr const char* name = "VornPlatform.lock";

    /// Creates the folder when missing and takes the lock. Throws "The application is already
    /// running | dataPath=..." when another run holds it, and "Data path lock cannot be taken"
    /// (with the lock file and the reason) when it cannot be taken at all.
    explicit DataPathLock(std::string dataPath);
    ~DataPathLock();
    DataPathLock(const DataPathLock&) = delete;
    DataPathLock& operator=(const DataPathLock&) = delete;

    const std::string& dataPath() const { return m_dataPath; }

    /// The lock the locator holds for the data path; taken and registered now when it holds none
    /// (or one of another data path).
    static std::shared_ptr<DataPathLock> acquire(Vorn::ServiceLocator& locator, const std::string& dataPath);
    /// Releases the lock the locator holds, if any.
    static void release(Vorn::ServiceLocator& locator);

private:
    std::string m_dataPath;
    std::unique_ptr<Vorn::System::NamedLock> m_lock;
};

} // namespace VornPlatform
