/*
 * Loads plug-in shared objects and reaches them through their exported C entry points.
 * loadDirectory walks a folder, skips symbolic links and second names of one file, and hands each
 * file to load. load opens the file through SharedObject with the verifier, resolves the init,
 * call and deinit entry points and names the plug-in after its file. init, call and callText pass
 * JSON text to the plug-in and hand each reply buffer to parseReply, which owns and frees it,
 * turns it into an envelope Variant and throws ServiceException for the service-error result. load
 * must run before any call, since the entry pointers start null.
 */
#include <Vorn/FileSystem/FileSearchIt.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/FileSystem/TrustedPath.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Platform/TaskMem.h>
#include <Vorn/ReplyMeter.h>
#include <VornPlatform/Plugins/EnvelopeScanner.h>
#include <VornPlatform/Plugins/PluginDll.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <utility>

namespace VornPlatform::Plugins {

namespace {

// Frees a reply buffer with vornTaskMemFree, so a unique_ptr releases it on every path out of
// parseReply.
struct ReplyFree {
    void operator()(char* reply) const noexcept { vornTaskMemFree(reply); }
};

} // namespace

PluginDll::PluginDll(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<LogFilter> logFilter)
    : PluginAbstract(std::move(log), std::move(logFilter))
{
    // Placeholder name until load renames the plug-in after its file.
    setName("DLLPlugin");
}

PluginDll::~PluginDll() = default;

std::vector<std::shared_ptr<PluginDll>> PluginDll::loadDirectory(const std::shared_ptr<Vorn::Log::ILog>& log,
                                                                 const std::string& folder, const std::string& regex,
                                                                 const std::shared_ptr<LogFilter>& logFilter,
                                                                 const SharedObject::Verifier& verifier)
{
    // Whoever may write the folder may put a plug-in into it.
    Vorn::FileSystem::TrustedPath::require(folder);
    std::vector<std::shared_ptr<PluginDll>> loaded;
    // Device and inode of each regular file kept so far, mapped to the first name it was listed
    // under.
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    const auto skipped = [&log](const std::string& text) { log->warning(text); };
    for (const std::string& fileName : Vorn::FileSystem::FileSearch{folder, regex, false}) {
        const std::string path = (std::filesystem::path(folder) / fileName).string();
        struct stat status {};
        // lstat, not stat, so the link itself is seen rather than its target.
        if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            // Only files that are themselves in the folder count; a link may point anywhere.
            skipped(Vorn::format("Plugin file skipped: a symbolic link | filename=%s", fileName.c_str()));
            continue;
        }
        // If lstat failed, status stays zeroed: the file is neither skipped nor recorded and goes
        // straight to load.
        if (S_ISREG(status.st_mode)) {
            // One file under two names (a hard link) is one plug-in.
            const auto [known, added] = seen.try_emplace({status.st_dev, status.st_ino}, fileName);
            if (!added) {
                skipped(Vorn::format("Plugin file skipped: the same file as another | filename=%s | sameAs=%s",
                                     fileName.c_str(), known->second.c_str()));
                continue;
            }
        }
        try {
            loaded.push_back(load(log, path, logFilter, verifier));
        } catch (const SignatureException& error) {
            const std::string name = Vorn::FileSystem::Path::parseFilenameWithoutExtension(fileName);
            log->error(Vorn::format("Plugin signature rejected | filename=%s | reason=%s", fileName.c_str(),
                                    error.reason().c_str()));
            // Rethrowing ends the whole scan; the plug-ins loaded so far are released with the
            // vector as this frame unwinds.
            throw Vorn::GenericException(Vorn::format("Signature verification for plugin '%s' failed.", name.c_str()));
        } catch (const std::exception& error) {
            // Any other failure, such as a missing entry point reported by load, is wrapped with
            // the file name.
            throw Vorn::GenericException(
                Vorn::format("Error loading a DLL plugin | filename=%s | error=%s", fileName.c_str(), error.what()));
        }
    }
    return loaded;
}

