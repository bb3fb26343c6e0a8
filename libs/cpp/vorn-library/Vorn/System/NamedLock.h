#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::System {

/// A machine-wide (per user when not root) named lock: a file named after the lock in the
/// private lock folder, held with flock. The kernel releases it when the holder closes it or
/// dies, so a crashed holder never blocks the next one. The file is never deleted: deleting it
/// would let a second process lock a fresh file while the first still holds the old one.
class VORN_API NamedLock {
public:
    /// The lock's name; every '\' becomes '_' in the file name. `folder` empty: RuntimeDir::locks().
    explicit NamedLock(const std::string& name, const std::string& folder = {});
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    /// Releases the lock.
    ~NamedLock();

    /// Takes the lock without waiting: false when another holder has it. Other failures throw
    /// Win32Exception. Taking a lock already held by this object returns true.
    bool tryLock();
    void unlock();
    bool locked() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace Vorn::System
