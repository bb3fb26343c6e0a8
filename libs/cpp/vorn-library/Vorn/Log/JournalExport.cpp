/*
 * Reads the systemd journal through the opener given at construction and writes the matching
 * entries to one file in the journal export format. Each exportEvents call opens its own handle,
 * narrows it by channel and priority, seeks to the start time and walks forward until an entry
 * passes the end time. Each entry becomes its cursor, timestamps and boot id, then its data fields
 * through appendField. The text is built in memory and written once by writeAll, and only when it
 * is not empty.
 */
#include <Vorn/Log/JournalExport.h>

#include <Vorn/DateTime.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/Win32Exception.h>

#include <systemd/sd-journal.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace Vorn::Log {

namespace {

// Deleter for the unique_ptr in exportEvents, so the journal is closed on every return path.
struct JournalClose {
    void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};

// The date is read as UTC by timegm and its seconds are multiplied by a million, so the sub-second
// part is lost and a time before the epoch gives 0. Example: 1970-01-01 00:00:02 gives 2000000.
uint64_t utcMicroseconds(const Vorn::DateTime& time)
{
    tm parts{};
    parts.tm_year = time.year() - 1900;
    parts.tm_mon = time.month() - 1;
    parts.tm_mday = time.day();
    parts.tm_hour = time.hour();
    parts.tm_min = time.minute();
    parts.tm_sec = time.second();
    const time_t seconds = ::timegm(&parts);
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000000ULL;
}

void appendNumberField(std::string& out, const char* name, uint64_t value)
{
    out += name;
    out += '=';
    out += std::to_string(value);
    out += '\n';
}

/// One field in the export format: "NAME=value\n", or for a value with a line break or other
/// control bytes "NAME\n" + 64-bit little-endian length + bytes + "\n".
void appendField(std::string& out, const char* data, size_t length)
{
    // A field with no '=' has no name to write, so it is left out.
    const char* equals = static_cast<const char*>(std::memchr(data, '=', length));
    if (equals == nullptr)
        return;
    const size_t nameLength = static_cast<size_t>(equals - data);
    const char* value = equals + 1;
    const size_t valueLength = length - nameLength - 1;
    bool binary = false;
    // Any control byte other than tab, a line break included, switches the field to the
    // length-prefixed form.
    for (size_t i = 0; i < valueLength && !binary; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        binary = c < 0x20 && c != '\t';
    }
    if (!binary) {
        out.append(data, length);
        out += '\n';
        return;
    }
    out.append(data, nameLength);
    out += '\n';
    // The length is written as 8 bytes, lowest first. A 3-byte value a\nb writes 03, then seven
    // zero bytes, then the value and a line break.
    uint64_t size = valueLength;
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((size >> (8 * i)) & 0xff);
    out.append(value, valueLength);
    out += '\n';
}

void writeAll(const std::string& file, const std::string& content)
{
    // Truncates an existing file or creates one readable only by its owner, and refuses a symbolic
    // link as the last path part.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Win32Exception::lastError();
    // The descriptor is closed before the throw so it does not leak.
    if (const int error = Vorn::detail::writeAll(fd, content.data(), content.size()); error != 0) {
        ::close(fd);
        throw Win32Exception::fromErrno(error);
    }
    if (::close(fd) != 0)
        throw Win32Exception::lastError();
}

} // namespace

JournalExport::JournalExport()
    : JournalExport([](sd_journal** journal) { return sd_journal_open(journal, SD_JOURNAL_LOCAL_ONLY); })
{
}

JournalExport::JournalExport(Opener opener) : m_opener(std::move(opener)) {}

JournalExport::Opener JournalExport::directoryOpener(const std::string& folder)
{
    return [folder](sd_journal** journal) { return sd_journal_open_directory(journal, folder.c_str(), 0); };
}

bool JournalExport::exportEvents(const std::string& channel, const Vorn::DateTime& from, const Vorn::DateTime& to,
                                 const std::string& targetFile) const
{
    sd_journal* raw = nullptr;
    if (m_opener(&raw) < 0 || raw == nullptr)
        return false; // no journal to read: nothing to export
    std::unique_ptr<sd_journal, JournalClose> journal(raw);

    // Matches on one field are alternatives, and matches on different fields must all hold. So the
    // channel match combines with any one of the five priorities.
    if (channel == "Application") {
        if (sd_journal_add_match(raw, "SYSLOG_FACILITY=1", 0) < 0)
            return false;
    } else if (channel != "System") {
        const std::string match = "SYSLOG_IDENTIFIER=" + channel;
        if (sd_journal_add_match(raw, match.data(), match.size()) < 0)
            return false;
    }
    // Emergency to warning: the Windows levels critical, error and warning.
    for (char priority = '0'; priority <= '4'; ++priority) {
        const std::string match = std::string("PRIORITY=") + priority;
        if (sd_journal_add_match(raw, match.data(), match.size()) < 0)
            return false;
    }

    const uint64_t begin = utcMicroseconds(from);
    const uint64_t end = utcMicroseconds(to) + 999999; // "to" includes its whole second
    // This only positions the read point; the first sd_journal_next moves onto an entry.
    if (sd_journal_seek_realtime_usec(raw, begin) < 0)
        return false;

    std::string out;
    while (sd_journal_next(raw) > 0) {
        uint64_t realtime = 0;
        sd_id128_t boot{};
        uint64_t monotonic = 0;
        if (sd_journal_get_realtime_usec(raw, &realtime) < 0)
            continue;
        // Entries before the start are skipped, and the first entry past the end stops the walk.
        if (realtime < begin)
            continue;
        if (realtime > end)
            break;
        char* cursor = nullptr;
        if (sd_journal_get_cursor(raw, &cursor) >= 0) {
            out += "__CURSOR=";
            out += cursor;
            out += '\n';
            std::free(cursor);
        }
        appendNumberField(out, "__REALTIME_TIMESTAMP", realtime);
        // Monotonic time and boot id are read together, so both are left out when the read fails.
        if (sd_journal_get_monotonic_usec(raw, &monotonic, &boot) >= 0) {
            appendNumberField(out, "__MONOTONIC_TIMESTAMP", monotonic);
            char bootText[SD_ID128_STRING_MAX];
            out += "_BOOT_ID=";
            out += sd_id128_to_string(boot, bootText);
            out += '\n';
        }
        const void* data = nullptr;
        size_t length = 0;
        SD_JOURNAL_FOREACH_DATA(raw, data, length)
        {
            const char* field = static_cast<const char*>(data);
            if (length >= 9 && std::memcmp(field, "_BOOT_ID=", 9) == 0)
                continue; // written above with the timestamps
            appendField(out, field, length);
        }
        // A blank line ends each entry in the export format.
        out += '\n';
    }
    if (out.empty())
        return false;
    writeAll(targetFile, out);
    return true;
}

} // namespace Vorn::Log
