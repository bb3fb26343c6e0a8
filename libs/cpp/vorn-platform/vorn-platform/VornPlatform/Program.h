#pragma once

#include <VornPlatform/Platform/BootSteps.h>

namespace VornPlatform {

/// The program's entry: the command application with "app" (the default), "service", "install",
/// "uninstall" and "createdump", run on the command line. Returns the exit code.
int runProgram(int argc, char** argv, BootSteps steps = BootSteps::standard());

} // namespace VornPlatform
