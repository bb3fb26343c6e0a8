/*
 * Checks hidePrivateStringInJson against a table of input and expected-output pairs, then against
 * huge values and very many secrets, then passes its output for the well-formed inputs to a Python
 * JSON parser. The cases() table drives both the masking test and the validity test, so a row
 * added there is checked in both. In the validity test a row counts only when its input starts
 * with a brace or bracket and its expected output ends with one.
 */
#include <Vorn/Log/HidePrivateStringInJson.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Vorn::Log::hidePrivateStringInJson;

namespace {

// One table row. name labels a failure through SCOPED_TRACE, in is the text passed to the
// function, and out is the exact text it must return.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// Built once, on first call, as a function-local static and shared by both tests that loop over
// it. The rows fix the rules. Key words match in any case, and also as the end of a longer key
// such as userPassword, but only when the key's closing quote follows. Any masked value except
// null, whether string, number, boolean, object or array, becomes the string "****". Blanks around
// the colon are dropped.
const std::vector<Case>& cases()
{
    // Rows with \" inside a string hold JSON as text. The masked value keeps the same level of
    // escaping, so the embedded {\"pwd\" : \"abc\"} becomes {\"pwd\":\"****\"} and the outer
    // string stays valid.
    static const std::vector<Case> table = {
        {"key in any case, blanks around the colon", R"({"user":"bob","Password" :  "my secret","x":1})",
         R"({"user":"bob","Password":"****","x":1})"},
        {"suffix of a longer key", R"({"userPassword":"x","spin":"1"})", R"({"userPassword":"****","spin":"****"})"},
        {"pinCard", R"({"pinCard":"1234 5678"})", R"({"pinCard":"****"})"},
        {"number after pin", R"({"pin":1234,"pwd":-12.5e3})", R"({"pin":"****","pwd":"****"})"},
        {"subscriber tokens", R"({"topic":"t","authenticationToken":"s3cret","data":{"authToken":"x"}})",
         R"({"topic":"t","authenticationToken":"****","data":{"authToken":"****"}})"},
        {"every key word", R"([{"PWD":"a"},{"refreshToken":"t","communityRead":"public","COMMUNITYWRITE":"private"}])",
         R"([{"PWD":"****"},{"refreshToken":"****","communityRead":"****","COMMUNITYWRITE":"****"}])"},
        {"credentials of HTTP headers",
         R"({"headers":{"Authorization":"Basic dTpw","Proxy-Authorization":"x","Cookie":"s=1","Set-Cookie":"t","clientSecret":"c","accessToken":"a","Host":"h"}})",
         R"({"headers":{"Authorization":"****","Proxy-Authorization":"****","Cookie":"****","Set-Cookie":"****","clientSecret":"****","accessToken":"****","Host":"h"}})"},
        {"value ends at its real closing quote", R"({"pwd":"a\"bc","n":2})", R"({"pwd":"****","n":2})"},
        {"escaped backslash before the closing quote", R"({"pwd":"a\\","x":"y"})", R"({"pwd":"****","x":"y"})"},
        {"unicode escape inside the value", R"({"pwd":"\u0022x"})", R"({"pwd":"****"})"},
        {"embedded JSON keeps its escaped quotes", R"({"data":"{\"pwd\" : \"abc\",\"n\":1}"})",
         R"({"data":"{\"pwd\":\"****\",\"n\":1}"})"},
        {"embedded value holding an escaped quote", R"({"d":"{\"pwd\":\"a\\\"b\",\"n\":1}"})",
         R"({"d":"{\"pwd\":\"****\",\"n\":1}"})"},
        {"embedded number", R"({"d":"{\"pin\":42}"})", R"({"d":"{\"pin\":\"****\"}"})"},
        {"objects, arrays and booleans are masked whole; null stays",
         R"({"password":{"pin":"1","x":["}"]},"pin":true,"apiKey":false,"cookie":["a=1",{"b":2}],"pwd":null,"n":1})",
         R"({"password":"****","pin":"****","apiKey":"****","cookie":"****","pwd":null,"n":1})"},
        {"keys of the services' credentials",
         R"({"accessToken":"a","token":"b","authToken":"c","authenticationToken":"d","clientSecret":"e",)"
         R"("apiKey":"f","pkcs12Password":"g","Authorization":"Bearer h","cookie":"i","tokenType":"j"})",
         R"({"accessToken":"****","token":"****","authToken":"****","authenticationToken":"****","clientSecret":"****",)"
         R"("apiKey":"****","pkcs12Password":"****","Authorization":"****","cookie":"****","tokenType":"j"})"},
        {"embedded object", R"({"d":"{\"token\":{\"v\":\"x}\"},\"n\":1}"})", R"({"d":"{\"token\":\"****\",\"n\":1}"})"},
        {"nested keys inside other objects are found", R"({"a":{"pwd2":[1],"b":{"pin":"1"}}})",
         R"({"a":{"pwd2":[1],"b":{"pin":"****"}}})"},
        {"key word not followed by a quote", R"({"pins":"x","pinned":"y"})", R"({"pins":"x","pinned":"y"})"},
        {"no private key", R"({"comment":"no secrets","n":[1,2]})", R"({"comment":"no secrets","n":[1,2]})"},
        {"text that is not JSON", R"(login password": "abc" and more)", R"(login password":"****" and more)"},
        {"unterminated value is masked to the end", R"({"pwd":"abc)", R"({"pwd":"****")"},
        {"empty value", R"({"pwd":""})", R"({"pwd":"****"})"},
        {"empty text", "", ""},
    };
    return table;
}

} // namespace

