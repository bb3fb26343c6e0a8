#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <Vorn/Export.h>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Async::EventLoop {
class EventLoop;
}

namespace Vorn::FileSystem {

/// What the owner's file callback answers. `Retry` offers the same file again later (three
/// times at most); the watcher passes any other value on to the second callback.
enum class FileChangedCallbackResult : int32_t {
    Processed = 0,
    Failed = 1,
    Retry = 2,
};

/// The waits of a FolderWatchDog; tests shorten them.
struct FolderWatchDogPeriods {
    std::chrono::milliseconds stability{1000};   ///< between two size checks of a file
    std::chrono::milliseconds fileCheck{3000};   ///< before a retried or locked file is offered again
    std::chrono::milliseconds recover{1000};     ///< first delay before a failed folder is opened again
    std::chrono::milliseconds maxRecover{10000}; ///< the reopen delay doubles only while below this
};

/// Watches drop folders and hands each regular file in them (not in subfolders, never through
/// a symbolic link) to the owner once it looks complete: its writer has closed it, or it was
/// there already, and its size is non-zero and unchanged across one stability period. Files
/// present when a folder is opened are offered too. With `deleteProcessedFiles` a file is
/// deleted only after it was processed; a callback that throws leaves it in place.
///
/// `run` executes the watcher's event loop on the calling thread: all checks and both callbacks
/// run there, one at a time. `addFolder`, `removeFolder`, `stopAsync` and `stop` may be called
/// from any thread. Folder changes come from one inotify instance per watcher, one watch per
/// folder; a folder that cannot be watched is tried again after 1, 2, 4, 8 and then 16 s.
class VORN_API FolderWatchDog {
public:
    using FileChanged = std::function<FileChangedCallbackResult(const std::string& path, const std::string& name,
                                                                const std::string& folder, int64_t size)>;
    using FileProcessed = std::function<void(FileChangedCallbackResult result, std::string name)>;

    using Periods = FolderWatchDogPeriods;

    /// `notifyFilter` takes the change-filter bits (1 file names, 2 folder names, 4 attributes,
    /// 8 size, 0x10 last write, 0x100 security) that decide which changes cause a scan. `time`
    /// runs the periods (the system's clock unless given).
    FolderWatchDog(bool watchSubtree, uint32_t notifyFilter, std::shared_ptr<Log::ILog> log,
                   FileChanged&& onFileChanged, FileProcessed&& onFileProcessed, bool deleteProcessedFiles,
                   Periods periods = Periods(), std::shared_ptr<Vorn::TimeSource> time = nullptr);
    /// Stops the watcher and waits until `run` has returned.
    ~FolderWatchDog();
    FolderWatchDog(const FolderWatchDog&) = delete;
    FolderWatchDog& operator=(const FolderWatchDog&) = delete;

    /// Runs until stopped; every folder of the table is (re)opened as it starts. Throws
    /// InvalidOperationException "Folder watch dog can not be started." unless idle.
    void run();
    void stopAsync();
    /// Asks the loop to stop and waits until `run` has returned (at most one hour). From the
    /// loop's own thread use stopAsync.
    void stop();
    void addFolder(const std::string& folder);
    void removeFolder(const std::string& folder);

private:
    struct Context;
    struct WatchedFile;
    struct Inotify;
    enum class State : int32_t { Running = 0, Idle = 1, StopRequested = 2 };

    void openWatchdog(const std::shared_ptr<Context>& ctx);
    void closeWatchdog(Context& ctx);
    /// Creates the watcher's one inotify instance and registers it with the loop; false when the
    /// system refuses it (the errno is left).
    bool openInotify();
    void closeInotify();
    void addSubtreeWatch(const std::shared_ptr<Context>& ctx, const std::string& path);
    void onFoldersChanged();
    bool isRemoved(const Context& ctx);
    void processFolder(const std::shared_ptr<Context>& ctx);
    void processFile(const std::shared_ptr<Context>& ctx, const std::shared_ptr<WatchedFile>& file, int64_t lastSize);

    std::unordered_map<std::string, std::shared_ptr<Context>> m_folders;
    std::unique_ptr<Inotify> m_inotify; ///< used on the loop's thread only
    std::shared_ptr<Log::ILog> m_log;
    std::unique_ptr<Async::EventLoop::EventLoop> m_loop;
    bool m_watchSubtree;
    uint32_t m_notifyFilter;
    FileChanged m_onFileChanged;
    FileProcessed m_onFileProcessed;
    bool m_deleteProcessedFiles;
    Periods m_periods;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    State m_state = State::Idle;
};

} // namespace Vorn::FileSystem
