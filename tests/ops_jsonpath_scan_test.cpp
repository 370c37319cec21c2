// "jsonpath" answers most texts by scanning them and the rest by reading the whole document. These tests hold
// the two routes side by side: wherever the scan answers, it must answer exactly as the document route does.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/data/formats.h"
#include "ops/data/jsonpath_scan.h"
#include "ops/operation.h"

using larkspan::Json;
using larkspan::JsonObject;
using larkspan::Result;
namespace ops = larkspan::ops;
namespace json_path = larkspan::ops::json_path;

namespace {

// Equality that also sees member order, the sign of zero and the exact number.
bool same(const Json& a, const Json& b)
{
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::Type::Number: {
        double x = a.as_number(), y = b.as_number();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::Type::Array:
        if (a.as_array().size() != b.as_array().size()) return false;
        for (size_t i = 0; i < a.as_array().size(); ++i)
            if (!same(a.as_array()[i], b.as_array()[i])) return false;
        return true;
    case Json::Type::Object: {
        if (a.as_object().size() != b.as_object().size()) return false;
        auto other = b.as_object().begin();
        for (auto const& [key, value] : a.as_object()) {
            if (key != other->first || !same(value, other->second)) return false;
            ++other;
        }
        return true;
    }
    default: return a == b;
    }
}

std::string describe(const Result<Json>& result) { return result ? result->stringify() : "fails: " + result.error().message; }

// Runs both routes; true when the scan answered. Any answer of the scan must be the document route's.
bool scan_agrees(const std::string& text, const std::string& path)
{
    auto scanned = json_path::answer(text, path, json_path::Route::Scan);
    auto walked = *json_path::answer(text, path, json_path::Route::Document);
    if (!scanned) return false;
    EXPECT_EQ(scanned->has_value(), walked.has_value()) << describe(*scanned) << " / " << describe(walked);
    if (scanned->has_value() && walked.has_value()) {
        EXPECT_TRUE(same(**scanned, *walked)) << (*scanned)->stringify() << " / " << walked->stringify();
    } else if (!scanned->has_value() && !walked.has_value()) {
        EXPECT_EQ(scanned->error().message, walked.error().message);
    }
    return true;
}

Result<Json> operation(const std::string& text, const std::string& path)
{
    return ops::call("jsonpath", Json(JsonObject { { "text", Json(text) }, { "path", Json(path) } }));
}

std::string nested_objects(int levels, const std::string& innermost)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += R"({"name":)" + std::to_string(i) + R"(,"a":)";
    text += innermost;
    for (int i = 0; i < levels; ++i)
        text += "}";
    return text;
}

// Paths of every shape the scan takes: names, quoted names, indexes, wildcards, slices, one descent at any step.
const char* const scanned_paths[] = {
    "$..name", "$..*", "$..[0]", "$..[1]", "$..a", "$.a", "$.*", "$[*]", "$[0]", "$[1]", "$[-1]", "$['name']", "$[\"a\"]",
    "$..['name']", "$.a..name", "$..name.name", "$..a.name", "$..a[0]", "$.*..name", "$[*].name", "$[0:2]",
    "$[1:]", "$[::2]", "$[0:9:3]", "$[:1]", "$[0]..*", "$.a.a.a", "$..k", "$..x", "$[01]", "$['0']",
    "$.0", "$..名前", "$.a[*]", "$..*.name", "$[2:1]",
};

// Valid strict JSON in many shapes against every scanned path: wherever the scan answers, it agrees.
TEST(JsonPathScan, AgreesWithTheDocumentRoute)
{
    const std::string documents[] = {
        R"({"name":"top","a":[{"name":"x","b":{"name":{"name":"deep"}}},[1,{"name":null}],7],)"
        R"("c":{"b":[{"b":2},{"name":[3,{"name":4}]}]},"d":[[[]]]})",
        R"({"a":{"name":1},"name":2})",
        R"([[1,[2]],{"k":3},[],{},"s",true,false,null])",
        " \t\r\n[ { \"a\" : [ 1 , 2 ] , \"name\" : \"n\" } , [ [ 3 ] ] ]\n",
        R"({"na\u006de":"x\ud800y\ud83d\ude00z\/\n","a\"b":1,"c":{"name":"\"escaped key\""}})",
        R"({"name":[-0,0,1e400,-1e400,1.5e-7,12345678901234567890,0.1,1E2,5e-324,2.5e+3]})",
        R"({"0":"zero","1":{"0":"inner"},"01":"padded","名前":"unicode","":"empty key"})",
        R"([{"k":{"x":1}},{"k":[{"k":2}]},{"x":{"k":3,"x":{"k":[4]}}}])",
        R"({"x":{"k":1,"k":2},"name":3})",
        R"({"name":{"x":1,"x":2}})",
        "5",
        R"("text")",
        "[]",
        "{}",
        std::string(998, '[') + R"({"name":"bottom","a":[1]})" + std::string(998, ']'), // 1,000 levels
    };
    int combinations = 0, scanned = 0;
    for (auto const& document : documents) {
        for (const char* path : scanned_paths) {
            SCOPED_TRACE(document.substr(0, 80) + " " + path);
            ++combinations;
            scanned += scan_agrees(document, path) ? 1 : 0;
        }
    }
    // Most combinations have neither a match inside a match nor a repeated key next to one.
    EXPECT_GT(scanned, combinations * 3 / 4);
}

