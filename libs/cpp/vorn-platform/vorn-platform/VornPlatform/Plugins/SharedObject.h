#pragma once

#include <Vorn/Exception.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace VornPlatform::Plugins {

/// A file refused by the verifier before any of its code was loaded.
class SignatureException : public Vorn::GenericException {
public:
    SignatureException(const std::string& path, const std::string& reason);
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

/// A shared object loaded only after its file passed a check: the file is opened once and its
/// bytes copied into a sealed in-memory file (no one can change it any more, not even the file's
/// owner); the check reads that copy and the library is loaded from it, so the bytes loaded are
/// the bytes checked and none of its code (not even its constructors) runs before the check
/// passed. The copy stays open until the library is closed, so that its descriptor number cannot
/// name another file while the loader still knows it.
class SharedObject {
public:
    /// Checks the sealed copy of `path` (a descriptor); false refuses the file, with a reason for the log.
    using Verifier = std::function<bool(int fd, const std::string& path, std::string& reason)>;

    /// Opens (no symbolic links, regular files only, owned by root or the effective user and not
    /// writable by group or others), copies, verifies, then loads with every symbol bound at
    /// once. Throws SignatureException when the verifier refuses, Vorn::Win32Exception when the
    /// file cannot be opened, Vorn::GenericException with the loader's or the ownership text otherwise.
    static std::unique_ptr<SharedObject> load(const std::string& path, const Verifier& verifier);

    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;
    /// Closes the library, then the descriptor.
    ~SharedObject();

    /// The address of the exported symbol, or null.
    void* symbol(const char* name) const;
    /// The path it was loaded from, as given.
    const std::string& path() const { return m_path; }
    /// Where the loader placed it (the difference between its run-time and link-time addresses).
    uintptr_t loadAddress() const;
    /// Its GNU build-id in lowercase hex; empty when it has none.
    std::string buildId() const;

    /// The loader knows the library only by its descriptor ("/proc/self/fd/N"), which means
    /// nothing to a debugger of its core dump. The sealed copy is named after this prefix and
    /// the installed path (the file name alone where the path is too long for the kernel), so
    /// that the process's memory map tells where the library came from.
    static constexpr const char* sealedCopyPrefix = "vorn-plugin:";

private:
    SharedObject(std::string path, int fd, void* handle);

    std::string m_path;
    int m_fd;
    void* m_handle;
};

} // namespace VornPlatform::Plugins
