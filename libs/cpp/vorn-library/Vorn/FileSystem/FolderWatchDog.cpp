#include <Vorn/FileSystem/FolderWatchDog.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vorn::FileSystem {

namespace {

constexpr int MaxRetries = 3;
// The change-filter bits.
constexpr uint32_t FileName = 0x1, DirName = 0x2, Attributes = 0x4, Size = 0x8, LastWrite = 0x10, Security = 0x100;

uint32_t inotifyMask(uint32_t filter)
{
    // The folder itself going away is always watched (it is opened again); links are never followed,
    // and a name unlinked while open no longer reports events.
    uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    if (filter & (FileName | DirName))
        mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (filter & (Attributes | Security))
        mask |= IN_ATTRIB;
    if (filter & Size)
        mask |= IN_MODIFY;
    if (filter & LastWrite)
        mask |= IN_MODIFY | IN_CLOSE_WRITE;
    return mask;
}

/// The size of a regular file that is not a symbolic link; Win32Exception 2 when it is gone.
int64_t regularFileSize(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw Win32Exception::lastError(path);
    if (!S_ISREG(st.st_mode))
        throw GenericException(format("Not a regular file | path=%s", path.c_str()));
    return static_cast<int64_t>(st.st_size);
}

} // namespace

struct FolderWatchDog::Context {
    std::vector<int> watches;           ///< the folder's watch first, then its subfolders'; empty while not open
    std::set<std::string> inProgress;   ///< names being followed
    std::set<std::string> beingWritten; ///< names a writer has changed and not yet closed
    std::string folder;
    std::chrono::milliseconds reopenDelay;
    bool removed = false;
};

/// The watcher's inotify instance and what each of its watches belongs to.
struct FolderWatchDog::Inotify {
    struct Watch {
        std::shared_ptr<Context> ctx;
        std::string path;
    };
    detail::UniqueFd fd;
    std::unordered_map<int, Watch> watches;
};

struct FolderWatchDog::WatchedFile {
    std::string name;
    int retriesLeft = MaxRetries;
};

FolderWatchDog::FolderWatchDog(bool watchSubtree, uint32_t notifyFilter, std::shared_ptr<Log::ILog> log,
                               FileChanged&& onFileChanged, FileProcessed&& onFileProcessed, bool deleteProcessedFiles,
                               Periods periods, std::shared_ptr<Vorn::TimeSource> time)
    : m_inotify(std::make_unique<Inotify>()), m_log(std::move(log)),
      m_loop(std::make_unique<Async::EventLoop::EventLoop>(m_log, std::move(time))), m_watchSubtree(watchSubtree),
      m_notifyFilter(notifyFilter), m_onFileChanged(std::move(onFileChanged)),
      m_onFileProcessed(std::move(onFileProcessed)), m_deleteProcessedFiles(deleteProcessedFiles), m_periods(periods)
{
}

FolderWatchDog::~FolderWatchDog()
{
    stop();
}

void FolderWatchDog::run()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Idle)
            throw InvalidOperationException("Folder watch dog can not be started.");
        m_state = State::Running;
        // Whatever an earlier run left (registrations, pending checks) ended with its loop:
        // every folder of the table starts again from a fresh open.
        for (auto& entry : m_folders) {
            auto ctx = entry.second; // a named copy: clang cannot capture a structured binding
            m_loop->call([this, ctx] {
                ctx->inProgress.clear();
                openWatchdog(ctx);
            });
        }
    }
    struct BackToIdle {
        FolderWatchDog& watcher;
        ~BackToIdle()
        {
            std::lock_guard lock(watcher.m_mutex);
            watcher.m_state = State::Idle;
            watcher.m_idle.notify_all();
        }
    } backToIdle{*this};
    m_loop->run();
    // The watches end with the run; the next run opens every folder again.
    closeInotify();
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_folders)
        entry.second->watches.clear();
}

