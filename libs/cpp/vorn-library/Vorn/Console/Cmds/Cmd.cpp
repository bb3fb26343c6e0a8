#include <Vorn/Console/Cmds/Cmd.h>
#include <Vorn/Format.h>

#include <cstdio>

namespace Vorn::Console::Cmds {

Cmd::~Cmd() = default;

void Cmd::printCmdList() const
{
    // Path name and description are computed by the command itself, which may keep state.
    auto& self = const_cast<Cmd&>(*this);
    const std::string line = format("  %-22s", self.pathName().c_str()) + self.description() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

} // namespace Vorn::Console::Cmds
