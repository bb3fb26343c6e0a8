#include <Vorn/FileSystem/Path.h>
#include <Vorn/Log/Exceptions/Logger.h>
#include <Vorn/Log/Exceptions/RotatingLog.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/ProcessModule.h>
#include <Vorn/System/UnhandledException.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unwind.h>
#include <vector>

namespace Vorn::Log::Exceptions {

namespace {

constexpr int kMaxFrames = 150;

std::atomic<RotatingLog*> g_instance{nullptr};
std::mutex g_startMutex;
thread_local bool t_recording = false;

struct Capture {
    void* frames[kMaxFrames];
    int count = 0;
};

_Unwind_Reason_Code collect(_Unwind_Context* context, void* argument)
{
    auto* capture = static_cast<Capture*>(argument);
    if (capture->count >= kMaxFrames) {
        return _URC_END_OF_STACK;
    }
    const uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) {
        return _URC_END_OF_STACK;
    }
    capture->frames[capture->count++] = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

void flushForEver()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        if (RotatingLog* log = g_instance.load()) {
            log->flushWhenDue();
        }
    }
}

void onCrash(const System::CrashContext& crash)
{
    // Recording allocates and takes locks: only the uncaught exception (std::terminate, an
    // ordinary call) is recorded here. A fatal signal runs in a signal handler, where that could
    // hang the dying process; its record is the crash reporter's dump.
    if (crash.info == nullptr && crash.context == nullptr) {
        Logger::log(static_cast<uint32_t>(crash.signo), 0, __builtin_return_address(0), 0);
    }
}

} // namespace

RotatingLog* Logger::instance()
{
    return g_instance.load(std::memory_order_acquire);
}

bool Logger::start(const std::string& folder)
{
    std::lock_guard lock(g_startMutex);
    if (g_instance.load() != nullptr) {
        return false;
    }
    std::filesystem::create_directories(folder);
    const std::string program = FileSystem::Path::parseFilename(FileSystem::Path::exePath());
    auto* log = new RotatingLog(folder + "/" + program + ".exceptions"); // lives as long as the process
    System::UnhandledException::addCallback(onCrash);
    System::LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-exclog", flushForEver).detach();
    // Recording begins once started: what the start itself throws and catches is not recorded.
    g_instance.store(log, std::memory_order_release);
    return true;
}

void Logger::log(uint32_t code, uint64_t address, const void* mark, int skip)
{
    RotatingLog* log = instance();
    if (log == nullptr || t_recording) {
        return;
    }
    t_recording = true;
    try {
        Capture capture;
        _Unwind_Backtrace(collect, &capture);
        int start = 0;
        for (int i = 0; i < capture.count; ++i) {
            if (capture.frames[i] == mark) {
                start = i + skip;
                break;
            }
        }
        if (start >= capture.count) {
            start = 0;
        }
        std::vector<CallStackTree::Frame> frames;
        for (int i = capture.count - 1; i >= start; --i) {
            // Return addresses as the unwinder gives them (just after each call), the throw site's included.
            const System::ProcessModule::Address where = System::ProcessModule::addressInModule(capture.frames[i]);
            if (where.path.empty() || where.offset == 0) {
                continue; // memory of no module
            }
            frames.push_back(CallStackTree::Frame{where.path, where.offset});
        }
        log->add(frames, code, address, static_cast<uint32_t>(::syscall(SYS_gettid)));
    } catch (...) {
        // Recording never lets anything out.
    }
    t_recording = false;
}

} // namespace Vorn::Log::Exceptions

extern "C" {

/// Every throw of the program passes here first (the library comes before the C++ runtime in the
/// lookup order): it is recorded, then thrown by the runtime's own __cxa_throw.
[[noreturn]] VORN_API void __cxa_throw(void* exception, void* type, void (*destructor)(void*))
{
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (Vorn::Log::Exceptions::Logger::instance() != nullptr) {
        void* const site = __builtin_return_address(0);
        Vorn::Log::Exceptions::Logger::log(Vorn::Log::Exceptions::Logger::cppExceptionCode,
                                           reinterpret_cast<uint64_t>(site), site, 0);
    }
    next(exception, type, destructor);
    __builtin_unreachable();
}

} // extern "C"
