/*
 * Reads [platform] logAllExceptions, defaulting to true.
 */
#include <Vorn/Config/Config.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepExceptionsLogger.h>

namespace VornPlatform {

void BootStepExceptionsLogger::start()
{
    const auto platform = m_locator.get<Vorn::Config::Config>()->node("platform");
    // Only when the flag is on is dataPath read, with no default, and its value is discarded.
    if (platform->value<bool>("logAllExceptions", true)) {
        (void)platform->value<std::string>("dataPath");
    }
}

const std::vector<ConfigKey>& BootStepExceptionsLogger::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"platform", "logAllExceptions", ConfigValueType::Bool},
    };
    return keys;
}

} // namespace VornPlatform
