#include <cmath>
#include <string>

#include <random>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include "common/json.h"
#include "common/text.h"

using namespace larkspan;

namespace {

struct RoundTrip {
    const char* name;
    std::string input;
    std::string compact;   // JSON.stringify(JSON.parse(input)) as node writes it
    std::string indented;  // JSON.stringify(JSON.parse(input), null, 2)
};

// Expected texts were produced once by node 20 from the inputs.
const RoundTrip round_trips[] = {
    {"numbers", "[1e21,1e-7,0.1,0.30000000000000004,5e-324,-0,1e400,-1e400,123456789012345680000,1.5e300,0.000001,2e-7,100,1E2,-0.0,0e10,9007199254740993,1.7976931348623157e308,2.2250738585072014e-308,1e20,123e-20,-1.5E+3,0.1e1,1.0]",
        "[1e+21,1e-7,0.1,0.30000000000000004,5e-324,0,null,null,123456789012345680000,1.5e+300,0.000001,2e-7,100,100,0,0,9007199254740992,1.7976931348623157e+308,2.2250738585072014e-308,100000000000000000000,1.23e-18,-1500,1,1]",
        "[\n  1e+21,\n  1e-7,\n  0.1,\n  0.30000000000000004,\n  5e-324,\n  0,\n  null,\n  null,\n  123456789012345680000,\n  1.5e+300,\n  0.000001,\n  2e-7,\n  100,\n  100,\n  0,\n  0,\n  9007199254740992,\n  1.7976931348623157e+308,\n  2.2250738585072014e-308,\n  100000000000000000000,\n  1.23e-18,\n  -1500,\n  1,\n  1\n]"},
    {"top-level numbers", "-12.5e-3",
        "-0.0125",
        "-0.0125"},
    {"top-level string", "\"str\"",
        "\"str\"",
        "\"str\""},
    {"top-level null", " null ",
        "null",
        "null"},
    {"index keys first", "{\"b\":1,\"a\":2,\"10\":3,\"2\":4,\"01\":5,\"-1\":6,\"4294967294\":7,\"4294967295\":8,\"1.5\":9,\"0\":10,\" 1\":11}",
        "{\"0\":10,\"2\":4,\"10\":3,\"4294967294\":7,\"b\":1,\"a\":2,\"01\":5,\"-1\":6,\"4294967295\":8,\"1.5\":9,\" 1\":11}",
        "{\n  \"0\": 10,\n  \"2\": 4,\n  \"10\": 3,\n  \"4294967294\": 7,\n  \"b\": 1,\n  \"a\": 2,\n  \"01\": 5,\n  \"-1\": 6,\n  \"4294967295\": 8,\n  \"1.5\": 9,\n  \" 1\": 11\n}"},
    {"duplicate keys", "{\"a\":1,\"b\":2,\"a\":3}",
        "{\"a\":3,\"b\":2}",
        "{\n  \"a\": 3,\n  \"b\": 2\n}"},
    {"duplicate index keys", "{\"x\":1,\"5\":2,\"x\":3,\"5\":4,\"3\":5}",
        "{\"3\":5,\"5\":4,\"x\":3}",
        "{\n  \"3\": 5,\n  \"5\": 4,\n  \"x\": 3\n}"},
    {"many keys with duplicates", "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k18\":18,\"k19\":19,\"k3\":\"again\",\"k18\":null,\"k0\":[]}",
        "{\"k0\":[],\"k1\":1,\"k2\":2,\"k3\":\"again\",\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k18\":null,\"k19\":19}",
        "{\n  \"k0\": [],\n  \"k1\": 1,\n  \"k2\": 2,\n  \"k3\": \"again\",\n  \"k4\": 4,\n  \"k5\": 5,\n  \"k6\": 6,\n  \"k7\": 7,\n  \"k8\": 8,\n  \"k9\": 9,\n  \"k10\": 10,\n  \"k11\": 11,\n  \"k12\": 12,\n  \"k13\": 13,\n  \"k14\": 14,\n  \"k15\": 15,\n  \"k16\": 16,\n  \"k17\": 17,\n  \"k18\": null,\n  \"k19\": 19\n}"},
    {"escapes", "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\\\/\\u007f\\u2028\\u2029\\u00e9\\ud83d\\ude00\"",
        "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f" "\u2028\u2029é😀\"",
        "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f" "\u2028\u2029é😀\""},
    {"raw non-ASCII", "[\"日本語\",\"é\",\"😀\",\"\x7f" "\"]",
        "[\"日本語\",\"é\",\"😀\",\"\x7f" "\"]",
        "[\n  \"日本語\",\n  \"é\",\n  \"😀\",\n  \"\x7f" "\"\n]"},
    {"lone surrogates", "[\"\\ud800\",\"\\udc00x\",\"\\ud83d\\ude00\",\"\\udbff\\udfff\",\"\\ude00\\ud83d\",\"a\\ud800\\ud800b\",\"\\uD800\\u0041\"]",
        "[\"\\ud800\",\"\\udc00x\",\"😀\",\"\U0010ffff\",\"\\ude00\\ud83d\",\"a\\ud800\\ud800b\",\"\\ud800A\"]",
        "[\n  \"\\ud800\",\n  \"\\udc00x\",\n  \"😀\",\n  \"\U0010ffff\",\n  \"\\ude00\\ud83d\",\n  \"a\\ud800\\ud800b\",\n  \"\\ud800A\"\n]"},
    {"escaped key equals plain key", "{\"\\u0061\":1,\"a\\\"b\":2,\"a\":3}",
        "{\"a\":3,\"a\\\"b\":2}",
        "{\n  \"a\": 3,\n  \"a\\\"b\": 2\n}"},
    {"__proto__ member", "{\"__proto__\":1,\"a\":{\"__proto__\":[]}}",
        "{\"__proto__\":1,\"a\":{\"__proto__\":[]}}",
        "{\n  \"__proto__\": 1,\n  \"a\": {\n    \"__proto__\": []\n  }\n}"},
    {"empty containers", "{\"a\":[],\"b\":{},\"c\":[[]],\"d\":[{}],\"e\":\"\"}",
        "{\"a\":[],\"b\":{},\"c\":[[]],\"d\":[{}],\"e\":\"\"}",
        "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    []\n  ],\n  \"d\": [\n    {}\n  ],\n  \"e\": \"\"\n}"},
    {"whitespace", " \t\n\r[ 1 ,\n 2 ]\r\n",
        "[1,2]",
        "[\n  1,\n  2\n]"},
    {"nested mix", "{\"a\":[1,{\"b\":[true,false,null]},\"x\"],\"0\":{\"1\":{\"2\":[]}}}",
        "{\"0\":{\"1\":{\"2\":[]}},\"a\":[1,{\"b\":[true,false,null]},\"x\"]}",
        "{\n  \"0\": {\n    \"1\": {\n      \"2\": []\n    }\n  },\n  \"a\": [\n    1,\n    {\n      \"b\": [\n        true,\n        false,\n        null\n      ]\n    },\n    \"x\"\n  ]\n}"},
};

TEST(Json, RoundTripsLikeJavaScript)
{
    for (auto const& c : round_trips) {
        SCOPED_TRACE(c.name);
        auto parsed = Json::parse(c.input);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->stringify(), c.compact);
        EXPECT_EQ(parsed->stringify("  "), c.indented);
        // What was written reads back to the same text.
        auto again = Json::parse(c.compact);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->stringify(), c.compact);
    }
}

