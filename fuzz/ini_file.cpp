// The INI reader takes the host's configuration and any INI a plug-in reads: every text must walk
// and load without a crash; "Line too long" and conversion errors are the only failures.
#include <Vorn/Config/Config.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Exception.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Vorn::Data::IniFile ini;
    ini.fromString(std::string(reinterpret_cast<const char*>(data), size));
    try {
        auto config = std::make_shared<Vorn::Config::Config>();
        config->load(ini);
        for (const auto& [name, node] : config->nodes()) {
            for (const auto& [key, child] : node->nodes()) {
                (void)child->value<int>();
                (void)child->value<bool>();
                try {
                    (void)child->value<std::chrono::milliseconds>();
                } catch (const Vorn::GenericException&) {
                } catch (const std::out_of_range&) {
                }
            }
        }
        ini.setSection(nullptr);
        (void)ini.valueStringArray("k", {});
        (void)ini.valueBool("k", false);
    } catch (const Vorn::GenericException&) {
    }
    return 0;
}
