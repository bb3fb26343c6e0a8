/*
 * Checks the module-inspection helpers against readelf and handmade files. These cover ELF
 * build-ids and identities, section tables, finding the module of an address, resolving and
 * rerouting imported functions, and reading PE sections and rejecting corrupted PE files. ELF
 * results are compared with readelf run on the test program or on the library containing getBytes.
 * PE checks use a small PE image built in memory, either written to a temporary file or read
 * through a MemoryStream, along with copies of it with single fields overwritten.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/FileStream.h>
#include <Vorn/IO/MemoryStream.h>
#include <Vorn/System/ElfImage.h>
#include <Vorn/System/ImageFile.h>
#include <Vorn/System/Nt.h>
#include <Vorn/System/PeImage.h>
#include <Vorn/System/ProcessModule.h>
#include <Vorn/Win32Exception.h>

#include "support/TestSupport.h"

#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using namespace Vorn::System;
namespace fs = std::filesystem;

// The running test program's own file, read from the /proc/self/exe link.
std::string selfPath()
{
    return fs::read_symlink("/proc/self/exe").string();
}

// The file of the library that contains getBytes, found through the address of that function.
std::string libraryPath()
{
    return ProcessModule::addressInModule(reinterpret_cast<const void*>(&getBytes)).path;
}

// Writes two lowercase hex digits per byte, the same form readelf prints build-ids in.
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (const uint8_t b : bytes) {
        text += Vorn::format("%02x", b);
    }
    return text;
}

// -W keeps each readelf row on one line, so the regexes can parse row by row. A non-zero exit
// throws instead of returning partial output.
std::string readelf(const std::string& option, const std::string& file)
{
    const auto result = Vorn::Test::runChild({"/usr/bin/readelf", "-W", option, file});
    if (result.exitCode != 0) {
        throw std::runtime_error("readelf failed: " + result.err);
    }
    return result.out;
}

// Returns the first build-id's hex, or an empty string when readelf shows none.
std::string readelfBuildId(const std::string& file)
{
    std::smatch match;
    const std::string notes = readelf("-n", file);
    return std::regex_search(notes, match, std::regex("Build ID: ([0-9a-f]+)")) ? match[1].str() : std::string();
}

TEST(ProcessModuleTest, BuildIdsMatchReadelf)
{
    void* self = ::dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    const std::string expected = readelfBuildId(selfPath());
    // A build-id of 20 bytes prints as 40 hex digits. This assertion also stops the test when
    // readelf found no build-id at all.
    ASSERT_EQ(expected.size(), 40u);
    EXPECT_EQ(hex(ProcessModule::buildId(self)), expected);

    // A module's identity is the same read from memory and from its file, and is the build-id's
    // first 16 bytes with the next 4 as the stamp.
    const ProcessModule::PdbId fromMemory = ProcessModule::pdbId(self);
    // The identity read from the loaded module must equal the one read from its file on disk.
    EXPECT_EQ(fromMemory, ProcessModule::pdbId(selfPath()));
    EXPECT_EQ(hex({fromMemory.guid.begin(), fromMemory.guid.end()}), expected.substr(0, 32));
    // The stamp's bytes are swapped so that its hex follows the build-id's byte order, that is,
    // hex digits 32 to 39.
    EXPECT_EQ(Vorn::format("%08x", __builtin_bswap32(fromMemory.timeDateStamp)), expected.substr(32, 8));
    EXPECT_EQ(fromMemory.age, 0u);

    const auto lib = ProcessModule::addressInModule(reinterpret_cast<const void*>(&getBytes));
    EXPECT_EQ(hex(ProcessModule::buildId(lib.module)), readelfBuildId(lib.path));
    ::dlclose(self);
}

// Files that are not modules, and files that do not exist, give a zeroed identity and version 0
// rather than throwing.
TEST(ProcessModuleTest, FilesWithoutBuildIdOrVersionGiveZeros)
{
    Vorn::Test::TempDir dir;
    Vorn::Test::writeFile(dir / "plain.txt", "not a module");
    EXPECT_EQ(ProcessModule::pdbId((dir / "plain.txt").string()), ProcessModule::PdbId{});
    EXPECT_EQ(ProcessModule::pdbId((dir / "missing").string()), ProcessModule::PdbId{});
    EXPECT_EQ(ProcessModule::version((dir / "plain.txt").string()), 0);
    // The test programs carry no version note; the library does, with the project's version.
    EXPECT_EQ(ProcessModule::version(selfPath()), 0);
    EXPECT_EQ(ProcessModule::version(libraryPath()), 0x0001000000000000);
}

TEST(ProcessModuleTest, SectionsMatchReadelf)
{
    // readelf -S -W: "[Nr] Name Type Address Off Size ..."
    std::map<std::string, std::pair<uint64_t, uint64_t>> expected;
    std::istringstream lines(readelf("-S", selfPath()));
    // Captures the section name, its type, its file offset and its size, skipping the address
    // column.
    const std::regex row(R"(\]\s+(\S+)\s+([A-Z][A-Z_0-9]*)\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row) && !expected.count(m[1].str())) {
            // NOBITS sections take no bytes in the file, so a size of 0 is expected for them. Only
            // the first row of each name is kept, the same rule used for ElfImage below.
            const uint64_t size = m[2].str() == "NOBITS" ? 0 : std::stoull(m[4].str(), nullptr, 16);
            expected[m[1].str()] = {std::stoull(m[3].str(), nullptr, 16), size};
        }
    }
    // Guards against the regex matching nothing, which would make the comparison below pass with
    // empty maps.
    ASSERT_GT(expected.size(), 10u);

    Vorn::IO::FileStream stream(selfPath(), Vorn::IO::FileStream::In);
    ElfImage image(stream);
    std::map<std::string, std::pair<uint64_t, uint64_t>> actual;
    for (const auto& section : image.sections()) {
        // Unnamed sections are skipped.
        if (!section.name.empty() && !actual.count(section.name)) {
            actual[section.name] = {section.offset, section.size};
        }
    }
    for (const auto& [name, place] : expected) {
        // A section that ElfImage lacks compares as a zero offset and size, so the failure names
        // it.
        EXPECT_EQ(actual.count(name) ? actual.at(name) : decltype(place){}, place) << name;
    }
    EXPECT_EQ(actual.size(), expected.size());

    // getBytes returns the bytes of the .text section, so its length must equal readelf's .text
    // size.
    const auto text = getBytes(selfPath());
    EXPECT_EQ(text.size(), expected[".text"].second);
    EXPECT_TRUE(getSectionBytes(selfPath(), ".no-such-section").empty());
}

TEST(ProcessModuleTest, TruncatedElfFileIsCorrupted)
{
    const std::string whole = Vorn::Test::readFile(selfPath());
    Vorn::IO::MemoryStream header;
    // 64 bytes is the size of an ELF64 file header. Construction itself throws here, before any
    // section is read.
    header.open(whole.data(), 64); // the file header only: the section table lies beyond
    try {
        ElfImage image(header);
        FAIL() << "no error";
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not retrieve section bytes. ELF corrupted.");
    }
}

TEST(ProcessModuleTest, AddressInModuleNamesTheModule)
{
    const auto inLib = ProcessModule::addressInModule(reinterpret_cast<const void*>(&getBytes));
    // rfind with position 0 is a prefix test on the file name, so versioned names such as
    // libVorn.so.1 also pass.
    EXPECT_EQ(fs::path(inLib.path).filename().string().rfind("libVorn.so", 0), 0u) << inLib.path;
    EXPECT_LT(inLib.offset, fs::file_size(inLib.path));
    EXPECT_EQ(ProcessModule::path(inLib.module), inLib.path);
    EXPECT_EQ(getFullPath(reinterpret_cast<const void*>(&getBytes)), inLib.path);

    void* self = ::dlopen(nullptr, RTLD_NOW);
    EXPECT_EQ(ProcessModule::path(self), selfPath());
    ::dlclose(self);

    // A stack address belongs to no loaded module, so the path is empty and getFullPath gives no
    // value.
    int onTheStack = 0;
    EXPECT_TRUE(ProcessModule::addressInModule(&onTheStack).path.empty());
    EXPECT_EQ(getFullPath(&onTheStack), std::nullopt);
}

TEST(ProcessModuleTest, CheckedProcAddress)
{
    void* libc = ProcessModule::kernelBase();
    // The handle from kernelBase must resolve getpid to the same address this program calls.
    EXPECT_EQ(Nt::getCheckedProcAddress(libc, "getpid"), reinterpret_cast<void*>(&::getpid));
    try {
        // A symbol that cannot be found throws, naming the function in the message.
        Nt::getCheckedProcAddress(libc, "NtExtendSection");
        FAIL() << "no error";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "NtExtendSection function not found");
    }
}

TEST(ProcessModuleTest, OpenProcess)
{
    // A null handle opens the current process, and the returned descriptor is closed again.
    const int self = Nt::openProces(nullptr);
    EXPECT_GE(self, 0);
    ::close(self);
    try {
        // This value does not open a process, so a Win32Exception is thrown; the test expects code
        // 87.
        Nt::openProces(reinterpret_cast<void*>(static_cast<intptr_t>(0x3FFFFFF0)));
        FAIL() << "no error";
    } catch (const Vorn::Win32Exception& e) {
        EXPECT_EQ(e.code(), 87);
    }
}

// Replacements with fixed results, so each reroute can be seen through ::getppid.
pid_t fakeParent()
{
    return 4242;
}
pid_t otherFakeParent()
{
    return 4343;
}

TEST(ProcessModuleTest, RerouteSwapsTheRelocationSlot)
{
    void* self = ::dlopen(nullptr, RTLD_NOW);
    // The real parent id is read before any reroute, so it can be checked after restoring the
    // slot.
    const pid_t real = ::getppid();
    void* original =
        ProcessModule::reRouteImportTableFunction(self, "libc", "getppid", reinterpret_cast<void*>(&fakeParent));
    // The reroute returns the slot's previous target, which is kept for the restore below.
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(::getppid(), 4242);
    // A second reroute hands back the replacement of the first.
    EXPECT_EQ(ProcessModule::reRouteImportTableFunction(self, "ignored", "getppid",
                                                        reinterpret_cast<void*>(&otherFakeParent)),
              reinterpret_cast<void*>(&fakeParent));
    EXPECT_EQ(::getppid(), 4343);
    // Restoring the original target before the test ends keeps later tests in this process from
    // getting the fake parent id.
    ProcessModule::reRouteImportTableFunction(self, "libc", "getppid", original);
    EXPECT_EQ(::getppid(), real);
    // An import the program does not have changes nothing and returns nullptr.
    EXPECT_EQ(ProcessModule::reRouteImportTableFunction(self, "libc", "noSuchImport", original), nullptr);
    ::dlclose(self);
}

/// A minimal PE file: DOS header, "PE" header with an empty optional header of 0xF0 bytes and
/// two sections, ".text" (16 bytes at 0x200) and "12345678" (4 bytes at 0x210).
std::string minimalPe()
{
    // 0x214 bytes end exactly after the second section, which covers 0x210 to 0x213.
    std::string file(0x214, '\0');
    const auto put16 = [&](size_t at, uint16_t v) {
        file[at] = char(v & 0xFF);
        file[at + 1] = char(v >> 8);
    };
    const auto put32 = [&](size_t at, uint32_t v) {
        put16(at, uint16_t(v & 0xFFFF));
        put16(at + 2, uint16_t(v >> 16));
    };
    file[0] = 'M';
    file[1] = 'Z';
    // The field at 0x3C holds the offset of the "PE" signature, here 0x40, right after the DOS
    // part.
    put32(0x3C, 0x40);
    file.replace(0x40, 4, std::string("PE\0\0", 4));
    // After the 4-byte signature, the file header holds the machine at offset 4, the section count
    // (2) at offset 6, and the optional header size at offset 20.
    put16(0x40 + 4, 0x8664);
    put16(0x40 + 6, 2);
    put16(0x40 + 20, 0xF0);
    // The section table starts after the signature and the 20-byte file header (24 bytes in all)
    // plus the optional header, giving 0x148.
    const size_t table = 0x40 + 24 + 0xF0;
    file.replace(table, 5, ".text");
    // In each 40-byte table entry, the raw size sits at offset 16 and the raw data offset at
    // offset 20.
    put32(table + 16, 16);
    put32(table + 20, 0x200);
    // The name fills all 8 name bytes with no terminator, so the name match cannot depend on a
    // trailing zero.
    file.replace(table + 40, 8, "12345678");
    put32(table + 40 + 16, 4);
    put32(table + 40 + 20, 0x210);
    // 'a' to 't' fill 0x200 to 0x213, so .text reads "abcdefghijklmnop" and "12345678" reads
    // "qrst".
    for (int i = 0; i < 20; ++i) {
        file[0x200 + i] = char('a' + i);
    }
    return file;
}

// Reads a section straight from memory, so the parser's own exceptions reach the caller.
std::vector<uint8_t> sectionOf(const std::string& file, const std::string& name)
{
    Vorn::IO::MemoryStream stream;
    stream.open(file.data(), file.size());
    return PeImage::sectionBytes(stream, name);
}

std::vector<uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(ProcessModuleTest, PeSections)
{
    Vorn::Test::TempDir dir;
    Vorn::Test::writeFile(dir / "tiny.exe", minimalPe());
    EXPECT_EQ(getBytes((dir / "tiny.exe").string()), bytesOf("abcdefghijklmnop"));
    EXPECT_EQ(getSectionBytes((dir / "tiny.exe").string(), "12345678"), bytesOf("qrst"));
    // A longer name that begins with the stored 8 bytes does not match, and an unknown name gives
    // an empty result.
    EXPECT_TRUE(getSectionBytes((dir / "tiny.exe").string(), "123456789").empty());
    EXPECT_TRUE(getSectionBytes((dir / "tiny.exe").string(), ".data").empty());
    EXPECT_THROW(getBytes((dir / "missing.exe").string()), Vorn::GenericException);

    std::string empty = minimalPe();
    // Only the low byte of the size is zeroed, which is enough because the size was 16.
    empty[0x40 + 24 + 0xF0 + 16] = 0; // .text raw size 0
    EXPECT_TRUE(sectionOf(empty, ".text").empty());
}

// A missing "MZ" gives the DOS message and a wrong signature gives the PE message. Any offset,
// count or size that points past the data gives the "corrupted" message.
TEST(ProcessModuleTest, PeCorruptions)
{
    const std::string good = minimalPe();
    const size_t table = 0x40 + 24 + 0xF0;
    const auto with = [&](size_t at, const std::string& bytes) {
        std::string file = good;
        file.replace(at, bytes.size(), bytes);
        return file;
    };
    const std::string dos = "Not a PE file. DOS magic check failed.";
    const std::string pe = "Not a PE file. PE magic check failed.";
    const std::string corrupted = "Can not retrieve section bytes. PE corrupted.";
    // The section defaults to "12345678", the second entry, so a lookup has to read the whole
    // table and the data of that section.
    const struct {
        const char* what;
        std::string file;
        std::string error;
        const char* section = "12345678";
    } cases[] = {
        {"text file", "just some text\n", dos},
        {"one byte", "M", dos},
        {"wrong PE magic", with(0x40, "PX"), pe},
        {"header offset beyond the end", with(0x3C, std::string("\xF0\xFF\x00\x00", 4)), corrupted},
        {"header offset near 4 GiB", with(0x3C, std::string("\xFE\xFF\xFF\xFF", 4)), corrupted},
        {"only the DOS magic", "MZ", corrupted},
        {"ends inside the PE header", good.substr(0, 0x40 + 10), corrupted},
        {"ends inside the section table", good.substr(0, table + 20), corrupted},
        {"ends inside the section", good.substr(0, 0x208), corrupted},
        {"section beyond 4 GiB", with(table + 40 + 20, std::string("\xF8\xFF\xFF\xFF", 4)), corrupted},
        {"section count beyond the file", with(0x40 + 6, std::string("\xFF\xFF", 2)), corrupted, ".none"},
    };
    // ADD_FAILURE lets the loop go on to the remaining cases after one of them does not throw.
    for (const auto& c : cases) {
        try {
            sectionOf(c.file, c.section);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Vorn::InvalidOperationException& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
    }
}

} // namespace