void FolderWatchDog::stopAsync()
{
    std::lock_guard lock(m_mutex);
    if (m_state == State::Running) {
        m_loop->stopAsync();
        m_state = State::StopRequested;
    }
}

void FolderWatchDog::stop()
{
    stopAsync();
    std::unique_lock lock(m_mutex);
    m_idle.wait_for(lock, std::chrono::hours(1), [this] { return m_state == State::Idle; });
}

void FolderWatchDog::addFolder(const std::string& folder)
{
    std::lock_guard lock(m_mutex);
    if (m_folders.count(folder))
        return;
    auto ctx = std::make_shared<Context>();
    ctx->folder = folder;
    ctx->reopenDelay = m_periods.recover;
    m_folders.emplace(folder, ctx);
    // A watcher that is not running opens its folders when `run` starts.
    if (m_state == State::Running)
        m_loop->call([this, ctx] { openWatchdog(ctx); });
}

void FolderWatchDog::removeFolder(const std::string& folder)
{
    std::lock_guard lock(m_mutex);
    auto found = m_folders.find(folder);
    if (found == m_folders.end())
        return;
    std::shared_ptr<Context> ctx = found->second;
    ctx->removed = true;
    m_folders.erase(found);
    m_loop->call([this, ctx] { closeWatchdog(*ctx); });
}

void FolderWatchDog::closeWatchdog(Context& ctx)
{
    for (const int wd : ctx.watches) {
        // Only watches of this folder in this run's instance: a number from an earlier run may
        // belong to another folder now. One gone already (its folder was deleted) fails harmlessly.
        const auto found = m_inotify->watches.find(wd);
        if (found == m_inotify->watches.end() || found->second.ctx.get() != &ctx)
            continue;
        ::inotify_rm_watch(m_inotify->fd.get(), wd);
        m_inotify->watches.erase(found);
    }
    ctx.watches.clear();
}

bool FolderWatchDog::openInotify()
{
    if (m_inotify->fd.get() >= 0)
        return true;
    detail::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.get() < 0)
        return false;
    m_inotify->fd = std::move(fd);
    m_loop->on(
        Async::WaitHandle{m_inotify->fd.get(), POLLIN, false}, [this] { onFoldersChanged(); }, false);
    return true;
}

void FolderWatchDog::closeInotify()
{
    if (m_inotify->fd.get() >= 0) {
        m_loop->remove(Async::WaitHandle{m_inotify->fd.get(), POLLIN, false});
        m_inotify->fd.reset();
    }
    m_inotify->watches.clear();
}

void FolderWatchDog::addSubtreeWatch(const std::shared_ptr<Context>& ctx, const std::string& path)
{
    // Subfolders only cause scans of the watched folder: their own removal is no reason to reopen.
    const int wd = ::inotify_add_watch(m_inotify->fd.get(), path.c_str(),
                                       inotifyMask(m_notifyFilter) & ~(IN_DELETE_SELF | IN_MOVE_SELF));
    if (wd >= 0 && m_inotify->watches.emplace(wd, Inotify::Watch{ctx, path}).second)
        ctx->watches.push_back(wd);
}

