/*
 * Drives the "json.code" operation, which turns JSON text into type declarations for TypeScript or
 * Go, or into literals for JavaScript or Python, under a root name. json_code builds the argument
 * object and run compares either the produced code or the failure message, as Case::fails says.
 * The tables pin key order, union merging, optional keys, Go field names and their collisions, the
 * nesting and inference limits, and which root names are refused.
 */
#include <gtest/gtest.h>

#include <optional>

#include "ops/operation.h"

using namespace larkspan;

namespace {

// The root argument is added only when given, so the default case sends no "root" member at all,
// which is a different request from sending null.
Result<Json> json_code(const std::string& text, const char* language, std::optional<Json> root = std::nullopt)
{
    JsonObject args {{"text", text}, {"language", language}};
    if (root) args.set("root", *root);
    return ops::call("json.code", Json(std::move(args)));
}

// nested_arrays(3) gives "[[[]]]": the innermost array is empty, so the depth equals levels.
std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An object with `count` distinct keys, each holding 0.
std::string wide_object(size_t count)
{
    std::string text = "{";
    // For count 2 this builds {"k0":0,"k1":0}; the comma is left out only before the first key.
    for (size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
}

struct Case {
    const char* name;
    std::string text;
    const char* language;
    std::string expected; // the code, or the failure message when `fails`
    // Defaults to false, so a success case can leave it out.
    bool fails = false;
};

void run(const Case& c, std::optional<Json> root = std::nullopt)
{
    SCOPED_TRACE(c.name);
    auto result = json_code(c.text, c.language, std::move(root));
    if (c.fails) {
        // The streamed message is built only when the assertion fails, which is exactly when
        // result holds a value to print.
        ASSERT_FALSE(result) << result->as_string();
        EXPECT_EQ(result.error().message, c.expected);
    } else {
        // Likewise, error() is read only when result holds an error.
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->as_string(), c.expected);
    }
}

}

TEST(JsonCode, InfersTypeScriptDeclarations)
{
    // Union members follow first appearance (number, then null, then string), and a key missing
    // from some objects becomes optional; integer-like keys such as "1" and "2" are listed first
    // in ascending order, and the other keys keep their order in the text.
    const Case cases[] = {
        {"empty array", "[]", "TypeScript", "export type Root = Array<unknown>;"},
        {"scalar", "3", "TypeScript", "export type Root = number;"},
        {"empty object", "{}", "TypeScript", "export type Root = Record<string, never>;"},
        {"union in order of first appearance, optional keys", R"([{"a":1,"b":"x"},{"a":null},{"a":"s","c":true}])", "TypeScript",
            "export type Root = Array<{\n    \"a\": number | null | string;\n    \"b\"?: string;\n    \"c\"?: boolean;\n  }>;"},
        {"arrays of several arrays and objects merge", R"({"m":[[1],["x"],[]],"o":[{"k":{}},{"k":{"z":[]}}, 2]})", "TypeScript",
            "export type Root = {\n  \"m\": Array<Array<number | string>>;\n  \"o\": Array<{\n      \"k\": {\n        \"z\"?: Array<unknown>;\n"
            "      };\n    } | number>;\n};"},
        {"keys as JSON strings, array indices first", R"({"b":1,"2":true,"a \"q\"":null,"1":"s"})", "TypeScript",
            "export type Root = {\n  \"1\": string;\n  \"2\": boolean;\n  \"b\": number;\n  \"a \\\"q\\\"\": null;\n};"},
    };
    for (auto const& c : cases) run(c);
}

TEST(JsonCode, InfersGoDeclarations)
{
    // Keys become capitalised Go names with the JSON key kept in the tag: "first name" becomes
    // FirstName, "2fa" becomes Field2fa, "" becomes Field, numbers become float64 and mixed or
    // empty arrays []any. When two keys map to one name, the message names the later key: "a-b"
    // and "a_b", or "" and "-", whose Field already exists. Names only have to be distinct within
    // one struct.
    const Case cases[] = {
        {"fields, nested struct, mixed kinds and renamed keys", R"({"id":1,"tags":["a"],"owner":{"first name":"x"},"misc":[1,"a"],"2fa":true,"":null,"n":[]})",
            "Go",
            "type Root struct{\n"
            "  Id float64 \"json:\\\"id\\\"\"\n"
            "  Tags []string \"json:\\\"tags\\\"\"\n"
            "  Owner struct{\n"
            "    FirstName string \"json:\\\"first name\\\"\"\n"
            "  } \"json:\\\"owner\\\"\"\n"
            "  Misc []any \"json:\\\"misc\\\"\"\n"
            "  Field2fa bool \"json:\\\"2fa\\\"\"\n"
            "  Field any \"json:\\\"\\\"\"\n"
            "  N []any \"json:\\\"n\\\"\"\n"
            "}\n"},
        {"empty object", "{}", "Go", "type Root map[string]any\n"},
        {"null or a value is any", "[1,null]", "Go", "type Root []any\n"},
        {"a byte order mark in a key is escaped in the tag", "{\"\xEF\xBB\xBFk\":1}", "Go",
            "type Root struct{\n  K float64 \"json:\\\"\\ufeffk\\\"\"\n}\n"},
        {"colliding field names", R"({"a-b":1,"a_b":2})", "Go", "JSON keys collide in Go: a_b", true},
        {"collision with the Field prefix", R"({"":1,"-":2})", "Go", "JSON keys collide in Go: -", true},
        {"same key in nested structs is fine", R"({"a":{"a":1}})", "Go",
            "type Root struct{\n  A struct{\n    A float64 \"json:\\\"a\\\"\"\n  } \"json:\\\"a\\\"\"\n}\n"},
    };
    for (auto const& c : cases) run(c);
}

