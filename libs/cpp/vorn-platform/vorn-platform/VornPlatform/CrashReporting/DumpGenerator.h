#pragma once

#include <string>
#include <sys/types.h>

namespace VornPlatform::CrashReporting {

/// Runs in the child that "createdump" starts: writes the core dump of the crashed process.
class DumpGenerator {
public:
    explicit DumpGenerator(pid_t processId) : m_processId(processId) {}

    /// Writes "<folder>/<exe>_<YYYYMMDD>_<hhmmss>.dmp" (mode 0600, created exclusively; a second
    /// dump in the same second gets "_2", "_3"... before ".dmp") from the process given at
    /// construction, with the crashing thread and its registers from the crash-information file
    /// when one is given and valid. The folder is made with mode 0700 when missing (one level).
    /// A process that cannot be opened gives no dump and no error. Returns the dump's path, or
    /// empty when none was written. Throws "Dump can not be generated. | error=file \"%s\" can
    /// not be opened" when the file cannot be created, and "Dump can not be written, the incomplete
    /// file was deleted | path=%s | error=%s" when writing it fails (a full disk, a size limit).
    std::string create(const std::string& folder, const std::string& crashInfoFile);

private:
    pid_t m_processId;
};

} // namespace VornPlatform::CrashReporting
