#pragma once

#include <Vorn/Export.h>

#include <functional>
#include <string>

struct sd_journal;

namespace Vorn {
class DateTime;
}

namespace Vorn::Log {

/// Exports warning-or-worse entries of a channel from the systemd journal, in the journal
/// export format (what `journalctl -o export` writes). Thread-safe: each call opens its own
/// journal handle.
class VORN_API JournalExport {
public:
    /// Opens a journal; returns 0 or a negative errno (the form of sd_journal_open).
    using Opener = std::function<int(sd_journal** journal)>;

    /// Reads the local journal.
    JournalExport();
    explicit JournalExport(Opener opener);

    /// An opener of the journal files in one folder (a copied or test journal).
    static Opener directoryOpener(const std::string& folder);

    /// Channel "Application" matches what EventLog writes (syslog facility user), "System" the
    /// whole journal, any other name the entries of that syslog identifier. Only priorities
    /// 0 to 4 from `from` to `to` (UTC, both included). False, and no file written, when no
    /// entry matches or no journal can be opened. Throws Win32Exception when the file cannot
    /// be written.
    bool exportEvents(const std::string& channel, const Vorn::DateTime& from, const Vorn::DateTime& to,
                      const std::string& targetFile) const;

private:
    Opener m_opener;
};

} // namespace Vorn::Log