TEST(Json, IndentationGaps)
{
    auto value = Json::parse(R"({"a":[1,{"b":2}],"c":{}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->stringify("\t"), "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": 2\n\t\t}\n\t],\n\t\"c\": {}\n}");
    // A gap longer than ten characters is cut to ten, as JSON.stringify(v, null, 12) does.
    EXPECT_EQ(value->stringify("            "), "{\n          \"a\": [\n                    1,\n                    {\n                              \"b\": 2\n                    }\n          ],\n          \"c\": {}\n}");
}

TEST(Json, RefusesWhatJavaScriptRefuses)
{
    // node's JSON.parse throws on every one of these.
    const std::string inputs[] = {
        "",
        " ",
        "{",
        "[",
        "[1,]",
        "{\"a\":1,}",
        "01",
        "1.",
        "-",
        "+1",
        ".5",
        "1e",
        "1e+",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"a\nb\"",
        "[1] x",
        "{'a':1}",
        "NaN",
        "Infinity",
        "tru",
        "nul",
        "{\"a\" 1}",
        "{\"a\":}",
        "{1:2}",
        "[1 2]",
        "\"abc",
        "\"\\",
        "-01",
        "1.e5",
        "\u00a0 1",
    };
    for (auto const& input : inputs) {
        SCOPED_TRACE(input.substr(0, 40));
        auto parsed = Json::parse(input);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().message.empty());
    }
}

