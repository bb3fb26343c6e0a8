/*
 * Takes an exclusive lock file inside a data path, creating the folder first, and keeps at most
 * one such lock registered in a service locator, swapping it when another data path is asked for.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/NamedLock.h>
#include <VornPlatform/Platform/DataPathLock.h>

#include <filesystem>

namespace VornPlatform {

DataPathLock::DataPathLock(std::string dataPath) : m_dataPath(std::move(dataPath))
{
    // Names the data path until the lock object exists, then its file, so the error says where
    // taking it failed.
    std::string lockPath = m_dataPath;
    try {
        std::filesystem::create_directories(m_dataPath);
        m_lock = std::make_unique<Vorn::System::NamedLock>(name, m_dataPath);
        lockPath = m_lock->path();
        if (m_lock->tryLock()) {
            return;
        }
    } catch (const std::exception& e) {
        throw Vorn::GenericException(
            Vorn::format("Data path lock cannot be taken | path=%s | error=%s", lockPath.c_str(), e.what()));
    }
    // Reached only when tryLock said no without throwing: another run holds the lock.
    throw Vorn::GenericException(Vorn::format("The application is already running | dataPath=%s", m_dataPath.c_str()));
}

DataPathLock::~DataPathLock() = default;

std::shared_ptr<DataPathLock> DataPathLock::acquire(Vorn::ServiceLocator& locator, const std::string& dataPath)
{
    std::lock_guard lock(locator.mutex());
    if (locator.has<DataPathLock>()) {
        if (auto held = locator.get<DataPathLock>(); held->dataPath() == dataPath) {
            return held;
        }
        // The old lock goes before the new one is taken; if taking it throws, the locator holds
        // none.
        locator.remove<DataPathLock>();
    }
    auto taken = std::make_shared<DataPathLock>(dataPath);
    locator.add<DataPathLock>(taken);
    return taken;
}

void DataPathLock::release(Vorn::ServiceLocator& locator)
{
    std::lock_guard lock(locator.mutex());
    locator.remove<DataPathLock>();
}

} // namespace VornPlatform
