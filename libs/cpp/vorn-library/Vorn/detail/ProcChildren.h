#pragma once

// The children of a process as /proc lists them, internal.

#include <Vorn/detail/ReadFile.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Vorn::detail {

/// Appends the children one thread started or adopted (`taskDir` is "/proc/<pid>/task/<tid>").
inline void appendTaskChildren(const std::string& taskDir, std::vector<pid_t>& children)
{
    const std::string text = readWholeFile(taskDir + "/children").value_or(std::string());
    const char* next = text.c_str();
    for (char* end = nullptr;; next = end) {
        const long pid = std::strtol(next, &end, 10);
        if (end == next) {
            return;
        }
        children.push_back(static_cast<pid_t>(pid));
    }
}

/// Every child of a process (`procDir` is "/proc/self" or "/proc/<pid>"), of whichever thread
/// started or adopted it; none when the process is gone.
inline std::vector<pid_t> processChildren(const std::string& procDir)
{
    std::vector<pid_t> children;
    DIR* tasks = ::opendir((procDir + "/task").c_str());
    if (tasks == nullptr) {
        return children;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            appendTaskChildren(procDir + "/task/" + entry->d_name, children);
        }
    }
    ::closedir(tasks);
    return children;
}

} // namespace Vorn::detail
