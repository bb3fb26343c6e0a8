#include <Vorn/ErrorMap.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <gtest/gtest.h>

using namespace Vorn;

TEST(Win32ExceptionTest, TranslatesErrnoToWindowsCodes)
{
    struct Case {
        int err;
        int code;
    };
    for (const Case& c : {Case{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EBADF, 6}, {EEXIST, 80},
                          {EBUSY, 32}, {EINVAL, 87}, {EPIPE, 109}, {ENOSPC, 112}, {ECANCELED, 995},
                          {EINTR, 1223}, {ETIMEDOUT, 1460}, {EMFILE, 4}, {ENOTEMPTY, 145}, {ELOOP, 1921},
                          {EHWPOISON, 31}}) {
        SCOPED_TRACE(c.err);
        const auto e = Win32Exception::fromErrno(c.err);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.errnoValue(), c.err);
    }
    EXPECT_EQ(ErrorMap::toWindowsPipe(ECONNREFUSED), 231u);
    EXPECT_EQ(ErrorMap::toWindowsPipe(ENOTCONN), 233u);
    EXPECT_EQ(ErrorMap::toWindowsPipe(ENOENT), 2u);
    EXPECT_EQ(ErrorMap::toWindowsLock(EWOULDBLOCK), 183u);
    EXPECT_EQ(ErrorMap::toWinsock(ECONNRESET), 10054);
    EXPECT_EQ(ErrorMap::toWinsock(EWOULDBLOCK), 10035);
}

TEST(Win32ExceptionTest, BuildsMessageFromCodeAndContext)
{
    const Win32Exception plain(5, "");
    EXPECT_EQ(plain.code(), 5);
    EXPECT_EQ(std::string(plain.what()), "Win32 error | code=5 | description=Permission denied");

    const Win32Exception hresult(0x80070005u, "Open failed");
    EXPECT_EQ(hresult.code(), 5);
    EXPECT_EQ(std::string(hresult.what()), "Open failed | Win32 error | code=5 | description=Permission denied");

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
    const InvalidOperationException located(std::source_location::current());
    EXPECT_EQ(std::string(located.what()).rfind("Invalid operation | func=", 0), 0u);
    EXPECT_NE(std::string(located.what()).find("ExceptionTest.cpp | line="), std::string::npos);
}