// EXPECT_EQ does not stop the loop, so every row is checked, and SCOPED_TRACE puts the row name on
// each mismatch.
TEST(HidePrivateStringInJsonTest, MasksPrivateValues)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hidePrivateStringInJson(c.in), c.out);
    }
}

// Inputs far larger than the table's. Besides the masked cases, the plain note case checks that a
// 10 MiB value under a non-private key comes back byte for byte.
TEST(HidePrivateStringInJsonTest, LongValuesKeepTheStackBounded)
{
    const std::string big(10 * 1024 * 1024, 'a');
    EXPECT_EQ(hidePrivateStringInJson(R"({"password":")" + big + R"(","n":1})"), R"({"password":"****","n":1})");
    // The unterminated 10 MiB value is masked to the end of the text, as in the short table row,
    // and the brace that never came is not added.
    EXPECT_EQ(hidePrivateStringInJson(R"({"password":")" + big), R"({"password":"****")");
    const std::string plain = R"({"note":")" + big + R"("})";
    EXPECT_EQ(hidePrivateStringInJson(plain), plain);

    // Many secrets in one document.
    std::string many = "[";
    std::string expected = "[";
    // Record i is {"pwd":"s<i>"}, so 100000 values are masked, and the trailing "0]" closes the
    // array after the last comma.
    for (int i = 0; i < 100000; ++i) {
        many += R"({"pwd":"s)" + std::to_string(i) + R"("},)";
        expected += R"({"pwd":"****"},)";
    }
    EXPECT_EQ(hidePrivateStringInJson(many + "0]"), expected + "0]");
}

TEST(HidePrivateStringInJsonTest, ValidJsonStaysValid)
{
    std::string input;
    for (const Case& c : cases()) {
        // This and the next check drop the non-JSON text, the unterminated value and the empty
        // text. Each remaining output goes on its own line for the line-by-line parser.
        if (c.in.empty() || (c.in[0] != '{' && c.in[0] != '['))
            continue;
        if (c.out.back() != '}' && c.out.back() != ']')
            continue;
        input += hidePrivateStringInJson(c.in) + "\n";
    }
    // An extra case: a masked value holding an escaped backslash followed by an escaped quote, and
    // embedded JSON whose private value ends in an escaped backslash.
    input += hidePrivateStringInJson(R"({"a":{"b":[{"Password":"x\\\"y","pin":0}],"c":"{\"pwd\":\"q\\\\\"}"}})") + "\n";
    // json.loads raises on any line that is not valid JSON. That ends the script with a nonzero
    // exit code and a traceback on stderr, which the assertions print.
    const auto result = Vorn::Test::runChild({"/usr/bin/python3", "-c",
                                              "import sys, json\n"
                                              "for line in sys.stdin:\n"
                                              "    json.loads(line)\n"
                                              "    print('ok')\n"},
                                             {}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
}