// Fixed expectations, and which of them the scan answers, so that both routes cannot drift together.
TEST(JsonPathScan, WhatTheScanAnswers)
{
    struct Case {
        const char* name;
        std::string document;
        const char* path;
        const char* json;
        bool scanned;
    };
    const Case cases[] = {
        // A value's own match comes before the matches inside its earlier members.
        { "own match first", R"({"a":{"name":1},"name":2})", "$..name", "[2,1]", true },
        { "own match first, two levels down", R"({"b":{"x":{"y":1}},"x":{"y":2}})", "$..x.y", "[2,1]", true },
        { "members in their order", R"({"z":1,"0":2})", "$.*", "[1,2]", true },
        { "slice with a step", "[0,1,2,3,4,5]", "$[1:6:2]", "[1,3,5]", true },
        { "slice past the end", "[0,1,2]", "$[1:99]", "[1,2]", true },
        { "slice with step 0", "[0,1,2]", "$[::0]", "[]", true },
        { "negative index", R"([0,{"-1":"key"}])", "$..[-1]", R"(["key"])", true },
        { "quoted name with a dot", R"({"a.b":{"c":1}})", "$['a.b'].c", "[1]", true },
        { "name selects an array element", R"([["x","y"]])", "$[0]['1']", R"(["y"])", true },
        { "index selects a member", R"({"1":"one"})", "$[1]", R"(["one"])", true },
        { "escaped key", R"({"n\u0061me":"a\tb"})", "$.name", R"(["a\tb"])", true },
        { "lone surrogate kept", R"({"name":"\udc00"})", "$..name", R"(["\udc00"])", true },
        { "numbers as the reader reads them", "[-0,1e400,0.1,1E2]", "$[*]", "[0,null,0.1,100]", true },
        { "repeated key inside a matched value", R"({"name":{"x":1,"x":2}})", "$.name", R"([{"x":2}])", true },
        { "repeated key away from the matches", R"({"x":{"k":1,"k":2},"name":3})", "$..name", "[3]", true },
        { "1,000 levels", std::string(999, '[') + R"({"name":"bottom"})" + std::string(999, ']'), "$..name", R"(["bottom"])", true },
        { "no match anywhere", R"({"a":[{"b":1}]})", "$..zz", "[]", true },
        // A match inside another is copied out of the outer one by the walk.
        { "descent lists own children first", R"([[1,[2]],{"k":3}])", "$..*", R"([[1,[2]],{"k":3},1,[2],2,3])", false },
        { "nested by name", R"({"a":{"a":{"a":1}}})", "$..a.a", R"([{"a":1},1])", false },
        { "nested by index", R"([[[0,1],[2]],[3]])", "$..[0]", "[[[0,1],[2]],[0,1],0,2,3]", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_agrees(c.document, c.path), c.scanned);
        auto result = operation(c.document, c.path);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->stringify(), c.json);
    }
}

// Where a repeated key decides which value a match has, or where it sits, the document route answers.
TEST(JsonPathScan, RepeatedKeysAroundMatchesAreLeftToTheDocument)
{
    struct Case {
        const char* document;
        const char* path;
        const char* json;
    };
    const Case cases[] = {
        { R"({"name":1,"name":2})", "$.name", "[2]" },
        { R"({"a":{"name":1},"b":{"name":2},"a":{"name":3}})", "$..name", "[3,2]" },
        { R"({"a":{"name":1},"b":2,"a":5})", "$..name", "[]" },
        { R"({"a":[{"x":1,"y":{"k":0}},{"k":2,"k":3}]})", "$..k", "[0,3]" },
        { R"({"n\u0061me":1,"name":2})", "$.*", "[2]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.document) + " " + c.path);
        EXPECT_FALSE(json_path::answer(c.document, c.path, json_path::Route::Scan));
        auto result = operation(c.document, c.path);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->stringify(), c.json);
    }
}

