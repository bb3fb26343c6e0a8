/*
 * Turns the host's C entry points into calls on a Plugin, and no exception escapes them. The
 * instance forms create the plug-in once through the factory, under m_createMutex, and publish it
 * in the atomic m_ready; then they forward to the static forms. call and deinit read that pointer
 * without the lock, and while it is null they answer an error or do nothing. Each reply is built
 * as text and then copied into task memory for the host. If building that text throws, a fixed
 * fallback text is copied instead.
 */
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/TaskMem.h>
#include <Vorn/ReplyMeter.h>

#include <cstring>
#include <string>
#include <string_view>

namespace Vorn::Platform {

namespace {

// Answers for when not even the error text can be built (memory exhausted while writing it).
constexpr std::string_view initFallback = R"({"result":31,"errMsg":"Out of memory"})";
constexpr std::string_view callFallback = R"({"result":1359,"errMsg":"Out of memory","errRef":"internalServerError",)"
                                          R"("data":null,"service":"","operation":""})";

// A null pointer gives an empty string whatever the length. A non-null pointer is read for exactly
// length bytes, so no terminator is needed.
std::string text(const char* pointer, size_t length)
{
    return pointer == nullptr ? std::string() : std::string(pointer, length);
}

// When the copy returns null the length is set to 0, so the host never gets a length without text.
void answer(std::string_view reply, char** out, size_t* outLength) noexcept
{
    *out = TaskMem::copy(reply);
    *outLength = *out == nullptr ? 0 : reply.size();
}

} // namespace

PluginEntry::~PluginEntry() = default;

char* PluginEntry::init(Plugin& plugin, const char* json) noexcept
{
    try {
        std::string reply;
        try {
            // A null json is passed on as empty text instead of being dereferenced.
            reply = Envelope::toText(plugin.init(json == nullptr ? std::string() : std::string(json)));
        } catch (const std::exception& error) {
            reply = Envelope::initFailureText(error.what());
        } catch (...) {
            reply = Envelope::initFailureText("Unknown exception");
        }
        // The inner catches turn the plug-in's errors into reply text. This outer catch covers a
        // throw while that text itself is built, and answers the fixed initFallback instead.
        return TaskMem::copy(reply);
    } catch (...) {
        return TaskMem::copy(initFallback);
    }
}

void PluginEntry::call(Plugin& plugin, const char* reference, size_t referenceLength, const char* operation,
                       size_t operationLength, const char* params, size_t paramsLength, char** reply,
                       size_t* replyLength) noexcept
{
    // Without both out pointers there is nowhere to answer, so the plug-in is not called at all.
    if (reply == nullptr || replyLength == nullptr)
        return;
    try {
        std::string envelope;
        try {
            const Variant result = plugin.call(text(reference, referenceLength), text(operation, operationLength),
                                               text(params, paramsLength));
            // A string result is the envelope text already: answered from the value itself, which
            // saves a copy on every call of the host.
            if (result.isString()) {
                // The value and its copy for the host are what a reply being made holds now.
                ReplyMeter::settled(2 * result.string().size());
                answer(result.string(), reply, replyLength);
                return;
            }
            // The reply's text, made here.
            const ReplyMeter::Armed making;
            envelope = Envelope::toText(result);
        } catch (...) {
            // A failure of the plug-in call or of encoding the result becomes error envelope text
            // made from the exception being handled.
            envelope = Envelope::currentErrorText();
        }
        answer(envelope, reply, replyLength);
    } catch (...) {
        answer(callFallback, reply, replyLength);
    }
}

void PluginEntry::deinit(Plugin& plugin) noexcept
{
    try {
        plugin.deinit();
    } catch (...) {
        // The host has no way to hear about it: unloading goes on.
    }
}

char* PluginEntry::init(const char* json) noexcept
{
    // The acquire load pairs with the release store below, so a non-null pointer always refers to
    // a fully built plug-in and the lock is skipped.
    Plugin* plugin = m_ready.load(std::memory_order_acquire);
    if (plugin == nullptr) {
        try {
            std::lock_guard<std::mutex> lock(m_createMutex);
            // Checked again under the lock, so two first inits that race create the object only
            // once.
            if (!m_plugin) {
                std::shared_ptr<Plugin> created = m_factory();
                // A null result leaves m_plugin empty, so the next init calls the factory again.
                if (!created)
                    return TaskMem::copy(Envelope::initFailureText("The plugin object was not created"));
                m_plugin = std::move(created);
                // Stored only after m_plugin owns the object, so the shared_ptr keeps alive what
                // call and deinit reach through the raw pointer.
                m_ready.store(m_plugin.get(), std::memory_order_release);
            }
            plugin = m_plugin.get();
        } catch (const std::exception& error) {
            try {
                return TaskMem::copy(Envelope::initFailureText(error.what()));
            } catch (...) {
                return TaskMem::copy(initFallback);
            }
        } catch (...) {
            return TaskMem::copy(initFallback);
        }
    }
    return init(*plugin, json);
}

void PluginEntry::call(const char* reference, size_t referenceLength, const char* operation, size_t operationLength,
                       const char* params, size_t paramsLength, char** reply, size_t* replyLength) noexcept
{
    Plugin* plugin = m_ready.load(std::memory_order_acquire);
    // No plug-in object yet: the answer is the not-initialised error as JSON, or callFallback if
    // building that throws.
    if (plugin == nullptr) {
        if (reply != nullptr && replyLength != nullptr) {
            try {
                answer(
                    InternalServerErrorException("Platform plugin is not initialized", Variant(), Operation()).toJson(),
                    reply, replyLength);
            } catch (...) {
                answer(callFallback, reply, replyLength);
            }
        }
        return;
    }
    call(*plugin, reference, referenceLength, operation, operationLength, params, paramsLength, reply, replyLength);
}

void PluginEntry::deinit() noexcept
{
    // Before any successful creation there is no plug-in, so deinit does nothing.
    if (Plugin* plugin = m_ready.load(std::memory_order_acquire); plugin != nullptr)
        deinit(*plugin);
}

} // namespace Vorn::Platform
