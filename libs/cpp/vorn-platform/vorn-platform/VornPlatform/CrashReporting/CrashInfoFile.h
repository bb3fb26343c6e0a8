#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace VornPlatform::CrashReporting {

/// What the crashed process tells the dump writer: the crashing thread, its signal and the
/// registers it had at the fault.
struct CrashInfo {
    uint32_t pid = 0;
    uint32_t tid = 0;
    int32_t signo = 0;
    /// Set when `gregs` and `fpregs` hold the thread's registers at the fault.
    bool hasContext = false;
    siginfo_t info{};
    /// The general registers in the order of ucontext_t's gregs.
    std::array<uint64_t, 23> gregs{};
    /// The 512-byte fxsave area.
    std::array<unsigned char, 512> fpregs{};
};

/// The crash-information file between the crashed process and "createdump": 1,024 bytes,
/// little-endian. 0 magic "VCRI"; 4 version 1; 8 pid; 12 tid; 16 signal; 20 flags (bit 0: the
/// registers are valid); 24 siginfo_t (128); 152 gregs (23 x 8); 336 fxsave area (512);
/// 848 zero padding.
class CrashInfoFile {
public:
    static constexpr size_t Size = 1024;
    static constexpr uint32_t Version = 1;

    /// The file's bytes for the information. Only copies: safe where nothing may be allocated.
    static void encode(const CrashInfo& info, unsigned char (&bytes)[Size]);
    /// The information, or null for bytes that are short, of another magic or another version.
    static std::unique_ptr<CrashInfo> decode(const unsigned char* bytes, size_t size);

    /// Reads the file and deletes it, but only when it is a crash-information file of this user in
    /// a private temporary folder of the system's temporary folder ("vorn-XXXXXX/tmp-….dat"): a
    /// path given on a command line never deletes anything else. Null when it cannot be read or
    /// holds no valid information.
    static std::unique_ptr<CrashInfo> load(const std::string& path);
    /// Whether `path` has the place and form load() accepts for deletion.
    static bool isCrashFile(const std::string& path);
};

} // namespace VornPlatform::CrashReporting
