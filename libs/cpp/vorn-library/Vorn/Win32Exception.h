#pragma once

#include <string_view>
#include <Vorn/Exception.h>

namespace Vorn {

/// The Windows error numbers the layer raises itself (not translated from an errno).
namespace Win32Error {
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidData = 13;
} // namespace Win32Error

/// A failure of an operating-system call, reported with its Windows error number (translated
/// from errno through ErrorMap) and the system's own description text.
class VORN_API Win32Exception : public GenericException {
public:
    Win32Exception(uint32_t winCode, std::string_view text);
    ~Win32Exception() override;

    /// From an errno value: the Windows code of the table, the errno kept.
    static Win32Exception fromErrno(int err, std::string_view text = {});
    /// From the calling thread's errno.
    static Win32Exception lastError(std::string_view text = {});

    /// The errno that caused it, 0 when the code was raised by the layer itself.
    int errnoValue() const noexcept { return m_errno; }

private:
    Win32Exception(uint32_t winCode, int err, std::string_view text);
    static std::string describe(uint32_t code, int err);

    int m_errno = 0;
};

} // namespace Vorn
