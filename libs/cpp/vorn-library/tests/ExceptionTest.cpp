/*
 * Tests how errno, resolver and Windows-style error codes are turned into one another, and what
 * messages the resulting exceptions carry. ErrorMap holds the mapping tables: a general one,
 * variants for pipes and named locks, Winsock codes, and a reverse lookup from a code to a
 * representative errno. Win32Exception builds its code and what() text from those tables. The
 * message is a " | "-separated chain: the optional context first, then "Win32 error", the code,
 * and a description only when an errno text can be found. The exception types are also checked to
 * be catchable through their shared bases.
 */
#include <Vorn/ErrorMap.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>

using namespace Vorn;

TEST(Win32ExceptionTest, TranslatesErrnoToWindowsCodes)
{
    struct Case {
        int err;
        int code;
    };
    // Each row feeds the errno to fromErrno and checks the mapped code. The original errno must
    // also be kept, so that errnoValue() still reports it after translation.
    for (const Case& c : {Case{ENOENT, 2},
                          {ENOTDIR, 3},
                          {EACCES, 5},
                          {EPERM, 5},
                          {EBADF, 6},
                          {EEXIST, 80},
                          {EBUSY, 32},
                          {EINVAL, 87},
                          {EPIPE, 109},
                          {ENOSPC, 112},
                          {ECANCELED, 995},
                          {EINTR, 1223},
                          {ETIMEDOUT, 1460},
                          {EMFILE, 4},
                          {ENOTEMPTY, 145},
                          {ELOOP, 1921},
                          {EHWPOISON, 31}}) {
        SCOPED_TRACE(c.err);
        const auto e = Win32Exception::fromErrno(c.err);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.errnoValue(), c.err);
    }
    // The pipe and lock variants read some errnos differently from the general table. ECONNREFUSED
    // gives 231 here but 31 through toWindows, and EWOULDBLOCK gives 183 for locks.
    EXPECT_EQ(ErrorMap::toWindowsPipe(ECONNREFUSED), 231u);
    EXPECT_EQ(ErrorMap::toWindowsPipe(ENOTCONN), 233u);
    EXPECT_EQ(ErrorMap::toWindowsPipe(ENOENT), 2u);
    EXPECT_EQ(ErrorMap::toWindowsLock(EWOULDBLOCK), 183u);
    EXPECT_EQ(ErrorMap::toWinsock(ECONNRESET), 10054);
    EXPECT_EQ(ErrorMap::toWinsock(EWOULDBLOCK), 10035);
}

TEST(Win32ExceptionTest, BuildsMessageFromCodeAndContext)
{
    // An empty context adds no leading part, so the message starts directly with "Win32 error".
    const Win32Exception plain(5, "");
    EXPECT_EQ(plain.code(), 5);
    EXPECT_EQ(std::string(plain.what()), "Win32 error | code=5 | description=Permission denied");

    // 0x80070005 comes out as code 5 with the same description as the plain 5. The wrapped form is
    // therefore reduced to the bare code before the message is built.
    const Win32Exception hresult(0x80070005u, "Open failed");
    EXPECT_EQ(hresult.code(), 5);
    EXPECT_EQ(std::string(hresult.what()), "Open failed | Win32 error | code=5 | description=Permission denied");

    // 0xFFFF has no representative errno, so the message stops after the code with no description
    // part.
    EXPECT_STREQ(Win32Exception(0xFFFF, "").what(), "Win32 error | code=65535");
    // Codes the layer raises itself take the text of their representative errno.
    EXPECT_EQ(Win32Exception(259, "").errnoValue(), 0);
    EXPECT_NE(std::string(Win32Exception(259, "").what()).find("description="), std::string::npos);
}

TEST(GenericExceptionTest, FamilyIsCaughtThroughItsBases)
{
    EXPECT_STREQ(NotSupportedException().what(), "Operation is not supported");
    EXPECT_EQ(NotSupportedException().code(), 0);
    EXPECT_THROW(throw Win32Exception(2, ""), GenericException);
    EXPECT_THROW(throw ArgumentException("bad"), GenericException);
    EXPECT_THROW(throw NotFoundException("none"), std::exception);
    const InvalidOperationException located(Vorn::SourceLocation::current());
    EXPECT_EQ(std::string(located.what()).rfind("Invalid operation | func=", 0), 0u);
    EXPECT_NE(std::string(located.what()).find("ExceptionTest.cpp | line="), std::string::npos);
}

