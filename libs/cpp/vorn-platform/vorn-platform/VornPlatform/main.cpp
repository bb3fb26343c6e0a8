/*
 * Passes the command line to VornPlatform::runProgram and returns its result as the process exit
 * code.
 */
#include <VornPlatform/Program.h>

int main(int argc, char** argv)
{
    return VornPlatform::runProgram(argc, argv);
}
