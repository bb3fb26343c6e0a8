/*
 * Tests Jwt::decode on tokens made by PyJWT in a python3 child process and on hand-built ones. It
 * checks expiry, issuer, the whole token, the signature segment and the header's "alg". Expiry is
 * checked at a fixed time and on a ManualClock, and the tests also cover segment counting and
 * URL-safe base64 without padding.
 */
#include <gtest/gtest.h>
#include <support/ManualClock.h>
#include <support/TestSupport.h>
#include <Vorn/Exception.h>
#include <Vorn/Json/Jwt.h>

#include <chrono>

using Vorn::Json::Jwt;
using Vorn::Test::messageOf;

namespace {

/// A token signed by PyJWT with the claims given as a Python expression.
std::string pyjwt(const std::string& claims)
{
    // The claims text is pasted as-is into the Python source, so it must be a valid Python dict
    // expression. A failing child fails the test, but its output is still returned.
    const auto r = Vorn::Test::runChild(
        {"/usr/bin/python3", "-c",
         "import jwt,sys; sys.stdout.write(jwt.encode(" + claims + ", 'secret', algorithm='HS256'))"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

TEST(JwtTest, ReadsTokensMadeByPyJwt)
{
    // Set one hour past now, so cases built from it stay unexpired while the test runs.
    const std::string future = std::to_string(nowSeconds() + 3600);
    struct Case {
        std::string claims;
        bool expired;
        std::string issuer;
    };
    // A token with no "exp", or with "exp" set to None, counts as expired. A numeric "iss" reads
    // back as its digits, and exps beyond 32 bits stay in the future.
    for (const Case& c : {
             Case{"{'iss': 'me', 'exp': 1}", true, "me"},
             {"{'iss': 5, 'exp': " + future + "}", false, "5"},
             {"{'sub': 'x'}", true, ""},
             {"{'exp': None}", true, ""},
             {"{'exp': 2147483648}", false, ""}, // 2038: read whole, not cut to 32 bits
             {"{'exp': 4294967295}", false, ""},
             {"{'exp': 99999999999999999}", false, ""},
             {"{'exp': " + future + ".5}", false, ""}, // fractions accepted
             {"{'exp': 1.5}", true, ""},
         }) {
        SCOPED_TRACE(c.claims);
        const std::string token = pyjwt(c.claims);
        const Jwt jwt = Jwt::decode(token);
        EXPECT_EQ(jwt.expired(), c.expired);
        EXPECT_EQ(jwt.issuer(), c.issuer);
        EXPECT_EQ(jwt.token(), token);
        // The signature is whatever follows the last dot, unchanged.
        EXPECT_EQ(jwt.signature(), token.substr(token.rfind('.') + 1));
        EXPECT_EQ(static_cast<std::string>(jwt.header()["alg"]), "HS256");
    }
}

TEST(JwtTest, ExpiresOnTheTickAfterExp)
{
    // {"alg":"none"} . {"exp":100}
    const Jwt jwt = Jwt::decode("eyJhbGciOiJub25lIn0.eyJleHAiOjEwMH0.");
    // expiredAt takes exp multiplied by 10000000, here 1000000000. That exact value is not yet
    // expired, and one more is.
    EXPECT_FALSE(jwt.expiredAt(100LL * 10000000));
    EXPECT_TRUE(jwt.expiredAt(100LL * 10000000 + 1));
    EXPECT_EQ(jwt.signature(), "");
}

TEST(JwtTest, ExpiryIsReadOnTheClockItIsGiven)
{
    Vorn::Test::ManualClock clock;
    // The clock's time is cut to whole seconds for exp, so the token is unexpired at that moment
    // and expired one second later.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(clock.systemTime().time_since_epoch()).count();
    const Jwt jwt = Jwt::decode(pyjwt("{'exp': " + std::to_string(exp) + "}"));
    EXPECT_FALSE(jwt.expired(clock));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(jwt.expired(clock));
}

TEST(JwtTest, SegmentsAndAlphabet)
{
    // Every input without exactly two dots is refused, and the empty string is one of them. By
    // contrast, ".." decodes to a null header and a null payload.
    for (const char* bad : {"a.b", "a.b.c.d", "", "abc"})
        EXPECT_EQ(messageOf([&] { Jwt::decode(bad); }), "Invalid JWT token") << bad;
    const Jwt empty = Jwt::decode("..");
    EXPECT_TRUE(empty.header().isNull());
    EXPECT_TRUE(empty.payload().isNull());
    // {"k":"~~~"} encodes to "eyJrIjoifn5-In0" with the URL-safe '-' and no padding.
    const Jwt urlSafe = Jwt::decode("eyJhbGciOiJub25lIn0.eyJrIjoifn5-In0.sig_-");
    EXPECT_EQ(static_cast<std::string>(urlSafe.payload()["k"]), "~~~");
    EXPECT_EQ(urlSafe.signature(), "sig_-");
    const std::string claims = pyjwt("{'k': '\\u00ff\\u00fe?>?'}");
    EXPECT_EQ(static_cast<std::string>(Jwt::decode(claims).payload()["k"]), "\xc3\xbf\xc3\xbe?>?");
}