void FolderWatchDog::openWatchdog(const std::shared_ptr<Context>& ctx)
{
    if (auto* threadContext = Log::ThreadContext::instance())
        threadContext->m_context = ctx->folder;
    {
        std::lock_guard lock(m_mutex);
        if (ctx->removed)
            return;
    }
    closeWatchdog(*ctx);
    if (m_log && m_log->levelEnabled(Log::Level::Debug))
        m_log->debug(format("FolderWatchDog: Setting a watchdog: %s", ctx->folder.c_str()));
    int failure = openInotify() ? 0 : errno;
    if (failure == 0) {
        // Only a real folder is watched: a symbolic link in its place is refused.
        const int wd = ::inotify_add_watch(m_inotify->fd.get(), ctx->folder.c_str(), inotifyMask(m_notifyFilter));
        if (wd < 0) {
            failure = errno;
        } else {
            m_inotify->watches[wd] = Inotify::Watch{ctx, ctx->folder};
            ctx->watches.push_back(wd);
            if (m_watchSubtree) {
                std::error_code ec;
                for (auto it = std::filesystem::recursive_directory_iterator(ctx->folder, ec);
                     !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                    if (it->is_directory(ec) && !it->is_symlink(ec))
                        addSubtreeWatch(ctx, it->path().string());
            }
        }
    }
    if (failure != 0) {
        if (m_log)
            m_log->warning(format("FolderWatchDog: Creating a watchdog for a folder failed | error=%s",
                                  Win32Exception::fromErrno(failure).what()));
        m_loop->call([this, ctx] { openWatchdog(ctx); }, ctx->reopenDelay);
        if (ctx->reopenDelay < m_periods.maxRecover)
            ctx->reopenDelay *= 2;
        return;
    }
    if (m_log)
        m_log->info(format("FolderWatchDog: Watching folder: %s", ctx->folder.c_str()));
    ctx->beingWritten.clear();
    ctx->reopenDelay = m_periods.recover;
    // Files dropped while nobody watched are offered now, not at the next change.
    processFolder(ctx);
}

void FolderWatchDog::onFoldersChanged()
{
    std::vector<std::shared_ptr<Context>> changed;
    std::vector<std::shared_ptr<Context>> reopen;
    const auto note = [](std::vector<std::shared_ptr<Context>>& list, const std::shared_ptr<Context>& ctx) {
        if (std::find(list.begin(), list.end(), ctx) == list.end())
            list.push_back(ctx);
    };
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(m_inotify->fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost, of any folder: every folder is scanned, and from now on the
                // stable size decides.
                for (auto& entry : m_inotify->watches) {
                    entry.second.ctx->beingWritten.clear();
                    note(changed, entry.second.ctx);
                }
                continue;
            }
            const auto found = m_inotify->watches.find(event->wd);
            if (found == m_inotify->watches.end())
                continue; // a watch removed by closeWatchdog reports its end
            const std::shared_ptr<Context> ctx = found->second.ctx;
            const bool ownFolder = !ctx->watches.empty() && ctx->watches.front() == event->wd;
            // The folder itself went away or was moved: watch it again from scratch.
            if (ownFolder && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
                note(reopen, ctx);
                continue;
            }
            if (event->mask & IN_IGNORED) {
                // A subfolder's watch ended with the subfolder.
                ctx->watches.erase(std::remove(ctx->watches.begin(), ctx->watches.end(), event->wd),
                                   ctx->watches.end());
                m_inotify->watches.erase(found);
                continue;
            }
            note(changed, ctx);
            const std::string name = event->len ? std::string(event->name) : std::string();
            if (name.empty())
                continue;
            if (event->mask & IN_ISDIR) {
                // A new subfolder is watched as the ones found at the open were.
                if (m_watchSubtree && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                    addSubtreeWatch(ctx, found->second.path + "/" + name);
                continue;
            }
            if (!ownFolder)
                continue;
            // A write marks the file busy until its writer closes it (a link or an empty
            // creation writes nothing and never marks it).
            if (event->mask & IN_MODIFY)
                ctx->beingWritten.insert(name);
            if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE))
                ctx->beingWritten.erase(name);
        }
    }
    for (const auto& ctx : reopen) {
        if (auto* threadContext = Log::ThreadContext::instance())
            threadContext->m_context = ctx->folder;
        if (m_log)
            m_log->warning(format("FolderWatchDog: Refreshing a watch dog failed | error=%s",
                                  Win32Exception::fromErrno(ENOENT).what()));
        closeWatchdog(*ctx);
        openWatchdog(ctx);
    }
    for (const auto& ctx : changed) {
        if (std::find(reopen.begin(), reopen.end(), ctx) != reopen.end())
            continue;
        if (auto* threadContext = Log::ThreadContext::instance())
            threadContext->m_context = ctx->folder;
        processFolder(ctx);
    }
}

