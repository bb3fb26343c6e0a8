#include <Vorn/detail/WaitPid.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/UnhandledException.h>
#include <Vorn/Win32Exception.h>
#include <VornPlatform/CrashReporting/CrashInfoFile.h>
#include <VornPlatform/CrashReporting/CrashReporter.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

namespace VornPlatform::CrashReporting {

namespace {

/// What the crashing thread and the watcher share. Made once per process and never released:
/// a crash may come at any moment, also while a reporter is being replaced.
struct CrashBlock {
    std::atomic<bool> active{false};  ///< a watcher waits for the crash event
    std::atomic<bool> claimed{false}; ///< the one crash of the process was taken
    int crashEvent = -1;
    int done[2] = {-1, -1};
    CrashInfo info;
    ucontext_t here{};
    unsigned char bytes[CrashInfoFile::Size] = {};
};

CrashBlock g_block;
std::once_flag g_once;

void copyContext(const ucontext_t& context)
{
    for (size_t i = 0; i < g_block.info.gregs.size(); ++i) {
        g_block.info.gregs[i] = static_cast<uint64_t>(context.uc_mcontext.gregs[i]);
    }
    if (context.uc_mcontext.fpregs != nullptr) {
        std::memcpy(g_block.info.fpregs.data(), context.uc_mcontext.fpregs, g_block.info.fpregs.size());
    }
    g_block.info.hasContext = true;
}

/// The crash routine, on the crashing thread, inside a signal handler: copies, signals, waits.
void onCrash(const Vorn::System::CrashContext& crash)
{
    if (!g_block.active.load(std::memory_order_acquire)) {
        return;
    }
    bool expected = false;
    if (!g_block.claimed.compare_exchange_strong(expected, true)) {
        return;
    }
    g_block.info.pid = static_cast<uint32_t>(::getpid());
    g_block.info.tid = static_cast<uint32_t>(crash.tid);
    g_block.info.signo = crash.signo;
    if (crash.info != nullptr) {
        std::memcpy(&g_block.info.info, crash.info, sizeof g_block.info.info);
    } else {
        g_block.info.info.si_signo = crash.signo;
    }
    if (crash.context != nullptr) {
        copyContext(*crash.context);
    } else if (::getcontext(&g_block.here) == 0) {
        // std::terminate: no signal context; the registers of this very place show the stack.
        copyContext(g_block.here);
    }
    const uint64_t one = 1;
    (void)!::write(g_block.crashEvent, &one, sizeof one);
    char byte = 0;
    while (::read(g_block.done[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

void prepareProcessWide()
{
    g_block.crashEvent = ::eventfd(0, EFD_CLOEXEC);
    if (g_block.crashEvent < 0 || ::pipe2(g_block.done, O_CLOEXEC) != 0) {
        throw Vorn::Win32Exception::lastError("Crash reporter");
    }
}

} // namespace

CrashReporter::CrashReporter(const std::string& dumpFolder, std::shared_ptr<Vorn::Log::ILog> log) : m_folder(dumpFolder)
{
    std::call_once(g_once, prepareProcessWide);
    if (!Vorn::System::UnhandledException::addCallback(onCrash) && log) {
        log->warning("Cannot guarantee crash dump generation on this system.");
    }
    m_crashFile = Vorn::FileSystem::Path::getTempPathName("dat");
    m_args = {Vorn::FileSystem::Path::exePath(),
              "createdump",
              "-p",
              std::to_string(::getpid()),
              "-f",
              m_folder,
              "-s",
              m_crashFile};
    for (std::string& arg : m_args) {
        m_argvWithInfo.push_back(arg.data());
    }
    m_argvWithInfo.push_back(nullptr);
    m_argvWithoutInfo.assign(m_argvWithInfo.begin(), m_argvWithInfo.begin() + 6);
    m_argvWithoutInfo.push_back(nullptr);

    posix_spawnattr_init(&m_attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&m_attributes, &none);
    posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK);

    m_stopEvent = ::eventfd(0, EFD_CLOEXEC);
    if (m_stopEvent < 0) {
        posix_spawnattr_destroy(&m_attributes);
        throw Vorn::Win32Exception::lastError("Crash reporter");
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    const int error = ::pthread_create(&m_watcher, &attributes, &CrashReporter::watch, this);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        ::close(m_stopEvent);
        posix_spawnattr_destroy(&m_attributes);
        throw Vorn::Win32Exception::fromErrno(error, "Crash reporter");
    }
    m_running = true;
    g_block.active.store(true, std::memory_order_release);
}

CrashReporter::~CrashReporter()
{
    stop();
    posix_spawnattr_destroy(&m_attributes);
}

void CrashReporter::stop()
{
    if (!m_running) {
        return;
    }
    m_running = false;
    // From here a crash passes straight through; one already reported is finished first.
    g_block.active.store(false, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(m_stopEvent, &one, sizeof one);
    ::pthread_join(m_watcher, nullptr);
    ::close(m_stopEvent);
    m_stopEvent = -1;
    if (g_block.claimed.load() && !m_reported) {
        // A crash claimed just before the stop waits for a watcher that is gone: release it.
        const char byte = 0;
        (void)!::write(g_block.done[1], &byte, 1);
    }
}

void* CrashReporter::watch(void* self)
{
    auto* reporter = static_cast<CrashReporter*>(self);
    Vorn::System::LibraryThread::prepare(Vorn::Platform::Caller::unknown(), "vorn-crashwatch");
    pollfd events[2] = {{g_block.crashEvent, POLLIN, 0}, {reporter->m_stopEvent, POLLIN, 0}};
    for (;;) {
        if (::poll(events, 2, -1) < 0) {
            continue;
        }
        if ((events[0].revents & POLLIN) != 0) {
            // Taking the event (not only seeing it) orders the crashing thread's copy of its
            // state before the reads of report(), also for the thread sanitizer.
            uint64_t count = 0;
            while (::read(g_block.crashEvent, &count, sizeof count) < 0 && errno == EINTR) {
            }
            reporter->report();
            return nullptr;
        }
        if (events[1].revents != 0) {
            return nullptr;
        }
    }
}

void CrashReporter::report()
{
    CrashInfoFile::encode(g_block.info, g_block.bytes);
    bool written = false;
    const int fd = ::open(m_crashFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        written = Vorn::detail::writeAll(fd, g_block.bytes, sizeof g_block.bytes) == 0;
        ::close(fd);
    }
    char* const* argv = written ? m_argvWithInfo.data() : m_argvWithoutInfo.data();
    pid_t child = 0;
    if (::posix_spawn(&child, m_args[0].c_str(), nullptr, &m_attributes, argv, environ) == 0) {
        // Let the child trace this process where Yama asks for it; EINVAL: there is no Yama.
        ::prctl(PR_SET_PTRACER, child, 0, 0, 0);
        int status = 0;
        Vorn::detail::waitPid(child, status, 0);
    }
    ::unlink(m_crashFile.c_str()); // normally the child deleted it already
    m_reported = true;
    const char byte = 0;
    (void)!::write(g_block.done[1], &byte, 1);
}

} // namespace VornPlatform::CrashReporting
