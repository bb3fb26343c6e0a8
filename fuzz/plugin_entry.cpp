// The plug-in entry points and the reply reader on arbitrary bytes: whatever the host sends, the
// entry points answer a reply that parses, with result 0, 31 (init only) or 1359, and reading any
// reply fails only with the library's own exceptions.
#include <Vorn/Json.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/TaskMem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// A service under the reference "Fuzz", so that calls naming no reference reach real handlers: one
// returns a string, one returns an object, one reads a key and returns nothing, and one takes no
// parameters at all.
class FuzzService : public Vorn::Platform::Service {
public:
    FuzzService()
    {
        setReference("Fuzz");
        on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
        on("object", [](const Vorn::Variant& params) { return Vorn::Json::Object().add("p", params); });
        on("parsed", [](const Vorn::Variant& params) { (void)params["key"]; });
        on("none", [] {});
    }
};

Vorn::Platform::Plugin& initialisedPlugin()
{
    // This is built once, on the first call, through static local initialisation, so every input
    // reuses the same initialised plug-in. The reply of init is freed without being read.
    static const std::shared_ptr<Vorn::Platform::Plugin> plugin = [] {
        auto created = std::make_shared<Vorn::Platform::Plugin>();
        created->setName("Fuzz").setConfigured();
        created->addService(std::make_shared<FuzzService>());
        vornTaskMemFree(Vorn::Platform::PluginEntry::init(*created, R"({"platformCallback":"1"})"));
        return created;
    }();
    return *plugin;
}

int32_t resultOf(const std::string& reply)
{
    // A reply that does not parse as JSON throws out of the fuzz target and ends the run.
    const Vorn::Variant parsed = Vorn::Json::parse(reply);
    return parsed["result"];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // reference NUL operation NUL params
    const size_t first = input.find('\0');
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
    // With two NULs, "Fuzz\0echo\0{}" gives reference "Fuzz", operation "echo" and params "{}".
    // With one NUL, "a\0b" gives reference "a", operation "echo" and params as the whole input
    // "a\0b". With no NUL, the whole input goes to "Fuzz"/"echo".
    const std::string reference = first == std::string::npos ? "Fuzz" : input.substr(0, first);
    const std::string operation = second == std::string::npos ? "echo" : input.substr(first + 1, second - first - 1);
    const std::string params = second == std::string::npos ? input : input.substr(second + 1);

    char* reply = nullptr;
    size_t replyLength = 0;
    // Each piece goes with its length, so params may hold NUL bytes.
    Vorn::Platform::PluginEntry::call(initialisedPlugin(), reference.data(), reference.size(), operation.data(),
                                      operation.size(), params.data(), params.size(), &reply, &replyLength);
    if (reply == nullptr)
        std::abort();
    const std::string callReply(reply, replyLength);
    vornTaskMemFree(reply);
    const int32_t callResult = resultOf(callReply);
    if (callResult != 0 && callResult != 1359)
        std::abort();

    // A new plug-in for each input, with no services, so its init carries no state from earlier
    // runs. Through c_str it sees the input only up to its first NUL.
    Vorn::Platform::Plugin fresh;
    fresh.setConfigured();
    char* initReply = Vorn::Platform::PluginEntry::init(fresh, input.c_str());
    if (initReply == nullptr)
        std::abort();
    const int32_t initResult = resultOf(initReply);
    vornTaskMemFree(initReply);
    if (initResult != 0 && initResult != 31)
        std::abort();

    // Only exceptions of the GenericException family are caught; any other exception ends the run.
    try {
        Vorn::Platform::Envelope::readReply(std::string_view(input));
    } catch (const Vorn::GenericException&) {
    }
    return 0;
}