bool FolderWatchDog::isRemoved(const Context& ctx)
{
    std::lock_guard lock(m_mutex);
    return ctx.removed;
}

void FolderWatchDog::processFolder(const std::shared_ptr<Context>& ctx)
{
    // Changes that arrived before the removal took effect on the loop offer nothing.
    if (isRemoved(*ctx))
        return;
    try {
        std::error_code ec;
        std::filesystem::directory_iterator it(ctx->folder, ec);
        if (ec)
            throw Win32Exception::fromErrno(ec.value(), ctx->folder);
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec)
                throw Win32Exception::fromErrno(ec.value(), ctx->folder);
            // symlink_status: a link is never followed out of the drop folder.
            if (!std::filesystem::is_regular_file(it->symlink_status(ec)))
                continue;
            const std::string name = it->path().filename().string();
            if (!ctx->inProgress.insert(name).second)
                continue;
            auto file = std::make_shared<WatchedFile>();
            file->name = name;
            m_loop->call([this, ctx, file] { processFile(ctx, file, 0); });
        }
    } catch (const GenericException& e) {
        if (m_log)
            m_log->warning(e.what());
    }
}

void FolderWatchDog::processFile(const std::shared_ptr<Context>& ctx, const std::shared_ptr<WatchedFile>& file,
                                 int64_t lastSize)
{
    // Once its folder was removed from the table a file is no longer offered.
    if (isRemoved(*ctx))
        return;
    const std::string path = ctx->folder + "/" + file->name;
    bool processed = false;
    auto later = [&](std::chrono::milliseconds delay, int64_t size) {
        m_loop->call([this, ctx, file, size] { processFile(ctx, file, size); }, delay);
    };
    try {
        const int64_t size = regularFileSize(path);
        if (size == 0 || size != lastSize || ctx->beingWritten.count(file->name)) {
            later(m_periods.stability, ctx->beingWritten.count(file->name) ? 0 : size);
            return;
        }
        const FileChangedCallbackResult result = m_onFileChanged(path, file->name, ctx->folder, size);
        if (result == FileChangedCallbackResult::Retry && file->retriesLeft > 0) {
            --file->retriesLeft;
            later(m_periods.fileCheck, 0);
            return;
        }
        if (m_onFileProcessed)
            m_onFileProcessed(result, file->name);
        processed = true;
        ctx->inProgress.erase(file->name);
    } catch (const Win32Exception& e) {
        if (e.code() == 2) {
            if (m_log && m_log->levelEnabled(Log::Level::Debug))
                m_log->debug(format("FolderWatchDog: %s file disappeared => waiting for it to appear again",
                                    file->name.c_str()));
            ctx->inProgress.erase(file->name);
            return;
        }
        if (e.code() == 5 || e.code() == 32) {
            if (m_log && m_log->levelEnabled(Log::Level::Debug))
                m_log->debug(format("FolderWatchDog: %s waiting to get exclusive writing access. Reason: %s",
                                    file->name.c_str(), e.what()));
            later(m_periods.fileCheck, 0);
            return;
        }
        if (m_log && m_log->levelEnabled(Log::Level::Debug))
            m_log->debug(format("FolderWatchDog: %s | error=%s", file->name.c_str(), e.what()));
        ctx->inProgress.erase(file->name);
    } catch (const GenericException& e) {
        if (m_log)
            m_log->warning(e.what());
        ctx->inProgress.erase(file->name);
    } catch (const std::exception& e) {
        // A callback's own failure must not stop the loop; the file stays for a later offer.
        if (m_log)
            m_log->warning(format("FolderWatchDog: %s | error=%s", file->name.c_str(), e.what()));
        ctx->inProgress.erase(file->name);
    }
    // Only a processed file is deleted: one whose callback threw stays where it is.
    if (processed && m_deleteProcessedFiles) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(path.c_str());
    }
}

} // namespace Vorn::FileSystem