std::shared_ptr<PluginDll> PluginDll::load(const std::shared_ptr<Vorn::Log::ILog>& log, const std::string& path,
                                           const std::shared_ptr<LogFilter>& logFilter,
                                           const SharedObject::Verifier& verifier)
{
    auto plugin = std::make_shared<PluginDll>(log, logFilter);
    // A throw after this point drops the only shared_ptr, so the library opened here is closed
    // again.
    plugin->m_module = SharedObject::load(path, verifier);
    plugin->m_initEntry =
        reinterpret_cast<Vorn::Platform::PluginInitFunction>(plugin->m_module->symbol("pendraPluginInit"));
    plugin->m_callEntry =
        reinterpret_cast<Vorn::Platform::PluginCallFunction>(plugin->m_module->symbol("pendraPluginCall"));
    // deinit may stay null because deinit() checks for it; init and call are required just below.
    plugin->m_deinitEntry =
        reinterpret_cast<Vorn::Platform::PluginDeinitFunction>(plugin->m_module->symbol("pendraPluginDeinit"));
    if (plugin->m_initEntry == nullptr) {
        throw Vorn::GenericException("Invalid plugin API. init() missing.");
    }
    if (plugin->m_callEntry == nullptr) {
        throw Vorn::GenericException("Invalid plugin API. pluginCall() missing.");
    }
    // The plug-in is registered under its file name without the extension.
    plugin->setName(Vorn::FileSystem::Path::parseFilenameWithoutExtension(path));
    plugin->m_path = path;
    // What a debugger needs to place the plug-in's frames in a core dump or a stack printed later.
    log->notice(Vorn::format("Plugin loaded | path=%s | buildId=%s | address=0x%llx", path.c_str(),
                             plugin->m_module->buildId().c_str(),
                             static_cast<unsigned long long>(plugin->m_module->loadAddress())));
    return plugin;
}

Vorn::Variant PluginDll::init(const std::string& json)
{
    // A null reply is handed on as zero bytes, so parseReply sees empty text rather than reading
    // through null.
    char* reply = m_initEntry(json.c_str());
    try {
        return parseReply(reply, reply == nullptr ? 0 : std::strlen(reply));
    } catch (...) {
        // The plug-in's init ran and may have started threads: end it before it is unloaded.
        deinit();
        throw;
    }
}

std::unique_ptr<char, void (*)(void*)> PluginDll::callEntry(const std::string& reference, const std::string& operation,
                                                            const std::string& params, size_t& length) const
{
    char* reply = nullptr;
    // Reset before the call so a plug-in that never writes the length leaves an empty reply, not a
    // stale size.
    length = 0;
    m_callEntry(reference.data(), reference.size(), operation.data(), operation.size(), params.data(), params.size(),
                &reply, &length);
    // Wraps even a null reply; a unique_ptr never runs its deleter on null.
    return std::unique_ptr<char, void (*)(void*)>(reply, &vornTaskMemFree);
}

Vorn::Variant PluginDll::call(const std::string& reference, const std::string& operation, const std::string& params)
{
    size_t length = 0;
    auto reply = callEntry(reference, operation, params, length);
    // release() hands the buffer to parseReply, which frees it itself; keeping ownership here as
    // well would free it twice.
    return parseReply(reply.release(), length);
}

std::string PluginDll::callText(const std::string& reference, const std::string& operation, const std::string& params)
{
    size_t length = 0;
    auto reply = callEntry(reference, operation, params, length);
    // A null reply reads as empty text.
    const std::string_view text = reply ? std::string_view(reply.get(), length) : std::string_view();
    const std::optional<int> result = EnvelopeScanner::result(text);
    // Example: {"result":0,"data":1} is returned byte for byte; a service-error result, or text
    // the scanner gives no result for, goes through parseReply.
    if (result && *result != Vorn::Platform::Envelope::resultServiceError) {
        // The plug-in's text and its copy are what the reply holds now (the copy alone once it is made).
        Vorn::ReplyMeter::settled(2 * text.size());
        return std::string(text);
    }
    // parseReply throws ServiceException for a service error or a parsing error for bad text; what
    // it returns is written back out as JSON.
    return parseReply(reply.release(), length).toJson();
}

void PluginDll::deinit()
{
    // Null when the plug-in exports no deinit entry point.
    if (m_deinitEntry != nullptr) {
        m_deinitEntry();
    }
}

Vorn::Variant PluginDll::parseReply(char* reply, size_t length)
{
    // Owns the buffer from here on, so it is freed whether parsing succeeds or throws.
    std::unique_ptr<char, ReplyFree> owned(reply);
    const std::string_view text = reply == nullptr ? std::string_view() : std::string_view(reply, length);
    Vorn::Variant envelope;
    int result = 0;
    try {
        envelope = Vorn::Json::parse(text);
        // Read inside the try so a failure reading "result" is also reported, with the raw text,
        // as a parsing error.
        result = static_cast<int>(envelope["result"]);
    } catch (const std::exception& error) {
        // The text is copied into the message here, while the buffer it views is still alive.
        throw Vorn::GenericException(Vorn::format("Service result parsing error | error=%s | resultJson=%s",
                                                  error.what(), std::string(text).c_str()));
    }
    // The envelope no longer needs the text, so the buffer is freed before the possible
    // ServiceException.
    owned.reset();
    if (result == Vorn::Platform::Envelope::resultServiceError) {
        throw Vorn::Platform::ServiceException(envelope);
    }
    return envelope;
}

} // namespace VornPlatform::Plugins
