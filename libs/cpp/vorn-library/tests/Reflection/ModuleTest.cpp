/*
 * Checks Module::pathByAddress on Linux. An address in the test program resolves to its
 * executable, one in the Vorn library to an existing file whose name begins with libVorn.so, and a
 * heap address to a Win32Exception with code 126.
 */
#include <Vorn/Format.h>
#include <Vorn/Reflection/Module.h>
#include <Vorn/Win32Exception.h>

#include <gtest/gtest.h>
#include <memory>

using Vorn::Reflection::Module;

namespace {
int functionInTheProgram()
{
    return 1;
}
} // namespace

TEST(ModuleTest, FindsTheFileOfTheModuleHoldingAnAddress)
{
    // An address in the program itself.
    const auto program = Module::pathByAddress(reinterpret_cast<const void*>(&functionInTheProgram));
    // canonical() resolves the /proc link to the real path, so the result must be a full, resolved
    // path too.
    EXPECT_EQ(program, std::filesystem::canonical("/proc/self/exe"));

    // An address in the shared library.
    const auto library = Module::pathByAddress(reinterpret_cast<const void*>(&Vorn::formatWithClass));
    EXPECT_TRUE(program.is_absolute());
    EXPECT_EQ(library.filename().string().rfind("libVorn.so", 0), 0u) << library;
    EXPECT_TRUE(std::filesystem::exists(library));
}

TEST(ModuleTest, AddressOutsideEveryModuleThrows)
{
    // A heap allocation lies in no loaded module, so no file can be found for it.
    const auto heap = std::make_unique<int>(0);
    try {
        Module::pathByAddress(heap.get());
        FAIL() << "no exception";
    } catch (const Vorn::Win32Exception& e) {
        EXPECT_EQ(e.code(), 126);
    }
}