TEST(Json, ParseErrorsSayWhere)
{
    struct {
        const char* input;
        const char* message;
    } table[] = {
        {"", "Unexpected end of JSON input"},
        {"[1,]", "Unexpected token ']' in JSON at position 3 (line 1 column 4)"},
        {"{\n  \"a\": 1,\n  \"b\" 2}", "Expected ':' after property name in JSON at position 18 (line 3 column 7)"},
        {"[\"\xC3\xA9\xF0\x9F\x98\x80\" x]", "Expected ',' or ']' after array element in JSON at position 7 (line 1 column 8)"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.input);
        auto parsed = Json::parse(row.input);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, row.message);
    }
}

TEST(Json, DeepNesting)
{
    std::string arrays = std::string(5000, '[') + std::string(5000, ']');
    auto parsed = Json::parse(arrays);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->stringify(), arrays);

    std::string objects;
    for (int i = 0; i < 2000; ++i)
        objects += "{\"k\":[";
    objects += "null";
    for (int i = 0; i < 2000; ++i)
        objects += "]}";
    parsed = Json::parse(objects);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->stringify(), objects);

    auto too_deep = Json::parse(std::string(5001, '[') + std::string(5001, ']'));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "Maximum nesting depth exceeded in JSON at position 5000 (line 1 column 5001)");
}

TEST(Json, NumbersBuiltInCode)
{
    EXPECT_EQ(Json(-0.0).stringify(), "0");
    EXPECT_EQ(Json(NAN).stringify(), "null");
    EXPECT_EQ(Json(-INFINITY).stringify(), "null");
    EXPECT_EQ(Json(0.1 + 0.2).stringify(), "0.30000000000000004");
    EXPECT_EQ(json::number_to_string(NAN), "NaN");
    EXPECT_EQ(json::number_to_string(-INFINITY), "-Infinity");
    // A parsed 1e400 stays infinite so that checks can refuse it.
    auto big = Json::parse("[1e400,-1e400,1e-400]");
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf(big->as_array()[0].as_number()));
    EXPECT_LT(big->as_array()[1].as_number(), 0);
    EXPECT_EQ(big->as_array()[2].as_number(), 0);
}

TEST(Text, Utf16Length)
{
    EXPECT_EQ(text::utf16_length("ᴍ↓"), 2u);
    EXPECT_EQ(text::utf16_length("😀a"), 3u);
    EXPECT_EQ(text::utf16_length("\xED\xA0\x80"), 1u);  // a lone surrogate
    EXPECT_EQ(text::utf16_length(""), 0u);
}

TEST(Text, DecodesLikeTextDecoder)
{
    // Expected texts from node's TextDecoder, which replaces the maximal valid prefix once.
    struct {
        const char* bytes;
        const char* text;
    } table[] = {
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xC0\x80", "\uFFFD\uFFFD"},
        {"a\xF4\x90\x80\x80", "a\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE2\x82" "A", "\uFFFD" "A"},
        {"\xFF" "a", "\uFFFD" "a"},
        {"ok é", "ok é"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(text::decode_utf8_lossy(row.bytes), row.text);
    }
}


TEST(Text, ValidatesUtf8LikeIcu)
{
    // Each case at several offsets, so sequences start, end and straddle the 16-byte blocks.
    const char* table[] = {"é", "中文", "👋", "\xC3", "\xE4\xB8", "\xF0\x9F\x91", "\xED\xA0\x80", "\xED\x9F\xBF",
        "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF",
        "\xF5\x80\x80\x80", "\xFF", "\x80", "\xC3\xA9\xA9", "\xE4\xB8" "a", "\xEF\xBF\xBD"};
    auto icu_valid = [](const std::string& bytes) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
        return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
    };
    for (const char* piece : table) {
        for (size_t before : {0, 1, 13, 14, 15, 16, 31}) {
            for (size_t after : {0, 1, 17}) {
                std::string bytes = std::string(before, 'a') + piece + std::string(after, 'b');
                SCOPED_TRACE(testing::Message() << piece << " at " << before << " + " << after);
                EXPECT_EQ(text::is_valid_utf8(bytes), icu_valid(bytes));
            }
        }
    }
    // Random mixes of valid characters with a byte flipped now and then, checked against ICU.
    std::mt19937 rng(7);
    const char* pieces[] = {"a", "bc ", "é", "中", "👋", "\xF4\x8F\xBF\xBF", "\n"};
    int invalid = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        for (int k = rng() % 60; k > 0; --k)
            bytes += pieces[rng() % std::size(pieces)];
        if (!bytes.empty() && rng() % 2) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        bool expected = icu_valid(bytes);
        invalid += !expected;
        ASSERT_EQ(text::is_valid_utf8(bytes), expected) << testing::PrintToString(bytes);
    }
    EXPECT_GT(invalid, 300); // the flips really made invalid inputs
}

}
