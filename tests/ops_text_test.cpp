/*
 * Exercises operations reached through ops::call, and the shared argument conversions to_number,
 * to_string, truthy and Args, by passing parsed JSON arguments and comparing either the compact
 * JSON result or the failure message. The helpers in the anonymous namespace parse argument text,
 * run tables of Case rows, and extract a string result. Each table row is traced by its name, so a
 * failing row identifies itself. The operations covered are HTML entities, string escaping, case
 * styles, inspection, hex, base64, random strings, lorem text, number bases and line sorting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "common/text.h"
#include "ops/operation.h"

using namespace larkspan;

namespace {

// Parses a JSON literal for use as operation arguments. Malformed text records a non-fatal failure
// naming the literal, then falls back to an empty object so the test keeps running.
Json args(std::string_view json)
{
    auto parsed = Json::parse(json);
    EXPECT_TRUE(parsed) << json;
    return parsed ? *parsed : Json::object();
}

// One table row for run_cases. When fails is set, expected is compared with the error message;
// otherwise it is compared with the stringified result.
struct Case {
    const char* name;
    const char* operation;
    const char* arguments; // JSON
    const char* expected;  // the result as compact JSON, or the failure message
    bool fails = false;
};

// Runs the rows in order. The ASSERTs return from run_cases on the first row whose success or
// failure is wrong, so later rows of that table are not checked.
void run_cases(std::initializer_list<Case> cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ops::call(c.operation, args(c.arguments));
        if (c.fails) {
            // gtest evaluates the streamed message only when the assertion fails, which here means
            // result holds a value, so stringify is safe to call.
            ASSERT_FALSE(result) << result->stringify();
            EXPECT_EQ(result.error().message, c.expected);
        } else {
            // Likewise, error() is read only when the call failed.
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->stringify(), c.expected);
        }
    }
}

// Calls an operation that is expected to succeed and returns its string result. A failed call
// records a failure and yields an empty string; a non-string result also yields an empty string,
// without a separate failure.
std::string text_of(std::string_view operation, std::string_view arguments)
{
    auto result = ops::call(operation, args(arguments));
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result && result->is_string() ? result->as_string() : std::string();
}

}

// Number conversion rules. Empty or blank strings and null give 0, and booleans give 1 or 0.
// Surrounding whitespace, including U+00A0, U+3000 and U+FEFF, is trimmed. The 0x, 0o and 0b
// prefixes work in either letter case but not after a sign, and "010" stays decimal 10. "Infinity"
// is case-sensitive. An empty array gives 0 and a one-element array converts through its element;
// anything larger, and any object, gives NaN.
TEST(OpsConventions, ToNumber)
{
    struct {
        const char* json;
        // NaN never compares equal to itself, so rows holding NAN are checked with isnan instead
        // of EXPECT_EQ.
        double expected; // NAN for not-a-number
    } cases[] = {
        {R"("")", 0}, {R"("   ")", 0}, {"null", 0}, {"true", 1}, {"false", 0},
        {R"(" 42 ")", 42}, {R"("\t\n 7\u00a0")", 7}, {R"("\u3000 8 \ufeff")", 8},
        {R"("1e3")", 1000}, {R"("1E-2")", 0.01}, {R"(".5")", 0.5}, {R"("5.")", 5}, {R"("+12")", 12}, {R"("-12")", -12},
        {R"("0x1F")", 31}, {R"("0X1f")", 31}, {R"("0o17")", 15}, {R"("0b101")", 5}, {R"("010")", 10},
        {R"("Infinity")", INFINITY}, {R"("-Infinity")", -INFINITY},
        {R"("-0x10")", NAN}, {R"("0x")", NAN}, {R"("0x1g")", NAN}, {R"("0b2")", NAN}, {R"("1e")", NAN}, {R"(".")", NAN},
        {R"("12px")", NAN}, {R"("infinity")", NAN}, {R"("1_000")", NAN}, {R"("+")", NAN},
        {"[]", 0}, {"[5]", 5}, {"[1,2]", NAN}, {"{}", NAN},
        // Large hexadecimal values round once, to the nearest double.
        {R"("0x20000000000001")", 9007199254740992.0}, {R"("0x20000000000003")", 9007199254740996.0},
        {R"("0x10000000000000801")", 18446744073709555712.0},
        {R"("0b10000000000000000000000000000000000000000000000000000100000000001")", 18446744073709555712.0},
        {R"("0o10000000000000000020001")", 73786976294838222848.0},
    };
    // In the large hexadecimal rows, 0x20000000000001 is 2^53+1. That lies halfway between 2^53
    // and 2^53+2, and ties-to-even picks 2^53 = 9007199254740992. Similarly, 2^53+3 rounds up to
    // 2^53+4 = 9007199254740996.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        double n = ops::to_number(args(c.json));
        if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(n)) << n;
        else EXPECT_EQ(n, c.expected);
    }
}

// Text and truthiness rules. Both -0 and 0 print as "0". 1e21 switches to exponent form "1e+21",
// while 0.000001 stays plain and 1e-7 does not. Arrays flatten and join with commas, with null
// elements left empty, and objects print "[object Object]". Only null, false, 0, -0 and the empty
// string are falsy; the strings "0" and "false", and empty containers, are truthy.
TEST(OpsConventions, ToStringFlagsChoicesAndIntegers)
{
    struct {
        const char* json;
        const char* text;
        bool truthy;
    } values[] = {
        {"null", "null", false}, {"true", "true", true}, {"false", "false", false}, {"0", "0", false}, {"-0", "0", false},
        {"1.5", "1.5", true}, {"1e21", "1e+21", true}, {"0.000001", "0.000001", true}, {"1e-7", "1e-7", true},
        {R"("")", "", false}, {R"("0")", "0", true}, {R"("false")", "false", true},
        {"[1,[2,3],null,\"x\"]", "1,2,3,,x", true}, {"[]", "", true}, {"{}", "[object Object]", true},
    };
    for (auto const& v : values) {
        SCOPED_TRACE(v.json);
        EXPECT_EQ(ops::to_string(args(v.json)), v.text);
        EXPECT_EQ(ops::truthy(args(v.json)), v.truthy);
    }

    // "text" holds the number 12.50, so text() returns its number-to-text form, "12.5".
    auto a = args(R"({"text": 12.50, "mode": "decode", "n": " 0x10 ", "z": null, "f": 2.5, "big": 1e300, "bad": "ten"})");
    // integer(name, min, max, default) converts the member with the number rules above and
    // range-checks the result. The error message names both bounds. choice() returns the member
    // unchanged, with no trimming and no case folding.
    ops::Args conv(a);
    EXPECT_EQ(conv.text(), "12.5");
    EXPECT_EQ(conv.choice("mode"), "decode"); // compared exactly by each operation
    EXPECT_EQ(conv.choice("n"), " 0x10 ");
    EXPECT_EQ(conv.choice("missing"), "");
    // " 0x10 " is trimmed and read as hexadecimal 16, which lies inside 1 to 100.
    EXPECT_EQ(conv.integer("n", 1, 100, 5).value(), 16);
    EXPECT_EQ(conv.integer("missing", 1, 100, 5).value(), 5);
    // A null member converts to 0 rather than taking the default, so whether it passes depends on
    // the range.
    EXPECT_EQ(conv.integer("z", 0, 100, 5).value(), 0); // null is 0, not the default
    EXPECT_EQ(conv.integer("z", 1, 4096, 5).error().message, "Expected an integer from 1 to 4096");
    // 2.5 is inside 1 to 4 but is not whole, so it is rejected.
    EXPECT_EQ(conv.integer("f", 1, 4, 1).error().message, "Expected an integer from 1 to 4");
    EXPECT_EQ(conv.integer("big", 1, 4, 1).error().message, "Expected an integer from 1 to 4");
    // "ten" converts to NaN, and the message prints the negative lower bound as -3.
    EXPECT_EQ(conv.integer("bad", -3, 4, 1).error().message, "Expected an integer from -3 to 4");
    // Non-object arguments have no members: text() of null arguments is empty, and integer() on an
    // array returns the default.
    EXPECT_EQ(ops::Args(args("null")).text(), "");
    EXPECT_EQ(ops::Args(args("[1]")).integer("x", 1, 2, 2).value(), 2);
}

// Unknown names fail with the fixed prefix followed by the name exactly as given. Lookup is
// case-sensitive: "Base64.encode" is refused while "base64.encode" works in later tests. An empty
// name leaves the message ending in ": ".
TEST(OpsDispatch, UnknownAndOutsideNames)
{
    run_cases({
        {"unknown", "no.such.op", "{}", "SDK operation is not allowed: no.such.op", true},
        {"near miss", "Base64.encode", "{}", "SDK operation is not allowed: Base64.encode", true},
        {"empty name", "", "{}", "SDK operation is not allowed: ", true},
    });
}

// Decoding happens only when mode is exactly "Decode"; any other mode, "decode" included, encodes,
// as the last row shows. When decoding, legacy names match without a semicolon, even as a prefix
// ("&notit;" gives "¬it;"). Unknown names and bare ampersands stay as written. Numeric references
// accept x or X, leading zeros and a missing semicolon. C1 values map through a table, with
// unmapped ones such as 0x81 kept. Surrogates, zero and out-of-range values become U+FFFD, and
// some names expand to two code points.
TEST(OpsText, HtmlEntities)
{
    // When encoding, the six ASCII characters " & ' < > ` always become references: hexadecimal by
    // default, or named when named is truthy (1 counts). Named mode also names known non-ASCII
    // characters and falls back to hexadecimal, as for U+4E2D. "<" or ">" followed by U+20D2
    // becomes one name. Tab, vertical tab, DEL and some C1 controls are escaped, while NUL, LF,
    // CR, U+0080 and U+009E pass through.
    run_cases({
        {"decode mixed", "html.entities", R"({"mode":"Decode","text":"&lt;中文&gt; &#x1F44B;"})", R"("<中文> 👋")"},
        {"decode legacy without semicolon", "html.entities", R"({"mode":"Decode","text":"&copy 2024 &ampx &notit; &notin;"})", R"("© 2024 &x ¬it; ∉")"},
        {"decode unknown left as written", "html.entities", R"({"mode":"Decode","text":"&bogus; & &; &#; &#x; a&b"})", R"("&bogus; & &; &#; &#x; a&b")"},
        {"decode numeric", "html.entities", R"({"mode":"Decode","text":"&#65;&#x42&#X43;&#0067;"})", R"("ABCC")"},
        {"decode C1 table", "html.entities", R"({"mode":"Decode","text":"&#x80;&#150;&#x81;&#x9f;"})", "\"€–\u0081Ÿ\""},
        {"decode invalid code points", "html.entities", R"({"mode":"Decode","text":"&#xD800;&#x110000;&#0;&#99999999999999;"})", R"("����")"},
        {"decode two code point value", "html.entities", R"({"mode":"Decode","text":"&NotEqualTilde;&nvlt;"})", "\"≂̸<⃒\""},
        {"decode longest name", "html.entities", R"({"mode":"Decode","text":"&CounterClockwiseContourIntegral;"})", R"("∳")"},
        {"encode ampersand numeric", "html.entities", R"({"text":"&"})", R"("&#x26;")"},
        {"encode six numeric", "html.entities", R"({"text":"\"&'<>`"})", R"("&#x22;&#x26;&#x27;&#x3C;&#x3E;&#x60;")"},
        {"encode six named", "html.entities", R"({"text":"\"&'<>`","named":true})", R"("&quot;&amp;&apos;&lt;&gt;&grave;")"},
        {"encode nvlt nvgt", "html.entities", "{\"text\":\"<\u20d2>\u20d2<\",\"named\":1}", R"("&nvlt;&nvgt;&lt;")"},
        {"encode named non-ASCII", "html.entities", R"({"text":"é – © \u00a0中","named":true})", R"("&eacute; &ndash; &copy; &nbsp;&#x4E2D;")"},
        {"encode supplementary", "html.entities", R"({"text":"👋"})", R"("&#x1F44B;")"},
        {"encode controls", "html.entities", "{\"text\":\"\\u0000\\t\\n\\r\\u000b\\u007f\\u0080\\u0081\\u009d\\u009e a\"}",
            "\"\\u0000&#x9;\\n\\r&#xB;&#x7F;\u0080&#x81;&#x9D;\u009e a\""},
        {"encode ASCII names unused", "html.entities", R"({"text":"!\t","named":true})", R"("!&#x9;")"},
        {"mode is case-sensitive", "html.entities", R"({"mode":"decode","text":"&lt;"})", R"("&#x26;lt;")"},
    });
}

TEST(OpsText, StringEscape)
{
    run_cases({
        {"escape line feed and quote", "string.escape", R"({"text":"\n\""})", R"("\\n\\\"")"},
        {"escape controls and surrogate", "string.escape", R"({"text":"\b\u0001\ud800é\\"})", R"("\\b\\u0001\\ud800é\\\\")"},
        {"decode", "string.escape", R"({"mode":"Decode","text":"\\u4e2d\\n"})", "\"中\\n\""},
        {"decode pair", "string.escape", R"({"mode":"Decode","text":"\\ud83d\\udc4b\\/"})", R"("👋/")"},
    });
    // In Decode mode, an unescaped double quote is rejected; only a non-empty message is required
    // here.
    auto bad_quote = ops::call("string.escape", args(R"({"mode":"Decode","text":"a\"b"})"));
    ASSERT_FALSE(bad_quote);
    EXPECT_FALSE(bad_quote.error().message.empty());
    // Escapes outside the JSON set, such as \x41, and raw line feeds are also rejected.
    EXPECT_FALSE(ops::call("string.escape", args(R"({"mode":"Decode","text":"\\x41"})")));
    EXPECT_FALSE(ops::call("string.escape", args(R"({"mode":"Decode","text":"a\nb"})")));
}

// Style names must match exactly; unknown or missing styles fail. Words split at spaces, hyphens,
// underscores and punctuation, and at lower-to-upper changes. An acronym run splits before its
// last capital ("XMLParser" gives xml, parser), and a digit followed by a capital splits
// ("número1Dos"). Uppercasing expands ß to SS. lowercase and UPPERCASE keep punctuation, while
// joined styles drop it. A word starting with a supplementary-plane letter keeps that letter's
// case.
TEST(OpsText, StringCase)
{
    run_cases({
        {"snake example", "string.case", R"({"style":"snake_case","text":"XMLParser helloWorld"})", R"("xml_parser_hello_world")"},
        {"camel", "string.case", R"({"style":"camelCase","text":"hello world-foo_bar"})", R"("helloWorldFooBar")"},
        {"pascal", "string.case", R"({"style":"PascalCase","text":"get HTTPResponse code2Text"})", R"("GetHttpResponseCode2Text")"},
        {"kebab", "string.case", R"({"style":"kebab-case","text":"  Hello,   World!! "})", R"("hello-world")"},
        {"constant", "string.case", R"({"style":"CONSTANT_CASE","text":"straße maßStab"})", R"("STRASSE_MASS_STAB")"},
        {"title", "string.case", R"({"style":"Title Case","text":"élan vital über"})", R"("Élan Vital Über")"},
        {"sentence", "string.case", R"({"style":"Sentence case","text":"helloWorld again"})", R"("Hello world again")"},
        {"lowercase keeps punctuation", "string.case", R"({"style":"lowercase","text":"Hello, World-X!"})", R"("hello, world-x!")"},
        {"uppercase", "string.case", R"({"style":"UPPERCASE","text":"straße"})", R"("STRASSE")"},
        {"snake drops punctuation", "string.case", R"({"style":"snake_case","text":"Hello, World-X!"})", R"("hello_world_x")"},
        {"unicode camel split", "string.case", R"({"style":"snake_case","text":"ÉcoleÉté número1Dos"})", R"("école_été_número1_dos")"},
        {"first unit only", "string.case", R"({"style":"PascalCase","text":"ßx 𐐨a"})", R"("SSx𐐨a")"},
        {"empty", "string.case", R"({"style":"camelCase","text":""})", R"("")"},
        {"unsupported", "string.case", R"({"style":"snake","text":"x"})", "Unsupported case style", true},
        {"missing style", "string.case", R"({"text":"x"})", "Unsupported case style", true},
    });
}

// The result holds counts of code points, UTF-16 units, UTF-8 bytes, graphemes, words and lines.
// It also has one characters entry per code point, with U+ notation and UTF-8 bytes in
// hexadecimal, plus a truncated flag. The single emoji shows the unit difference: 1 code point, 2
// UTF-16 units, 4 bytes.
TEST(OpsText, StringInspect)
{
    auto wave = ops::call("string.inspect", args(R"({"text":"👋"})"));
    ASSERT_TRUE(wave);
    EXPECT_EQ(wave->stringify(),
        R"({"codePoints":1,"utf16Units":2,"utf8Bytes":4,"graphemes":1,"words":1,"lines":1,)"
        R"("characters":[{"character":"👋","codePoint":"U+1F44B","utf8":"f0 9f 91 8b"}],"truncated":false})");

    struct {
        const char* name;
        const char* text; // JSON string
        int code_points, units, bytes, graphemes, words, lines;
    } cases[] = {
        {"empty", R"("")", 0, 0, 0, 0, 0, 1},
        {"whitespace only", R"(" \t\u3000 ")", 4, 4, 6, 4, 0, 1},
        {"words and lines", R"("  one two\r\nthree\rfour\n\nfive  ")", 29, 29, 29, 28, 5, 5},
        {"combining and ZWJ family", R"("e\u0301 👨‍👩‍👧 🇫🇷🇩🇪")", 13, 20, 39, 6, 3, 1},
        {"lone surrogate", R"("a\ud800b")", 3, 3, 5, 3, 1, 1},
        {"CR LF is one cluster", R"("a\r\nb")", 4, 4, 4, 3, 2, 2},
        {"non-breaking spaces split words", R"("a\u00a0b\u2003c")", 5, 5, 8, 5, 3, 1},
        {"line separator is not a line break", R"("a\u2028b")", 3, 3, 5, 3, 2, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ops::call("string.inspect", args(std::string(R"({"text":)") + c.text + "}"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get("codePoints")->as_number(), c.code_points);
        EXPECT_EQ(r->get("utf16Units")->as_number(), c.units);
        EXPECT_EQ(r->get("utf8Bytes")->as_number(), c.bytes);
        EXPECT_EQ(r->get("graphemes")->as_number(), c.graphemes);
        EXPECT_EQ(r->get("words")->as_number(), c.words);
        EXPECT_EQ(r->get("lines")->as_number(), c.lines);
    }

    // A lone low surrogate keeps its own code point in "character" and "codePoint", but its UTF-8
    // field shows ef bf bd, the encoding of U+FFFD.
    auto lone = ops::call("string.inspect", args(R"({"text":"\udc00"})"));
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->get("characters")->stringify(), R"([{"character":"\udc00","codePoint":"U+DC00","utf8":"ef bf bd"}])");

    // 5000 code points exceed the 4096-entry cap. The characters list stops at 4096 and truncated
    // is set, while codePoints still counts the whole text.
    std::string long_text(5000, 'x');
    auto truncated = ops::call("string.inspect", Json(JsonObject {{"text", Json(long_text)}}));
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->get("characters")->as_array().size(), 4096u);
    EXPECT_EQ(truncated->get("truncated")->as_bool(), true);
    EXPECT_EQ(truncated->get("codePoints")->as_number(), 5000);
}

// Encoding uses UTF-8 bytes by default, in lowercase, separated by one space. A given separator is
// used verbatim, an empty one joins the bytes directly, and null falls back to a space. uppercase
// also uppercases the separator ("-x" gives "-X", "ß" gives "SS"). A lone surrogate encodes as ef
// bf bd. Decoding skips 0x prefixes, commas, colons, hyphens and whitespace, then requires whole
// hexadecimal pairs and bytes valid for the chosen encoding.
TEST(OpsText, Hex)
{
    run_cases({
        {"encode utf-8", "hex.encode", R"({"text":"Hello 世界"})", R"("48 65 6c 6c 6f 20 e4 b8 96 e7 95 8c")"},
        {"encode separator and uppercase", "hex.encode", R"({"text":"Hi!","separator":"-x","uppercase":true})", R"("48-X69-X21")"},
        {"encode empty separator", "hex.encode", R"({"text":"Hi","separator":""})", R"("4869")"},
        {"encode null separator", "hex.encode", R"({"text":"Hi","separator":null})", R"("48 69")"},
        {"encode latin-1", "hex.encode", R"({"text":"é","encoding":"Latin-1"})", R"("e9")"},
        {"encode lone surrogate", "hex.encode", R"({"text":"\ud800"})", R"("ef bf bd")"},
        {"encode uppercase separator", "hex.encode", R"({"text":"ab","separator":"ß","uppercase":1})", R"("61SS62")"},
        {"encode ascii fails", "hex.encode", R"({"text":"é","encoding":"ASCII"})", "Character is outside the selected encoding", true},
        {"encode latin-1 fails", "hex.encode", R"({"text":"€","encoding":"Latin-1"})", "Character is outside the selected encoding", true},
        {"encode empty", "hex.encode", R"({"text":""})", R"("")"},
        {"decode prefixed", "hex.decode", R"({"text":"0x48,0x69"})", R"("Hi")"},
        {"decode separators", "hex.decode", R"({"text":"  48:65-6C 6c\n6F\t "})", R"("Hello")"},
        {"decode utf-8", "hex.decode", R"({"text":"e4b896"})", R"("世")"},
        {"decode odd", "hex.decode", R"({"text":"486"})", "Expected complete hexadecimal byte pairs", true},
        {"decode bad digit", "hex.decode", R"({"text":"4g"})", "Expected complete hexadecimal byte pairs", true},
        {"decode ascii", "hex.decode", R"({"text":"e9","encoding":"ASCII"})", "Non-ASCII byte", true},
        {"decode latin-1", "hex.decode", R"({"text":"e9","encoding":"Latin-1"})", R"("é")"},
        {"decode invalid utf-8", "hex.decode", R"({"text":"c3"})", "The encoded data was not valid for encoding utf-8", true},
        {"decode empty", "hex.decode", R"({"text":" 0x "})", R"("")"},
    });
}

// Encoding pads with '='. Decoding ignores whitespace anywhere, accepts missing padding and
// URL-safe '-', and ignores non-zero trailing bits. It rejects a final group of one character, any
// character outside the alphabet, '=' before the end, three pads, and pads beyond a complete group
// ("SGVsbG8==" is 7 data characters plus 2 pads). The decoded bytes must also be valid UTF-8.
TEST(OpsText, Base64)
{
    run_cases({
        {"encode", "base64.encode", R"({"text":"Hello"})", R"("SGVsbG8=")"},
        {"encode outside the BMP", "base64.encode", R"({"text":"Hello 世界 👋"})", R"("SGVsbG8g5LiW55WMIPCfkYs=")"},
        {"encode empty", "base64.encode", R"({})", R"("")"},
        {"encode utf-8", "base64.encode", R"({"text":"中文👋"})", R"("5Lit5paH8J+Riw==")"},
        {"encode long", "base64.encode", R"({"text":"The quick brown fox jumps over the lazy dog"})",
            R"("VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==")"},
        {"decode without padding", "base64.decode", R"({"text":"SGVsbG8"})", R"("Hello")"},
        {"decode padded", "base64.decode", R"({"text":"SGVsbG8="})", R"("Hello")"},
        {"decode whitespace", "base64.decode", R"({"text":" SGVs\nbG8g\td29y bGQ= "})", R"("Hello world")"},
        {"decode url-safe", "base64.decode", R"({"text":"5Lit5paH8J-Riw"})", R"("中文👋")"},
        {"decode long", "base64.decode", R"({"text":"VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="})",
            R"("The quick brown fox jumps over the lazy dog")"},
        {"decode non-zero trailing bits", "base64.decode", R"({"text":"SGVsbG9="})", R"("Hello")"},
        {"decode remainder 1", "base64.decode", R"({"text":"SGVsb"})", "The string to be decoded is not correctly encoded.", true},
        {"decode bad char", "base64.decode", R"({"text":"SGV*bG8="})", "The string to be decoded is not correctly encoded.", true},
        {"decode padding in middle", "base64.decode", R"({"text":"SG=sbG8="})", "The string to be decoded is not correctly encoded.", true},
        {"decode three pads", "base64.decode", R"({"text":"SG==="})", "The string to be decoded is not correctly encoded.", true},
        {"decode pad without full group", "base64.decode", R"({"text":"SGVsbG8=="})", "The string to be decoded is not correctly encoded.", true},
        {"decode invalid utf-8", "base64.decode", R"({"text":"/w=="})", "The encoded data was not valid for encoding utf-8", true},
    });
}

// With no arguments, the result is 32 alphanumeric characters.
TEST(OpsText, RandomString)
{
    auto s = text_of("random.string", "{}");
    EXPECT_EQ(s.size(), 32u);
    for (char c : s)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;

    // count strings are joined by single line feeds, so 256 strings of 4096 give 4096*256
    // characters plus 255 separators. That is exactly the 1 MiB content limit, while 257 strings
    // (1052672 characters) fail.
    auto big = ops::call("random.string", args(R"({"length":4096,"count":256})"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->as_string().size(), 4096u * 256 + 255);

    // length given as text still converts. Duplicate alphabet characters are allowed while at
    // least two are distinct, and each line measures 3 UTF-16 units, with 中 counting as one.
    auto lines = text_of("random.string", R"({"length":"3","count":4,"alphabet":"ab中ab"})");
    std::set<std::string> seen;
    size_t pos = 0, count = 0;
    // Using <= also counts the segment after a trailing line feed, so a count of exactly 4 proves
    // that no line feed ends the output.
    while (pos <= lines.size()) {
        size_t end = lines.find('\n', pos);
        if (end == std::string::npos) end = lines.size();
        auto line = lines.substr(pos, end - pos);
        EXPECT_EQ(text::utf16_length(line), 3u) << line;
        ++count;
        pos = end + 1;
    }
    EXPECT_EQ(count, 4u);

    // Every character of a three-letter alphabet turns up in a long enough draw.
    auto many = text_of("random.string", R"({"length":4096,"alphabet":"xyz"})");
    EXPECT_NE(many.find('x'), std::string::npos);
    EXPECT_NE(many.find('y'), std::string::npos);
    EXPECT_NE(many.find('z'), std::string::npos);
    EXPECT_EQ(many.find_first_not_of("xyz"), std::string::npos);

    // U+0100 to U+0200 give 257 distinct code points of two UTF-8 bytes each, so cutting the last
    // two bytes leaves exactly 256, the accepted maximum.
    std::string alphabet_257;
    for (uint32_t cp = 0x100; cp < 0x100 + 257; ++cp)
        text::append_code_point(alphabet_257, cp);
    std::string alphabet_256 = alphabet_257.substr(0, alphabet_257.size() - 2);
    EXPECT_TRUE(ops::call("random.string", Json(JsonObject {{"alphabet", Json(alphabet_256)}})));

    run_cases({
        {"too much output", "random.string", R"({"length":4096,"count":257})", "Random output exceeds 1 MiB", true},
        {"one repeated character", "random.string", R"({"alphabet":"aaaa"})", "Alphabet needs 2\u20132" "56 distinct characters", true},
        {"length zero", "random.string", R"({"length":0})", "Expected an integer from 1 to 4096", true},
        {"count too big", "random.string", R"({"count":1001})", "Expected an integer from 1 to 1000", true},
        {"length fraction", "random.string", R"({"length":2.5})", "Expected an integer from 1 to 4096", true},
    });
    auto too_many = ops::call("random.string", Json(JsonObject {{"alphabet", Json(alphabet_257)}}));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message, "Alphabet needs 2\u2013256 distinct characters");
}

// The default output is three copies of one fixed paragraph separated by blank lines. Sentences
// repeat the first sentence joined by spaces. Words drop punctuation and wrap around: the
// paragraph has 36 words, so 40 words end with its last words followed by the first 4 again.
TEST(OpsText, Lorem)
{
    const std::string sentence = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.";
    const std::string paragraph = sentence
        + " Sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
          "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.";
    EXPECT_EQ(text_of("lorem.generate", "{}"), paragraph + "\n\n" + paragraph + "\n\n" + paragraph);
    EXPECT_EQ(text_of("lorem.generate", R"({"unit":"Sentences","count":2})"), sentence + " " + sentence);
    EXPECT_EQ(text_of("lorem.generate", R"({"unit":"Words","count":5})"), "Lorem ipsum dolor sit amet");
    auto forty = text_of("lorem.generate", R"({"unit":"Words","count":40})");
    EXPECT_TRUE(forty.ends_with("ea commodo consequat Lorem ipsum dolor sit")) << forty;
    // count must be an integer from 1 to 1000; text that is not a number fails the same way as 0.
    run_cases({
        {"count zero", "lorem.generate", R"({"count":0})", "Expected an integer from 1 to 1000", true},
        {"count text", "lorem.generate", R"({"count":"many"})", "Expected an integer from 1 to 1000", true},
    });
}

// The defaults convert from base 10 to base 16 after trimming and a leading '+'. Output digits are
// lowercase. A single sign may precede a 0x, 0b or 0o prefix in either case, and -0 prints as "0".
// Bases may be given as text and converted like numbers ("0x10" is 16) and must lie in 2 to 36. A
// second '-' counts as an invalid digit, while text with no digits is reported as invalid or
// oversized.
TEST(OpsText, NumberBase)
{
    run_cases({
        {"64-bit max", "number.base", R"({"text":"ffffffffffffffff","from":16,"to":10})", R"("18446744073709551615")"},
        {"negative", "number.base", R"({"text":"-255","from":10,"to":16})", R"("-ff")"},
        {"defaults", "number.base", R"({"text":" +255 "})", R"("ff")"},
        {"hex prefix", "number.base", R"({"text":"0x1f","from":16,"to":10})", R"("31")"},
        {"binary prefix and sign", "number.base", R"({"text":"-0B101","from":2,"to":10})", R"("-5")"},
        {"octal prefix", "number.base", R"({"text":"0o17","from":8,"to":2})", R"("1111")"},
        {"negative zero", "number.base", R"({"text":"-000","from":10,"to":2})", R"("0")"},
        {"base 36", "number.base", R"({"text":"ZZ","from":36,"to":10})", R"("1295")"},
        {"big", "number.base", R"({"text":"123456789012345678901234567890","from":10,"to":36})", R"("byw97um9s91dlz68tsi")"},
        {"bases as strings", "number.base", R"({"text":"10","from":"2","to":"0x10"})", R"("2")"},
        {"from 37", "number.base", R"({"text":"1","from":37})", "Expected an integer from 2 to 36", true},
        {"to 1", "number.base", R"({"text":"1","to":1})", "Expected an integer from 2 to 36", true},
        {"bad digit", "number.base", R"({"text":"12","from":2})", "Invalid digit for base 2", true},
        {"two signs", "number.base", R"({"text":"--1"})", "Invalid digit for base 10", true},
        {"empty", "number.base", R"({"text":"  "})", "Invalid or oversized integer", true},
        {"sign only", "number.base", R"({"text":"-0x","from":16})", "Invalid or oversized integer", true},
    });
    // 20000 binary ones are accepted and one more digit is rejected, so the size limit lies
    // between the two lengths.
    std::string ones(20000, '1');
    auto max = ops::call("number.base", Json(JsonObject {{"text", Json(ones)}, {"from", Json(2)}, {"to", Json(2)}}));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->as_string(), ones);
    auto over = ops::call("number.base", Json(JsonObject {{"text", Json(ones + "1")}, {"from", Json(2)}}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Invalid or oversized integer");
    // A long decimal number survives a round trip through base 7.
    std::string digits;
    // 5000 digits cycling 1 to 9 go to base 7 and back to base 10. This checks arbitrary-precision
    // conversion in both directions, with "from" defaulting to 10.
    for (int i = 0; i < 5000; ++i)
        digits += static_cast<char>('1' + i % 9);
    // text_of takes argument text, so the built object is stringified and then reparsed by args.
    auto seven = text_of("number.base", Json(JsonObject {{"text", Json(digits)}, {"to", Json(7)}}).stringify());
    EXPECT_EQ(text_of("number.base", Json(JsonObject {{"text", Json(seven)}, {"from", Json(7)}, {"to", Json(10)}}).stringify()), digits);
}

// Input splits on LF, CR and CRLF, and output joins with LF. Ascending and Descending collate with
// lowercase before uppercase and accented letters after their base letter, or compare by value
// when numeric is set. Reverse flips the input order and Original keeps it. trim runs before empty
// removes blank lines; without trim, whitespace-only lines stay. ignoreCase ties keep input order,
// and dedupe keeps the first occurrence, case-insensitively under ignoreCase.
TEST(OpsText, LinesSort)
{
    run_cases({
        {"dedupe ascending", "lines.sort", R"({"text":"b\na\nb","dedupe":true,"order":"Ascending"})", R"("a\nb")"},
        {"numeric", "lines.sort", R"({"text":"10\n2\n1","order":"Ascending","numeric":true})", R"("1\n2\n10")"},
        {"not numeric", "lines.sort", R"({"text":"10\n2\n1","order":"Ascending"})", R"("1\n10\n2")"},
        {"descending", "lines.sort", R"({"text":"a\r\nc\rb","order":"Descending"})", R"("c\nb\na")"},
        {"reverse", "lines.sort", R"({"text":"x\nb\na","order":"Reverse"})", R"("a\nb\nx")"},
        {"original", "lines.sort", R"({"text":"x\r\nb\na","order":"Original"})", R"("x\nb\na")"},
        {"trim then empty", "lines.sort", R"({"text":" b \n  \n\ta","trim":true,"empty":true})", R"("b\na")"},
        {"empty without trim", "lines.sort", R"({"text":"a\n\n \nb\n","empty":true})", R"("a\n \nb")"},
        {"case first lower", "lines.sort", R"({"text":"B\nb\nA\na","order":"Ascending"})", R"("a\nA\nb\nB")"},
        {"ignore case is stable", "lines.sort", R"({"text":"B\nb\nA\na","order":"Ascending","ignoreCase":true})", R"("A\na\nB\nb")"},
        {"ignore case keeps accents", "lines.sort", R"({"text":"é\nE\ne","order":"Ascending","ignoreCase":true})", R"("E\ne\né")"},
        {"dedupe ignore case", "lines.sort", R"({"text":"Apple\napple\nAPPLE\nbanana","dedupe":true,"ignoreCase":true})", R"("Apple\nbanana")"},
        {"dedupe case sensitive", "lines.sort", R"({"text":"Apple\napple\nApple","dedupe":true})", R"("Apple\napple")"},
        {"accents collate", "lines.sort", R"({"text":"zebra\nÉclair\neclair\napple","order":"Ascending"})", R"("apple\neclair\nÉclair\nzebra")"},
        {"empty text", "lines.sort", R"({"text":"","order":"Ascending"})", R"("")"},
    });
}