// The whole errno -> Windows table that the system's layers rely on, one row per errno, including
// the readings that differ for pipes and named locks.
TEST(Win32ExceptionTest, CoversEveryErrnoOfTheTable)
{
    struct Case {
        int err;
        uint32_t general;
        uint32_t pipe;
        uint32_t lock;
    };
    // The columns are errno, general, pipe and lock. Rows differ only for EEXIST, EWOULDBLOCK and
    // the connection errnos, so any change to the shared part of the mapping shows up in all three
    // columns.
    for (const Case& c : {Case{ENOENT, 2, 2, 2},
                          Case{ENOTDIR, 3, 3, 3},
                          Case{EACCES, 5, 5, 5},
                          Case{EPERM, 5, 5, 5},
                          Case{EISDIR, 5, 5, 5},
                          Case{EBADF, 6, 6, 6},
                          Case{ENOMEM, 8, 8, 8},
                          Case{EEXIST, 80, 80, 183},
                          Case{EWOULDBLOCK, 31, 231, 183},
                          Case{EBUSY, 32, 32, 32},
                          Case{ETXTBSY, 32, 32, 32},
                          Case{EINVAL, 87, 87, 87},
                          Case{ESRCH, 87, 87, 87},
                          Case{EPIPE, 109, 109, 109},
                          Case{ENOSPC, 112, 112, 112},
                          Case{EDQUOT, 112, 112, 112},
                          Case{ECONNREFUSED, 31, 231, 31},
                          Case{ENOTCONN, 31, 233, 31},
                          Case{ECONNRESET, 31, 233, 31},
                          Case{ECANCELED, 995, 995, 995},
                          Case{EINTR, 1223, 1223, 1223},
                          Case{ETIMEDOUT, 1460, 1460, 1460},
                          Case{EMFILE, 4, 4, 4},
                          Case{ENFILE, 4, 4, 4},
                          Case{EXDEV, 17, 17, 17},
                          Case{EROFS, 19, 19, 19},
                          Case{ENOSYS, 50, 50, 50},
                          Case{EOPNOTSUPP, 50, 50, 50},
                          Case{ENOTEMPTY, 145, 145, 145},
                          Case{ENOEXEC, 193, 193, 193},
                          Case{ENAMETOOLONG, 206, 206, 206},
                          Case{EIO, 1117, 1117, 1117},
                          Case{ELOOP, 1921, 1921, 1921},
                          Case{EPROTO, 31, 31, 31}}) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(ErrorMap::toWindows(c.err), c.general);
        EXPECT_EQ(ErrorMap::toWindowsPipe(c.err), c.pipe);
        EXPECT_EQ(ErrorMap::toWindowsLock(c.err), c.lock);
    }
    // An errno without a row keeps its own text under GEN_FAILURE.
    const auto other = Win32Exception::fromErrno(EPROTO);
    // EPROTO has no row of its own and lands on 31. The description still comes from its own errno
    // text, not from code 31, which by itself has no representative (see the next test).
    EXPECT_EQ(other.code(), 31);
    EXPECT_EQ(std::string(other.what()), "Win32 error | code=31 | description=Protocol error");
}

// Codes the layer raises itself: those with a representative errno carry its text, the others
// have the form without a description.
TEST(Win32ExceptionTest, DescribesCodesTheLayerRaisesItself)
{
    struct Case {
        uint32_t code;
        int representative;
    };
    // A representative of 0 means no errno stands for the code. Codes 1063, 1168, 1627, 4317 and
    // 31 therefore get the message without a description.
    for (const Case& c : {Case{2, ENOENT},
                          {5, EACCES},
                          {13, EBADMSG},
                          {32, EBUSY},
                          {109, EPIPE},
                          {120, ENOSYS},
                          {183, EEXIST},
                          {231, ECONNREFUSED},
                          {233, ENOTCONN},
                          {234, EOVERFLOW},
                          {259, ENODATA},
                          {1060, ENOENT},
                          {1063, 0},
                          {1168, 0},
                          {1627, 0},
                          {4317, 0},
                          {31, 0}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ErrorMap::representativeErrno(c.code), c.representative);
        const Win32Exception e(c.code, "");
        // Every code in the table fits in int32_t, so the cast compares equal values.
        EXPECT_EQ(e.code(), static_cast<int32_t>(c.code));
        EXPECT_EQ(e.errnoValue(), 0);
        const std::string prefix = "Win32 error | code=" + std::to_string(c.code);
        if (c.representative == 0) {
            EXPECT_EQ(std::string(e.what()), prefix);
        } else {
            // rfind with position 0 tests that the message starts with the prefix. Only the start
            // is compared, since the description text comes from the system. The message is
            // printed on failure.
            EXPECT_EQ(std::string(e.what()).rfind(prefix + " | description=", 0), 0u) << e.what();
        }
    }
}

TEST(Win32ExceptionTest, TranslatesResolverErrors)
{
    struct Case {
        int eai;
        int err;
        int wsa;
    };
    // Only EAI_SYSTEM looks at the second argument: there the errno decides, and ECONNREFUSED
    // gives 10061. The other rows pass 0 because their result depends on the EAI value alone.
    for (const Case& c : {Case{EAI_NONAME, 0, 11001},
                          {EAI_AGAIN, 0, 11002},
                          {EAI_FAIL, 0, 11003},
                          {EAI_NODATA, 0, 11004},
                          {EAI_FAMILY, 0, 10047},
                          {EAI_SOCKTYPE, 0, 10044},
                          {EAI_SERVICE, 0, 10109},
                          {EAI_BADFLAGS, 0, 10022},
                          {EAI_MEMORY, 0, 8},
                          {EAI_SYSTEM, ECONNREFUSED, 10061}}) {
        SCOPED_TRACE(c.eai);
        EXPECT_EQ(ErrorMap::toWinsockResolver(c.eai, c.err), c.wsa);
    }
}
