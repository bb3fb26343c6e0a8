#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net {

/// The kernel's TCP tables (/proc/net/tcp and tcp6): the local port of every row, in every state.
class VORN_API ProcNetTcp {
public:
    /// Reads both tables under `procRoot`; a missing tcp6 (IPv6 off) is skipped, an unreadable
    /// tcp table throws GenericException "GetExtendedTcpTable failed".
    static std::set<int> localPorts(const std::filesystem::path& procRoot = "/proc");
    /// Adds the local ports of one table's text.
    static void parse(const std::string& table, std::set<int>& ports);
};

} // namespace Vorn::Net
