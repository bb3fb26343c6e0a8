/*
 * Maps POSIX errno and resolver codes to Windows and Winsock error numbers, and builds the
 * exception that reports such a number together with a system description. Each mapping is a
 * linear scan of a constant table in which the first matching row wins, with a fixed result when
 * nothing matches. The exception keeps only the low 16 bits of the Windows number. Its message
 * text comes from strerror_r of the causing errno, or, when there is none, of the errno that
 * kRepresentative lists for that number.
 */
#include <Vorn/ErrorMap.h>
#include <Vorn/Format.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace Vorn {

namespace {

struct Row {
    int err;
    uint32_t code;
};

// errno -> Windows error number. Callers, replies and stored results compare Windows numbers, so
// each failure keeps the number it has on Windows; an errno without a counterpart is 31 (GEN_FAILURE)
// and keeps its own text.
constexpr Row kErrnoToWindows[] = {
    {ENOENT, 2},      {ENOTDIR, 3},   {EACCES, 5},         {EPERM, 5},       {EISDIR, 5},   {EBADF, 6},
    {ENOMEM, 8},      {EEXIST, 80},   {EBUSY, 32},         {ETXTBSY, 32},    {EINVAL, 87},  {ESRCH, 87},
    {EPIPE, 109},     {ENOSPC, 112},  {EDQUOT, 112},       {ECANCELED, 995}, {EINTR, 1223}, {ETIMEDOUT, 1460},
    {EMFILE, 4},      {ENFILE, 4},    {EXDEV, 17},         {EROFS, 19},      {ENOSYS, 50},  {EOPNOTSUPP, 50},
    {ENOTEMPTY, 145}, {ENOEXEC, 193}, {ENAMETOOLONG, 206}, {EIO, 1117},      {ELOOP, 1921},
};

// Windows codes the layer raises itself, with the errno whose text describes them.
constexpr Row kRepresentative[] = {
    {ENOENT, 2},      {ENOTDIR, 3},        {EACCES, 5},       {EBADF, 6},          {ENOMEM, 8},    {EBADMSG, 13},
    {EEXIST, 80},     {EBUSY, 32},         {EINVAL, 87},      {EPIPE, 109},        {ENOSPC, 112},  {ENOSYS, 120},
    {EEXIST, 183},    {ECONNREFUSED, 231}, {ENOTCONN, 233},   {EOVERFLOW, 234},    {ENODATA, 259}, {ECANCELED, 995},
    {ENOENT, 1060},   {EINTR, 1223},       {ETIMEDOUT, 1460}, {EMFILE, 4},         {EXDEV, 17},    {EROFS, 19},
    {EOPNOTSUPP, 50}, {ENOTEMPTY, 145},    {ENOEXEC, 193},    {ENAMETOOLONG, 206}, {EIO, 1117},    {ELOOP, 1921},
};

// errno to Winsock number; toWinsock returns 0 for an errno not listed here.
constexpr Row kErrnoToWinsock[] = {
    {EINTR, 10004},         {EBADF, 10009},        {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},        {EMFILE, 10024},       {EAGAIN, 10035},          {EINPROGRESS, 10036},
    {EALREADY, 10037},      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053},  {ECONNRESET, 10054},   {ENOBUFS, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},      {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},
    {ELOOP, 10062},         {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
};

} // namespace

uint32_t ErrorMap::toWindows(int err)
{
    for (const Row& row : kErrnoToWindows) {
        if (row.err == err) {
            return row.code;
        }
    }
    return 31;
}

uint32_t ErrorMap::toWindowsPipe(int err)
{
    // On a pipe these socket-level errors get their own numbers, so EAGAIN gives 231 here where
    // toWindows would give 31; every other errno falls back to the general table.
    switch (err) {
    case ECONNREFUSED:
    case EAGAIN:
        return 231;
    case ENOTCONN:
    case ECONNRESET:
        return 233;
    default:
        return toWindows(err);
    }
}

