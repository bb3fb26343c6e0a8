/*
 * Collects the local TCP ports found in the kernel's text tables, merging the IPv4 and IPv6 tables
 * into one std::set so a port listed in both appears once. localPorts reads each file whole and
 * hands the text to parse, which reads the port of each row as the hex digits after the last colon
 * of its second field.
 */
#include <Vorn/Net/ProcNetTcp.h>

#include <sstream>
#include <Vorn/detail/ReadFile.h>
#include <Vorn/Exception.h>

namespace Vorn::Net {

void ProcNetTcp::parse(const std::string& table, std::set<int>& ports)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        if (!(fields >> slot >> local)) {
            continue;
        }
        // Example: the field "0100007F:1F90" gives port 0x1F90, that is 8080.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) {
            continue;
        }
        try {
            ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
        } catch (const std::exception&) {
            // a row the kernel did not write this way is not a port
        }
    }
}

std::set<int> ProcNetTcp::localPorts(const std::filesystem::path& procRoot)
{
    std::set<int> ports;
    for (const char* name : {"net/tcp", "net/tcp6"}) {
        const std::filesystem::path path = procRoot / name;
        const auto text = Vorn::detail::readWholeFile(path.string());
        if (!text) {
            // Only tcp6 may be absent; a missing tcp table ends the whole call with the exception.
            if (std::string(name) == "net/tcp6") {
                continue;
            }
            throw GenericException("GetExtendedTcpTable failed");
        }
        parse(*text, ports);
    }
    return ports;
}

} // namespace Vorn::Net