// Texts the strict reader refuses, and nesting past the JSON5 reader's limit, keep the JSON5 reader's
// values and messages: the scan declines them all.
TEST(JsonPathScan, TextsOutsideStrictJsonKeepTheirMessages)
{
    struct Case {
        const char* name;
        std::string document;
        const char* json; // nullptr: fails with `message`
        const char* message;
    };
    const Case cases[] = {
        { "trailing comma", R"([{"name":1},])", "[1]", nullptr },
        { "unquoted key", "{name: 1}", "[1]", nullptr },
        { "comment", "// c\n{\"name\":1}", "[1]", nullptr },
        { "byte order mark", "\xEF\xBB\xBF{\"name\":1}", "[1]", nullptr },
        { "hexadecimal escape", R"({"name":"\x41"})", R"(["A"])", nullptr },
        { "leading decimal point", R"({"name":.5})", "[0.5]", nullptr },
        { "leading zero", R"({"name":01})", nullptr, "JSON5: invalid character '1' at 1:10" },
        { "missing comma", R"({"name":1 "a":2})", nullptr, "JSON5: invalid character '\"' at 1:11" },
        { "raw line break in a string", "{\"name\":\"a\nb\"}", nullptr, "JSON5: invalid character '\n' at 1:11" },
        { "short unicode escape", R"({"name":"\u12"})", nullptr, "JSON5: invalid character '\"' at 1:14" },
        { "exponent without digits", R"({"name":1e})", nullptr, "JSON5: invalid character '}' at 1:11" },
        { "minus alone", R"({"name":-})", nullptr, "JSON5: invalid character '}' at 1:10" },
        { "text after the value", R"({"name":1} x)", nullptr, "JSON5: invalid character 'x' at 1:12" },
        { "unclosed", R"({"name":[1)", nullptr, "JSON5: invalid end of input at 1:11" },
        { "empty", "", nullptr, "JSON5: invalid end of input at 1:1" },
        { "truncated literal", R"({"name":tru})", nullptr, "JSON5: invalid character '}' at 1:12" },
        { "1,001 levels", nested_objects(1000, R"({"name":"bottom"})"), nullptr, "JSON5: nesting too deep at 1:15891" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(json_path::answer(c.document, "$..name", json_path::Route::Scan));
        auto result = operation(c.document, "$..name");
        if (c.json) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->stringify(), c.json);
        } else {
            ASSERT_FALSE(result) << result->stringify();
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

// Paths the scan does not take are answered by the document route alone.
TEST(JsonPathScan, OtherPathsAreLeftToTheDocument)
{
    const std::string document = R"({"a":[{"name":1},{"name":2}],"name":3})";
    for (const char* path : { "$", "$..a..name", "$['a','name']", "$.a[-1:]", "$..[0,1]", "$.a[:-1]" }) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(json_path::answer(document, path, json_path::Route::Scan));
        EXPECT_TRUE(operation(document, path));
    }
}

// Mutated texts: whatever the scan accepts, the strict reader must accept with the same values.
TEST(JsonPathScan, MutatedTextsAgree)
{
    const std::string seeds[] = {
        R"({"name":"a","b":[1,-2.5e+3,{"name":[true,false,null]}],"c":{"na\u006de":"\ud83d\ude00"}})",
        R"([{"k":0},[[],{}],"x\"y",{"name":{"name":0.5}}])",
    };
    const std::string alphabet = "{}[]:,\"\\ \n0123456789-+.eEtrufalsn";
    const char* const paths[] = { "$..name", "$..*", "$.b[*]", "$..[0]", "$[0].k", "$..name.name" };
    std::mt19937 rng(0x5CA9);
    int scanned = 0, declined = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string text = seeds[static_cast<size_t>(i) % std::size(seeds)];
        for (int edit = 1 + static_cast<int>(rng() % 3); edit > 0; --edit) {
            size_t at = rng() % (text.size() + 1);
            char c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
            switch (rng() % 4) {
            case 0: if (at < text.size()) text[at] = c; break;
            case 1: text.insert(at, 1, c); break;
            case 2: if (at < text.size()) text.erase(at, 1 + rng() % 3); break;
            default: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12)); break;
            }
        }
        const char* path = paths[rng() % std::size(paths)];
        SCOPED_TRACE(text + " " + path);
        (scan_agrees(text, path) ? scanned : declined) += 1;
        if (::testing::Test::HasFailure()) return;
    }
    // Both kinds of text must have come up for the comparison to mean anything.
    EXPECT_GT(scanned, 100);
    EXPECT_GT(declined, 100);
}

}