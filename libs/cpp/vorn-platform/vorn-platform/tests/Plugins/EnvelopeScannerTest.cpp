// The scan that lets well-formed replies pass the bus as text: it must never accept a text the
// JSON reader would read differently.
#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Plugins/EnvelopeScanner.h>

#include <optional>
#include <string>

namespace {

using VornPlatform::Plugins::EnvelopeScanner;

TEST(EnvelopeScannerTest, AcceptsOnlyWellFormedEnvelopesWithAnIntegerResult)
{
    struct Case {
        std::string text;
        std::optional<int> result;
    };
    // 100 nested arrays must still be accepted while 600 must be declined, so the scanner's depth
    // limit lies between these two.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string tooDeep = std::string(600, '[') + std::string(600, ']');
    // A result is produced only for a top-level object whose last "result" key holds a plain
    // integer literal; a string, a fraction, an exponent, a leading zero, a nested or escaped key,
    // and a ten-digit value are all declined.
    const std::vector<Case> cases = {
        {R"({"result":0,"data":{"a":[1,-2.5e3,0.25,true,false,null,"x\"y\u00e9\/\\\n"],"b":{}}})", 0},
        {" \r\n{ \"data\" : [ ] , \"result\" : -7 }\t", -7},
        {R"({"result":1359,"errMsg":"Refused"})", 1359},
        {R"({"result":0,"data":)" + deep + "}", 0},
        // The reader takes the last of a repeated key.
        {R"({"result":"x","result":3})", 3},
        {R"({"result":3,"result":"x"})", std::nullopt},
        {R"({"result":"0"})", std::nullopt},
        {R"({"result":0.0})", std::nullopt},
        {R"({"result":1e2})", std::nullopt},
        {R"({"result":1234567890})", std::nullopt},
        {R"({"result":01})", std::nullopt},
        {R"({"data":{"result":0}})", std::nullopt},
        {R"({"res\u0075lt":0})", std::nullopt},
        {R"({"result":0,"data":"\ud83d\ude00"})", std::nullopt},
        {"{\"result\":0,\"data\":\"a\tb\"}", std::nullopt},
        {R"({"result":0,"data":"\x"})", std::nullopt},
        {R"({"result":0,"data":"open)", std::nullopt},
        {R"({"result":0,})", std::nullopt},
        {R"({"result":0,"data":tru})", std::nullopt},
        {R"({"result":0,"data":-})", std::nullopt},
        {R"({"result":0,"data":1.})", std::nullopt},
        {R"({"result":0,"data":[1,]})", std::nullopt},
        {R"({"result":0} trailing)", std::nullopt},
        {R"({"result":0}{})", std::nullopt},
        {R"({"result":0,"data":)" + tooDeep + "}", std::nullopt},
        // Numbers the reader refuses are left to it.
        {R"({"result":0,"x":1e999})", std::nullopt},
        {R"({"result":0,"x":-1e999})", std::nullopt},
        {R"({"result":0,"x":12345678901234567890})", std::nullopt},
        {R"({"result":0,"x":-9223372036854775809})", std::nullopt},
        {R"({"result":0,"x":9223372036854775807,"y":-9223372036854775808,"z":1.5e300})", 0},
        {"[0]", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // The deep cases run to over a thousand characters, so the trace keeps only the first 80.
        SCOPED_TRACE(c.text.substr(0, 80));
        const std::optional<int> result = EnvelopeScanner::result(c.text);
        EXPECT_EQ(result, c.result);
        // Every accepted text is parsed again by the JSON reader, which must read the same
        // integer. A disagreement here would let a reply pass as text that the reader understands
        // differently.
        if (result) {
            EXPECT_EQ(static_cast<int>(Vorn::Json::parse(c.text)["result"]), *result);
        }
    }
}

} // namespace
