/*
 * Decides whether a path is acceptable by its stat data: the owner must be root or the effective
 * user, and neither group nor others may write it. problem judges stat data the caller already
 * has, while require takes the data itself and throws on either failure.
 */
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/TrustedPath.h>
#include <Vorn/Format.h>
#include <Vorn/Win32Exception.h>

#include <unistd.h>

namespace Vorn::FileSystem {

std::string TrustedPath::problem(const struct stat& status, const std::string& path)
{
    const bool trustedOwner = status.st_uid == 0 || status.st_uid == ::geteuid();
    if (trustedOwner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return {};
    }
    // Only the permission bits are printed, so a group-writable file owned by uid 1000 with mode
    // 0664 shows "owner=1000 | mode=0664".
    return Vorn::format("Unsafe ownership or permissions | path=%s | owner=%u | mode=%04o", path.c_str(),
                        static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_mode & 07777));
}

void TrustedPath::require(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw Win32Exception::lastError(path);
    }
    if (std::string text = problem(status, path); !text.empty()) {
        throw GenericException(text);
    }
}

} // namespace Vorn::FileSystem
