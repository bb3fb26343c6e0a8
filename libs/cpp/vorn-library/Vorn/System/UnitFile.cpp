/*
 * Builds the text of a systemd service unit from a Definition and resolves where unit files live.
 * directory() returns $VORN_SYSTEMD_UNIT_DIR when it is set and non-empty, else the mutex-guarded
 * folder that setDirectory() stores. path() and text() validate before building anything: names go
 * through a character whitelist, free text is checked for control characters, and ExecStart words
 * and the description are escaped. The first rejected value throws Win32Exception 87, so a unit
 * text that is returned passed every check.
 */
#include <Vorn/Format.h>
#include <Vorn/System/UnitFile.h>
#include <Vorn/Win32Exception.h>

#include <cstdlib>
#include <mutex>

namespace Vorn::System {

namespace {

// The code thrown for every rejected value in this file.
constexpr uint32_t kInvalidParameter = 87;

std::mutex g_mutex;
// Only the fallback: a non-empty VORN_SYSTEMD_UNIT_DIR overrides it each time directory() is read.
std::string g_directory = "/etc/systemd/system";

// True only for 1 to 200 characters, each an ASCII letter or digit or one of `extra`, and not
// starting with '.' or '-'. With ":_.@-", "web@1" passes, while "-x", "a b" and "../x" fail.
bool plainName(const std::string& name, const char* extra)
{
    if (name.empty() || name.size() > 200) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view(extra).find(c) != std::string_view::npos;
        if (!ok) {
            return false;
        }
    }
    return name[0] != '.' && name[0] != '-';
}

void requireName(const std::string& name, const char* extra, const char* what)
{
    if (!plainName(name, extra)) {
        throw Win32Exception(kInvalidParameter,
                             Vorn::format("Invalid %s for a service unit | value=%s", what, name.c_str()));
    }
}

void requireText(const std::string& text, const char* what)
{
    for (const char c : text) {
        // Rejects bytes below 0x20 (newline and tab among them) and DEL. The unsigned cast keeps
        // UTF-8 bytes (0x80 and up) from comparing as negative, so they pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw Win32Exception(kInvalidParameter,
                                 Vorn::format("Invalid %s for a service unit: control character", what));
        }
    }
}

// Doubles each '%' so the service manager reads no specifier: "50%" becomes "50%%".
std::string escapePercent(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

/// One ExecStart word in double quotes, by systemd's quoting and specifier rules.
std::string quoteWord(const std::string& word)
{
    // Control characters are rejected first, so no line break can end the ExecStart line.
    requireText(word, "argument");
    std::string out = "\"";
    // The word a"b$c becomes "a\"b$$c".
    for (const char c : word) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string UnitFile::directory()
{
    // An empty value falls back to the stored folder rather than naming the current directory.
    if (const char* dir = std::getenv("VORN_SYSTEMD_UNIT_DIR"); dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    // setDirectory() may run on another thread; the string is copied out while the lock is held.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_directory;
}

void UnitFile::setDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_directory = directory;
}

std::string UnitFile::path(const std::string& name)
{
    // '/' is not in the allowed set, so the name cannot reach outside the folder.
    requireName(name, ":_.@-", "name");
    return directory() + "/" + name + ".service";
}

std::string UnitFile::text(const Definition& d)
{
    requireName(d.name, ":_.@-", "name");
    requireText(d.displayName, "display name");
    requireText(d.description, "description");
    // Each dependency goes into both After and Requires. For {"db","cache"} this gives
    // "After=network.target db.service cache.service" and "Requires=db.service cache.service".
    std::string after = "network.target";
    std::string requiredUnits;
    for (const std::string& dependency : d.dependencies) {
        requireName(dependency, ":_.@-", "dependency");
        after += " " + dependency + ".service";
        if (!requiredUnits.empty()) {
            requiredUnits += ' ';
        }
        requiredUnits += dependency + ".service";
    }
    std::string exec = quoteWord(d.executable);
    for (const std::string& argument : d.arguments) {
        exec += ' ';
        exec += quoteWord(argument);
    }
    // "Svc" with "Does X" gives "Svc - Does X"; an empty display name leaves just "Does X".
    std::string description = d.displayName;
    if (!d.description.empty()) {
        description += (description.empty() ? "" : " - ") + d.description;
    }
    // The unit file's reader joins a line ending in a backslash with the next one, which would turn
    // the following line into part of the description; the description has no escape for it.
    if (!description.empty() && description.back() == '\\') {
        throw Win32Exception(kInvalidParameter, "Invalid description for a service unit: trailing backslash");
    }

    std::string unit = "[Unit]\n";
    unit += "Description=" + escapePercent(description) + "\n";
    unit += "After=" + after + "\n";
    // The Requires line appears only when there is at least one dependency.
    if (!requiredUnits.empty()) {
        unit += "Requires=" + requiredUnits + "\n";
    }
    // Type=notify matches the sd_notify reports that WinService sends. The start limit allows 3
    // starts within 60 s.
    unit += "StartLimitIntervalSec=60\nStartLimitBurst=3\n\n[Service]\nType=notify\nNotifyAccess=main\n";
    unit += "ExecStart=" + exec + "\n";
    // An account is checked only when one is given, against a narrower set without ':' or '@'.
    if (!d.account.empty()) {
        requireName(d.account, "_.-", "account");
        unit += "User=" + d.account + "\n";
    }
    // A start may wait long for what the service runs (a worker slow to start): 11 minutes, and the
    // service tells the service manager of a longer wait while it lasts (EXTEND_TIMEOUT_USEC).
    unit += "Restart=on-failure\nRestartSec=1\nTimeoutStartSec=660\nTimeoutStopSec=90\nKillMode=control-group\n\n";
    // Lets enabling the unit attach it to multi-user.target.
    unit += "[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

} // namespace Vorn::System