uint32_t ErrorMap::toWindowsLock(int err)
{
    // For a lock, EEXIST and EWOULDBLOCK both give 183; toWindows alone would give 80 for EEXIST
    // and 31 for EWOULDBLOCK.
    if (err == EEXIST || err == EWOULDBLOCK) {
        return 183;
    }
    return toWindows(err);
}

int ErrorMap::representativeErrno(uint32_t winCode)
{
    // Returns 0 when the code is not listed, which makes describe print the number without a
    // description.
    for (const Row& row : kRepresentative) {
        if (row.code == winCode) {
            return row.err;
        }
    }
    return 0;
}

int ErrorMap::toWinsock(int err)
{
    // EWOULDBLOCK is folded into EAGAIN first because only EAGAIN has a row; where the two are
    // equal this changes nothing.
    if (err == EWOULDBLOCK) {
        err = EAGAIN;
    }
    for (const Row& row : kErrnoToWinsock) {
        if (row.err == err) {
            return row.code;
        }
    }
    return 0;
}

int ErrorMap::toWinsockResolver(int eaiCode, int err)
{
    switch (eaiCode) {
    case EAI_NONAME:
        return 11001;
    case EAI_AGAIN:
        return 11002;
    case EAI_FAIL:
        return 11003;
#ifdef EAI_NODATA
    // EAI_NODATA is not defined on every platform, so this case is compiled only where it exists.
    case EAI_NODATA:
        return 11004;
#endif
    case EAI_FAMILY:
        return 10047;
    case EAI_SOCKTYPE:
        return 10044;
    case EAI_SERVICE:
        return 10109;
    case EAI_BADFLAGS:
        return 10022;
    case EAI_MEMORY:
        return 8;
    // For EAI_SYSTEM the failure is in err, which goes through the Winsock table; any resolver
    // code not listed is reported like EAI_FAIL.
    case EAI_SYSTEM:
        return toWinsock(err);
    default:
        return 11003;
    }
}

Win32Exception::~Win32Exception() = default;

// Passes errno 0, so the description comes from the errno that kRepresentative lists for winCode.
Win32Exception::Win32Exception(uint32_t winCode, std::string_view text) : Win32Exception(winCode, 0, text) {}

// Only the low 16 bits of winCode are kept, both as the exception code and in the text, so
// 0x80070005 is reported as 5. A non-empty text goes in front of the description, joined by " | ".
Win32Exception::Win32Exception(uint32_t winCode, int err, std::string_view text)
    : GenericException(text.empty() ? describe(winCode & 0xFFFF, err)
                                    : format("%.*s | %s", static_cast<int>(text.size()), text.data(),
                                             describe(winCode & 0xFFFF, err).c_str()),
                       static_cast<int32_t>(winCode & 0xFFFF)),
      m_errno(err)
{
}

Win32Exception Win32Exception::fromErrno(int err, std::string_view text)
{
    // The errno is kept so the message describes the real failure even when it maps to the
    // fallback 31.
    return Win32Exception(ErrorMap::toWindows(err), err, text);
}

Win32Exception Win32Exception::lastError(std::string_view text)
{
    return fromErrno(errno, text);
}

std::string Win32Exception::describe(uint32_t code, int err)
{
    // Example: code 183 with err 0 takes EEXIST from kRepresentative, while an unlisted code with
    // err 0 gets only the code in the message.
    const int textErrno = err != 0 ? err : ErrorMap::representativeErrno(code);
    if (textErrno == 0) {
        return format("Win32 error | code=%d", static_cast<int>(code));
    }
    char buffer[256];
    // This is the GNU form of strerror_r: the returned pointer holds the text and need not point
    // into buffer.
    const char* text = strerror_r(textErrno, buffer, sizeof buffer);
    return format("Win32 error | code=%d | description=%s", static_cast<int>(code), text);
}

} // namespace Vorn
