#include <Vorn/System/LocalDumps.h>
#include <Vorn/System/UnhandledException.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace Vorn::System {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAlternateStackSize = 64 * 1024;

/// One registered callback. The list only grows, and a node is published with a release store
/// after it is complete, so the signal handler can walk it without a lock.
struct Node {
    UnhandledException::Callback callback;
    std::atomic<Node*> next{nullptr};
};

std::atomic<Node*> g_head{nullptr};
Node* g_tail = nullptr;
std::mutex g_addMutex;

struct sigaction g_previous[NSIG];
std::terminate_handler g_previousTerminate = nullptr;

/// The thread that runs the crash routine; 0 while nobody does.
std::atomic<pid_t> g_crashingThread{0};
/// The folder a crashing process changes to before it dies (LocalDumps), prepared in advance.
char g_dumpFolder[PATH_MAX] = {};

pid_t currentThread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

/// Claims the crash routine for this thread. False when this thread already runs it (a fault
/// inside a callback); a crash on another thread waits up to 30 s for the first to finish.
bool claimCrash(pid_t self)
{
    pid_t none = 0;
    if (g_crashingThread.compare_exchange_strong(none, self)) {
        return true;
    }
    if (none != self) {
        const timespec step{0, 10 * 1000 * 1000};
        for (int i = 0; i < 3000; ++i) {
            ::nanosleep(&step, nullptr);
        }
    }
    return false;
}

void runCallbacks(const CrashContext& context)
{
    for (Node* node = g_head.load(std::memory_order_acquire); node != nullptr;
         node = node->next.load(std::memory_order_acquire)) {
        if (node->callback) {
            node->callback(context);
        }
    }
}

[[noreturn]] void dieByDefault(int signo)
{
    if (g_dumpFolder[0] != '\0' && ::chdir(g_dumpFolder) != 0) {
        // No dump folder: the core goes where the kernel puts it anyway.
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    // A default action that does not end the process (someone set SIGABRT's to ignore through
    // the process group) must not return into the faulting instruction.
    ::_exit(128 + signo);
}

void crashHandler(int signo, siginfo_t* info, void* context)
{
    const pid_t self = currentThread();
    if (claimCrash(self)) {
        const CrashContext crash{signo, info, static_cast<const ucontext_t*>(context), self};
        runCallbacks(crash);
        const struct sigaction& previous = g_previous[signo];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signo, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
            previous.sa_handler(signo);
        }
    }
    dieByDefault(signo);
}

void terminateHandler()
{
    const pid_t self = currentThread();
    if (claimCrash(self)) {
        runCallbacks(CrashContext{SIGABRT, nullptr, nullptr, self});
    }
    // The chained handler (by default the one that prints the exception) ends with abort(),
    // whose SIGABRT then passes straight through because the crash is already claimed.
    if (g_previousTerminate != nullptr) {
        g_previousTerminate();
    }
    dieByDefault(SIGABRT);
}

/// Keeps at most count - 1 cores in the folder, so the next crash makes count.
void pruneCores(const std::string& folder, int count)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> cores;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("core", 0) == 0 && entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
            cores.emplace_back(entry.last_write_time(ec), entry.path());
        }
    }
    std::sort(cores.begin(), cores.end());
    const size_t keep = count > 1 ? static_cast<size_t>(count - 1) : 0;
    for (size_t i = 0; i + keep < cores.size(); ++i) {
        fs::remove(cores[i].second, ec);
    }
}

void applyLocalDumps()
{
    try {
        const auto settings = LocalDumps::read();
        if (!settings) {
            return;
        }
        rlimit limit{};
        if (::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_CORE, &limit);
        }
        if (!settings->folder.empty() && settings->folder.size() < sizeof g_dumpFolder) {
            std::memcpy(g_dumpFolder, settings->folder.c_str(), settings->folder.size() + 1);
            pruneCores(settings->folder, settings->count);
        }
    } catch (const std::exception&) {
        // Unreadable settings leave the system's own core handling in place.
    }
}

void install()
{
    applyLocalDumps();
    UnhandledException::installAlternateStack();
    for (const int signo : kSignals) {
        struct sigaction action {};
        action.sa_sigaction = crashHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(signo, &action, &g_previous[signo]);
    }
    g_previousTerminate = std::set_terminate(terminateHandler);
}

/// The alternate stack of one thread, released when the thread ends. A stack that another runtime
/// gave the thread (a sanitizer's) is put back then: its owner frees it at the thread's very end.
struct AlternateStack {
    std::vector<char> memory;
    stack_t previous{};

    explicit AlternateStack(const stack_t& foreign) : memory(kAlternateStackSize), previous(foreign)
    {
        stack_t stack{};
        stack.ss_sp = memory.data();
        stack.ss_size = memory.size();
        if (::sigaltstack(&stack, nullptr) != 0) {
            memory.clear();
        }
    }
    ~AlternateStack()
    {
        if (!memory.empty()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack((previous.ss_flags & SS_DISABLE) == 0 ? &previous : &off, nullptr);
        }
    }
};

} // namespace

bool UnhandledException::addCallback(Callback callback)
{
    static std::once_flag once;
    std::call_once(once, install);
    auto* node = new Node; // never freed: the handler may read the list until the process ends
    node->callback = std::move(callback);
    std::lock_guard<std::mutex> lock(g_addMutex);
    if (g_tail == nullptr) {
        g_head.store(node, std::memory_order_release);
    } else {
        g_tail->next.store(node, std::memory_order_release);
    }
    g_tail = node;
    return false;
}

void UnhandledException::installAlternateStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) {
        return;
    }
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAlternateStackSize) {
        return; // the thread has one already, ours or another large enough
    }
    current.ss_flags &= ~SS_ONSTACK; // a flag sigaltstack reports but does not take
    thread_local AlternateStack stack(current);
    (void)stack;
}

} // namespace Vorn::System