TEST(JsonCode, WritesJavaScriptAndPythonLiterals)
{
    // JavaScript output is indented JSON and Python output is one line with ", " and ": "
    // separators; 1.5e21 is written 1.5e+21, 1e400 becomes None, and lists may nest 101 levels but
    // not 102.
    const Case cases[] = {
        {"JavaScript: indented JSON with index keys first", R"({"b":1,"1":[true,null]})", "JavaScript",
            "export const Root = {\n  \"1\": [\n    true,\n    null\n  ],\n  \"b\": 1\n};"},
        {"Python: None, True, False, JSON strings and numbers", R"({"a":[1.5e21,true,false,null,"x\n\"é"],"b":{},"2":[]})", "Python",
            "Root = {\"2\": [], \"a\": [1.5e+21, True, False, None, \"x\\n\\\"é\"], \"b\": {}}"},
        {"Python: a number beyond double range is written as JSON writes it, None", "[1e400]", "Python", "Root = [None]"},
        {"Python: 101 levels of lists", nested_arrays(101), "Python", "Root = " + nested_arrays(101)},
        {"Python: 102 levels", nested_arrays(102), "Python", "Data is too complex", true},
    };
    for (auto const& c : cases) run(c);
}

TEST(JsonCode, RefusesBadArgumentsAndOversizedTypes)
{
    // The language name must match exactly. Declarations allow 80 levels and refuse 81. The
    // inference limit counts each value once: 49,999 members plus their object make 50,000, which
    // passes, and one more key fails.
    const Case cases[] = {
        {"unknown language", "{}", "Rust", "Unsupported code language", true},
        {"language is case-sensitive", "{}", "typescript", "Unsupported code language", true},
        {"depth 80 is the deepest", nested_arrays(80), "TypeScript",
            "export type Root = " + [] {
                // Wraps "unknown" in Array<> 80 times, once per level of nesting_arrays(80), whose
                // innermost array is empty.
                std::string t = "unknown";
                for (int i = 0; i < 80; ++i) t = "Array<" + t + ">";
                return t;
            }() + ";"},
        {"depth 81", nested_arrays(81), "Go", "JSON type is too complex", true},
        {"50,000 inferences", wide_object(49'999), "TypeScript", "", false},
        {"50,001 inferences", wide_object(50'000), "TypeScript", "JSON type is too complex", true},
    };
    for (auto const& c : cases) {
        // An empty expectation on a success case checks only that the call succeeds, since the
        // generated code is too long to spell out.
        if (c.expected.empty() && !c.fails) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(json_code(c.text, c.language));
            continue;
        }
        run(c);
    }

    // Truncated JSON must fail, but only a non-empty message is required, not a fixed text.
    auto broken = json_code("{\"a\":", "TypeScript");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().message.empty());
}

TEST(JsonCode, ChecksTheRootName)
{
    struct RootCase {
        const char* name;
        std::optional<Json> root;
        std::string expected;
    };
    // null counts as no root. Refused names include words reserved in any target language
    // (interface, float64, None), a leading digit or underscore, a hyphen, the empty string, a
    // number and a non-ASCII letter.
    const RootCase cases[] = {
        {"default", std::nullopt, "export type Root = number;"},
        {"null takes the default", Json(nullptr), "export type Root = number;"},
        {"letters, digits and underscores", Json("My_Type2"), "export type My_Type2 = number;"},
        {"reserved word", Json("interface"), "Invalid root type name"},
        {"Go built-in", Json("float64"), "Invalid root type name"},
        {"Python constant", Json("None"), "Invalid root type name"},
        {"starts with a digit", Json("2Root"), "Invalid root type name"},
        {"starts with an underscore", Json("_Root"), "Invalid root type name"},
        {"hyphen", Json("my-type"), "Invalid root type name"},
        {"empty", Json(""), "Invalid root type name"},
        {"number in string form", Json(5), "Invalid root type name"},
        {"non-ASCII letter", Json("Wert\xC3\xA9"), "Invalid root type name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = json_code("1", "TypeScript", c.root);
        // expected holds either the code or the message, so the one field checks both outcomes.
        if (result) EXPECT_EQ(result->as_string(), c.expected);
        else EXPECT_EQ(result.error().message, c.expected);
    }
}
