#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Console {

/// Console text attributes as ANSI escapes, written only when the stream is a terminal.
class VORN_API AnsiColor {
public:
    /// The escape for a console attribute: foreground bits 1 blue, 2 green, 4 red, 8 intensity;
    /// background bits 0x10 to 0x80 the same; 7, the default, resets.
    static std::string escape(uint16_t attribute);
    static bool isTerminal(std::FILE* stream);
    /// Writes the escape for the attribute when the stream is a terminal.
    static void set(std::FILE* stream, uint16_t attribute);
};

} // namespace Vorn::Console
