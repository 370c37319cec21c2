/*
 * Tests the data-format operations reached by name through ops::call: JSON and JSON5 parsing,
 * JSONPath queries, YAML reading and writing, CSV encoding and decoding, PHP literal and
 * serialized forms, CSS colour conversion and cron descriptions. Each test builds an argument
 * object with args, calls the operation, and checks the expected-style result: on success the
 * value or text is compared, and on failure the error message is compared word for word. The
 * table-driven helpers all follow one order: a SCOPED_TRACE label, then an ASSERT on success or
 * failure, and only then a read of the value or the error. write_yaml, parse_yaml and json_text
 * are also called directly to check round trips and output layout.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <ranges>

#include "ops/data/formats.h"
#include "ops/operation.h"

using larkspan::Json;
using larkspan::JsonArray;
using larkspan::JsonObject;
namespace ops = larkspan::ops;

namespace {

// Turns a brace list of name/value members into the JSON object that every operation takes as
// arguments; for example args({{"text","[]"}}) gives {"text":"[]"}.
Json args(std::initializer_list<larkspan::JsonMember> members) { return Json(JsonObject(members)); }

// Parses expected JSON written inside the tests. A malformed literal fails the current test and
// returns a default Json, so the comparison that follows fails too instead of dereferencing an
// empty result.
Json parse(std::string_view text)
{
    auto value = Json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// A case is either an expected JSON value (compared structurally), an expected string, or a message.
struct Case {
    // Label passed to SCOPED_TRACE, so a failure names the case that broke.
    const char* name;
    // Operation name handed to ops::call.
    const char* op;
    // Argument object, normally built with args.
    Json arguments;
    const char* json = nullptr;    // expected value as JSON text
    const char* message = nullptr; // expected failure
};

// A non-null message means the call must fail with exactly that text; otherwise json must be set
// and the value must equal its parsed form structurally. Because ASSERT returns from this
// function, the first case with the wrong outcome ends the rest of the table.
void run_cases(const std::vector<Case>& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ops::call(c.op, c.arguments);
        if (c.message) {
            // gtest evaluates the streamed text only when the assertion fails, which here means
            // the result holds a value, so stringify is never called on an error.
            ASSERT_FALSE(result) << result->stringify();
            EXPECT_EQ(result.error().message, c.message);
        } else {
            // As above, error() is read only when the assertion fails, which is when no value is
            // present.
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, parse(c.json)) << result->stringify();
        }
    }
}

// The default format is strict JSON; JSON5 syntax is accepted only when format is exactly "JSON5".
TEST(JsonParse, StrictAndJson5)
{
    // The expected text writes -Infinity as -1e400 because strict JSON has no Infinity token; the
    // test relies on parse turning that out-of-range literal into negative infinity. The
    // duplicate-key case checks that the last value wins and that the key keeps the position of
    // its first appearance, so "a" stays before "b".
    run_cases({
        { "strict object", "json.parse", args({ { "text", "{\"a\":[1,2]}" } }), R"({"a":[1,2]})" },
        { "json5 comments and trailing comma", "json.parse",
          args({ { "text", "// c\n{a: 1, /* x */ b: [2,],}" }, { "format", "JSON5" } }), R"({"a":1,"b":[2]})" },
        { "json5 strings and numbers", "json.parse",
          args({ { "text", "['x\\'y', \"line\\\ncont\", 0x1F, +.5, 5., -Infinity, '\\x41\\u4e2d']" }, { "format", "JSON5" } }),
          R"(["x'y","linecont",31,0.5,5,-1e400,"A中"])" },
        { "json5 identifiers", "json.parse", args({ { "text", "{$a_1: 1, 中: 2, \\u0061b: 3}" }, { "format", "JSON5" } }),
          R"({"$a_1":1,"中":2,"ab":3})" },
        { "json5 surrogate pair escapes", "json.parse", args({ { "text", "'\\uD83D\\uDC4B'" }, { "format", "JSON5" } }), R"("👋")" },
        { "duplicate keys keep the last value", "json.parse", args({ { "text", "{a:1,b:2,a:3}" }, { "format", "JSON5" } }),
          R"({"a":3,"b":2})" },
    });
    // NaN cannot be compared structurally.
    auto nan = ops::call("json.parse", args({ { "text", "NaN" }, { "format", "JSON5" } }));
    // NaN never equals itself, so it is checked with std::isnan instead of through run_cases.
    ASSERT_TRUE(nan);
    EXPECT_TRUE(nan->is_number() && std::isnan(nan->as_number()));

    // Each text here is valid only in JSON5. The strict default and the lower-case "json5" both
    // reject it, which shows the format name is matched case-sensitively.
    for (auto const* text : { "// c\n{\"a\": 1}", "{\"a\": 1,}", "[1,]", "{a: 1}", "'x'" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ops::call("json.parse", args({ { "text", text } })));
        EXPECT_FALSE(ops::call("json.parse", args({ { "text", text }, { "format", "json5" } })));
        EXPECT_TRUE(ops::call("json.parse", args({ { "text", text }, { "format", "JSON5" } })));
    }
    // Malformed JSON5 of many kinds must fail with the same message prefix: empty input, a leading
    // zero, missing separators, unterminated strings and comments, a bare 0x or exponent, a lone
    // sign or dot, empty members, an octal-style escape, a partial keyword and a numeric key.
    for (auto const* text : { "", "01", "[1 2]", "{a 1}", "'abc", "\"a\nb\"", "/* open", "0x", "1e", ".", "+", "{,}", "[,]",
                              "'\\1'", "nul", "{1: 2}" }) {
        SCOPED_TRACE(text);
        auto result = ops::call("json.parse", args({ { "text", text }, { "format", "JSON5" } }));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("JSON5: invalid")) << result.error().message;
    }
    auto at = ops::call("json.parse", args({ { "text", "{\n  a: x\n}" }, { "format", "JSON5" } }));
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().message, "JSON5: invalid character 'x' at 2:6");
}

TEST(JsonPath, ClassicSyntax)
{
    // The "-1" member lets $[-1] test that a negative index on an object is read as a key. Book C
    // has no price, so $..price yields three numbers.
    const char* store = R"({"store":{"book":[{"title":"A","price":8},{"title":"B","price":12},{"title":"C"}],
        "bicycle":{"color":"red","price":19}},"name":"top","-1":"minus"})";
    // Builds the arguments for one query against the shared store document.
    auto path = [&](const char* p) { return args({ { "text", store }, { "path", p } }); };
    // Traced from the cases: a negative index on an array matches nothing, while the slice [-1:]
    // takes the last element. A union returns results in the order listed. Error positions are
    // 0-based: in "$.store[0" the unclosed bracket is at index 7, after "$", "." and the five
    // letters of "store". The text argument is also read as JSON5, and non-finite numbers come
    // back as null.
    run_cases({
        { "dot children", "jsonpath", path("$.store.bicycle.color"), R"(["red"])" },
        { "bracket names", "jsonpath", path("$['store'][\"bicycle\"]['color']"), R"(["red"])" },
        { "index", "jsonpath", path("$.store.book[1].title"), R"(["B"])" },
        { "negative index matches nothing", "jsonpath", path("$.store.book[-1]"), "[]" },
        { "negative index on an object is a key", "jsonpath", path("$[-1]"), R"(["minus"])" },
        { "last element by slice", "jsonpath", path("$.store.book[-1:].title"), R"(["C"])" },
        { "slice with step", "jsonpath", path("$.store.book[0:3:2].title"), R"(["A","C"])" },
        { "slice open start", "jsonpath", path("$.store.book[:2].title"), R"(["A","B"])" },
        { "union", "jsonpath", path("$.store.book[2,0].title"), R"(["C","A"])" },
        { "union of names", "jsonpath", path("$.store.bicycle['color','price']"), R"(["red",19])" },
        { "wildcard", "jsonpath", path("$.store.bicycle.*"), R"(["red",19])" },
        { "recursive descent in document order", "jsonpath", path("$..price"), "[8,12,19]" },
        { "recursive wildcard", "jsonpath", path("$.store.book[0]..*"), R"(["A",8])" },
        { "no match", "jsonpath", path("$.nothing.here"), "[]" },
        { "filter refused", "jsonpath", path("$.store.book[?(@.price < 10)]"), nullptr,
          "Eval [?(expr)] prevented in JSONPath expression." },
        { "script refused", "jsonpath", path("$.store.book[(@.length-1)]"), nullptr,
          "Eval [(expr)] prevented in JSONPath expression." },
        { "unterminated bracket", "jsonpath", path("$.store[0"), nullptr, "Invalid JSONPath expression at 7" },
        { "JSON5 document", "jsonpath", args({ { "text", "{a: [1, 2,], // c\n}" }, { "path", "$.a[1]" } }), "[2]" },
        { "non-finite becomes null", "jsonpath", args({ { "text", "[Infinity]" }, { "path", "$[0]" } }), "[null]" },
    });
    // The bare root path returns a one-element array that holds the whole document.
    auto root = ops::call("jsonpath", path("$"));
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, Json(JsonArray { parse(store) }));
}

TEST(YamlParse, Documents)
{
    auto yaml = [](const char* text) { return args({ { "text", text } }); };
    // From the cases: 0o17 reads as octal 15 and 0x1f as 31, while yes, 1_000 and anything tagged
    // !!str stay strings. Non-string keys are turned into text: a flow sequence becomes "[ x, y
    // ]", .inf becomes "Infinity" and 1.50 becomes "1.5". A << key is kept as an ordinary key. The
    // keys 1 and '1' both become "1" and the later one wins, but repeating the same key text is an
    // error. Errors give a 1-based line and column.
    run_cases({
        { "simple mapping", "yaml.parse", yaml("a: 1"), R"({"a":1})" },
        { "empty text", "yaml.parse", yaml(""), "null" },
        { "comment only", "yaml.parse", yaml("# nothing\n"), "null" },
        { "core schema", "yaml.parse",
          yaml("- ~\n- null\n- NULL\n- True\n- FALSE\n- 0o17\n- 0x1f\n- -12\n- +1.5e2\n- .5\n- yes\n- '1'\n- 1_000\n- !!str 12\n- 1.\n"),
          R"([null,null,null,true,false,15,31,-12,150,0.5,"yes","1","1_000","12",1])" },
        { "inf and nan become null", "yaml.parse", yaml("[.inf, -.Inf, .NaN]"), "[null,null,null]" },
        { "non-string keys", "yaml.parse", yaml("1: a\ntrue: b\n~: c\n.inf: d\n[x, y]: e\n1.50: f"),
          R"({"1":"a","true":"b","null":"c","Infinity":"d","[ x, y ]":"e","1.5":"f"})" },
        { "merge keys are ordinary", "yaml.parse", yaml("base: &b {x: 1}\nuse:\n  <<: *b\n  y: 2"),
          R"({"base":{"x":1},"use":{"<<":{"x":1},"y":2}})" },
        { "anchors and aliases", "yaml.parse", yaml("a: &x [1, 2]\nb: *x\nc: &s str\nd: *s"),
          R"({"a":[1,2],"b":[1,2],"c":"str","d":"str"})" },
        { "block scalars", "yaml.parse", yaml("a: |\n  x\n  y\nb: >-\n  p\n  q\n"), R"({"a":"x\ny\n","b":"p q"})" },
        { "explicit document", "yaml.parse", yaml("---\nk: v\n...\n"), R"({"k":"v"})" },
        { "same key text of different types", "yaml.parse", yaml("1: a\n'1': b"), R"({"1":"b"})" },
        { "repeated key", "yaml.parse", yaml("a: 1\nb: 2\na: 3"), nullptr, "Map keys must be unique at line 3, column 1" },
        { "several documents", "yaml.parse", yaml("a: 1\n---\nb: 2\n"), nullptr,
          "Source contains multiple documents; expected a single document at line 2, column 1" },
        { "unknown alias", "yaml.parse", yaml("a: *nope"), nullptr, "Aliased anchor not found: nope at line 1, column 4" },
        { "bad int tag", "yaml.parse", yaml("a: !!int x"), nullptr, "Invalid value for tag !!int at line 1, column 4" },
        { "syntax error names line and column", "yaml.parse", yaml("a: 1\n b: 2\n"), nullptr,
          "invalid multiline plain key at line 1, column 4" },
    });
}

TEST(YamlParse, AliasExpansionLimit)
{
    // The first level anchors nine plain strings.
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    const char* names = "abcdefghi";
    // Each later level b through i anchors a list of nine aliases to the level before it, so a
    // full expansion would need 9^9 strings. The parse must stop with the alias-count error
    // instead of building them.
    for (int level = 1; level < 9; ++level) {
        laughs += std::string(1, names[level]) + ": &" + names[level] + " [";
        // The ternary leaves out the comma before the first alias, so each list reads "*x, *x,
        // ...".
        for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + names[level - 1];
        laughs += "]\n";
    }
    auto result = ops::call("yaml.parse", args({ { "text", laughs } }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Excessive alias count indicates a resource exhaustion attack");

    // A scalar anchor: its own definition is the first use, so 49 aliases fit and the 50th does not.
    auto aliases = [](int n) {
        // Produces an anchored scalar followed by n alias entries.
        std::string text = "- &x 1\n";
        for (int i = 0; i < n; ++i) text += "- *x\n";
        return text;
    };
    EXPECT_TRUE(ops::call("yaml.parse", args({ { "text", aliases(49) } })));
    EXPECT_FALSE(ops::call("yaml.parse", args({ { "text", aliases(50) } })));
    // Nested expansions multiply: an anchor holding 4 uses of another costs 5 per use.
    std::string nested = "a: &a x\nb: &b [*a, *a, *a, *a]\nc: [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
    // With nine *b entries in c the document is still within the limit.
    EXPECT_TRUE(ops::call("yaml.parse", args({ { "text", nested } })));
    // The ']' after "c:" closes c's flow list. Replacing it with ", *b]" adds a tenth alias, and
    // that one extra entry pushes the count past the limit.
    nested.replace(nested.find(']', nested.find("c:")), 1, ", *b]");
    auto over = ops::call("yaml.parse", args({ { "text", nested } }));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Excessive alias count indicates a resource exhaustion attack");
}

TEST(YamlStringify, Shapes)
{
    // Strings that would read back as another type or as YAML syntax are double-quoted: "true",
    // "1.0", "~", "-", "- a", "a: b", leading or trailing spaces, and " #". "yes" stays plain,
    // matching the reader, which keeps yes as a string. Integer-like keys come first and are
    // quoted. A string that starts with a double quote is single-quoted. Multi-line text uses a
    // literal block, with the indentation indicator 2 when the first line starts with spaces, and
    // "-" when there is no final newline. Control characters are escaped.
    struct { const char* json; const char* yaml; } cases[] = {
        { R"({"a":1})", "a: 1\n" },
        { R"({"a":[1,"x"],"b":{"c":null,"d":true}})", "a:\n  - 1\n  - x\nb:\n  c: null\n  d: true\n" },
        { R"([{"a":1,"b":[2]},[3,4],[],{}])", "- a: 1\n  b:\n    - 2\n- - 3\n  - 4\n- []\n- {}\n" },
        { R"(["true","1.0","null","","- a","a: b"," x","x ","a #b","#c","0x1F","~","-","yes"])",
          "- \"true\"\n- \"1.0\"\n- \"null\"\n- \"\"\n- \"- a\"\n- \"a: b\"\n- \" x\"\n- \"x \"\n- \"a #b\"\n- \"#c\"\n- \"0x1F\"\n- \"~\"\n- \"-\"\n- yes\n" },
        { R"({"2":"b","1":"a","k":"say \"hi\"","q":"\"hi\" there"})", "\"1\": a\n\"2\": b\nk: say \"hi\"\nq: '\"hi\" there'\n" },
        { R"({"text":"line1\nline2\n"})", "text: |\n  line1\n  line2\n" },
        { R"(["  indented\nnext"])", "- |2-\n    indented\n  next\n" },
        { R"("tab\tand\u0001")", "\"tab\\tand\\x01\"\n" },
        { "{}", "{}\n" },
        { "[]", "[]\n" },
        { "\"plain\"", "plain\n" },
        { "1e+21", "1e+21\n" },
    };
    // Each JSON input must give exactly the expected YAML text, including the final newline.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = ops::call("yaml.stringify", args({ { "text", c.json } }));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->as_string(), c.yaml);
    }
    std::string words;
    // Thirty words joined by single spaces make one long line that forces folding.
    for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
    auto folded = *ops::write_yaml(args({ { "k", words } }));
    // Checks every newline-terminated line of the folded output. end - start leaves out the
    // newline itself, so each line holds at most 80 characters.
    for (size_t start = 0, end; (end = folded.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << folded;
    // Reading the folded YAML back must give the original single-spaced text, so folding changes
    // only the layout.
    EXPECT_EQ(*ops::parse_yaml(folded), args({ { "k", words } }));
    // Text that is not valid JSON fails; the message is not checked.
    EXPECT_FALSE(ops::call("yaml.stringify", args({ { "text", "{bad" } })));

    // No YAML reader takes a lone surrogate back, in a value or in a key; a surrogate pair is fine.
    for (const char* json : { R"(["ok","x\ud800"])", R"({"\udc00":1})" }) {
        auto refused = ops::call("yaml.stringify", args({ { "text", json } }));
        ASSERT_FALSE(refused) << json;
        EXPECT_EQ(refused.error().message, "YAML cannot hold a lone surrogate");
    }
    // An escaped surrogate pair forms one valid code point, so the output is accepted and reads
    // back as that emoji.
    auto pair = ops::call("yaml.stringify", args({ { "text", R"("\ud83d\udc4b")" } }));
    ASSERT_TRUE(pair);
    EXPECT_EQ(*ops::parse_yaml(pair->as_string()), Json("👋"));
}

}

namespace {

// Operations that answer with JSON text: the text is compared as a parsed value.
void expect_json_text(const char* op, const Json& arguments, const char* expected)
{
    // An ASSERT in a helper returns only from the helper, so the caller's loop goes on to the next
    // case.
    auto result = ops::call(op, arguments);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->is_string());
    EXPECT_EQ(parse(result->as_string()), parse(expected)) << result->as_string();
    // The text itself follows the output convention: two-space indentation, JavaScript member order.
    EXPECT_EQ(result->as_string(), ops::json_text(parse(result->as_string())));
}

// Checks that the call fails and that the message matches exactly.
void expect_failure(const char* op, const Json& arguments, const char* message)
{
    auto result = ops::call(op, arguments);
    ASSERT_FALSE(result) << result->stringify();
    EXPECT_EQ(result.error().message, message);
}

// Compares the returned string byte for byte; CSV and PHP output depend on exact quoting and line
// breaks.
void expect_text(const char* op, const Json& arguments, std::string_view expected)
{
    auto result = ops::call(op, arguments);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->as_string(), expected);
}

TEST(Csv, Encode)
{
    // From the cases: the header is the union of the objects' keys, with integer-like keys first
    // ("1","2","b"). Only a literal false turns the header off; 0 still writes it. Rows are joined
    // by CRLF with no final line break. Nested values are written as JSON and quoted. quote:true
    // quotes every cell except null, which stays empty. Cells holding the delimiter, a quote, CR,
    // LF, a BOM, or a leading or trailing space are quoted. A real tab and ";" are accepted as
    // delimiters, while the two-character "\\t" and ":" are refused.
    struct { const char* name; Json arguments; const char* csv; const char* message; } cases[] = {
        { "objects with header", args({ { "text", R"([{"a":"x,y","b":"中文"}])" } }), "a,b\r\n\"x,y\",中文", nullptr },
        { "union of keys, missing cells empty", args({ { "text", R"([{"a":1},{"b":true,"a":null}])" } }), "a,b\r\n1,\r\n,true", nullptr },
        { "index keys first", args({ { "text", R"([{"b":1,"2":2,"1":3}])" } }), "1,2,b\r\n3,2,1", nullptr },
        { "header false", args({ { "text", R"([{"a":1}])" }, { "header", false } }), "1", nullptr },
        { "header 0 still writes it", args({ { "text", R"([{"a":1}])" }, { "header", 0 } }), "a\r\n1", nullptr },
        { "rows, nested values as JSON", args({ { "text", R"([[1,"a\"b",{"k":[1]}],[" lead","trail ",null]])" } }),
          "1,\"a\"\"b\",\"{\"\"k\"\":[1]}\"\r\n\" lead\",\"trail \",", nullptr },
        { "quote all but not null", args({ { "text", R"([[1,null,"x"]])" }, { "quote", true } }), "\"1\",,\"x\"", nullptr },
        { "line breaks and BOM quoted", args({ { "text", "[[\"a\\nb\",\"c\\rd\",\"\\ufeffe\"]]" } }), "\"a\nb\",\"c\rd\",\"\xEF\xBB\xBF" "e\"", nullptr },
        { "tab delimiter", args({ { "text", R"([["a\tb","c"]])" }, { "delimiter", "\t" } }), "\"a\tb\"\tc", nullptr },
        { "semicolon delimiter", args({ { "text", R"([["a;b","c,d"]])" }, { "delimiter", ";" } }), "\"a;b\";c,d", nullptr },
        { "empty array", args({ { "text", "[]" } }), "", nullptr },
        { "mixed shapes", args({ { "text", R"([{"a":1},[1]])" } }), nullptr, "CSV rows must use a consistent shape" },
        { "null element", args({ { "text", R"([{"a":1},null])" } }), nullptr, "Expected an array of objects or rows" },
        { "not an array", args({ { "text", R"({"a":1})" } }), nullptr, "Expected an array of objects or rows" },
        { "backslash t refused", args({ { "text", "[[1]]" }, { "delimiter", "\\t" } }), nullptr, "Unsupported CSV delimiter" },
        { "colon refused", args({ { "text", "[[1]]" }, { "delimiter", ":" } }), nullptr, "Unsupported CSV delimiter" },
    };
    // A case with a message must fail with it; any other case must produce exactly the csv text.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message) expect_failure("csv.encode", c.arguments, c.message);
        else expect_text("csv.encode", c.arguments, c.csv);
    }
    // Input that is not valid JSON fails before any CSV is written.
    EXPECT_FALSE(ops::call("csv.encode", args({ { "text", "[" } })));
}

TEST(Csv, Decode)
{
    // From the cases: the first row supplies the keys. Empty lines are skipped, but a line of
    // spaces is a row. With LF breaks, a lone CR stays inside the cell. With dynamic typing,
    // "true"/"false" become booleans, an empty cell becomes null, and forms such as -.5, +2 and 1.
    // become numbers, while 0x1, 1e999 and +1e308 stay strings and -1e-400 becomes 0. Header names
    // are never typed. Spaces between a closing quote and the delimiter are allowed, but any other
    // text after a closing quote is an error.
    struct { const char* name; Json arguments; const char* json; const char* message; } cases[] = {
        { "header and quoted comma", args({ { "text", "a,b\r\n\"x,y\",中文" } }), R"([{"a":"x,y","b":"中文"}])", nullptr },
        { "LF, empty lines skipped", args({ { "text", "a,b\n\n1,2\n\n" } }), R"([{"a":"1","b":"2"}])", nullptr },
        { "CR line breaks", args({ { "text", "a\r1\r2" } }), R"([{"a":"1"},{"a":"2"}])", nullptr },
        { "LF style keeps a stray CR", args({ { "text", "a\nx\ry\n" }, { "header", false } }), R"([["a"],["x\ry"]])", nullptr },
        { "line of spaces is a row", args({ { "text", "a\n  \n" }, { "header", false } }), R"([["a"],["  "]])", nullptr },
        { "quoted field across lines", args({ { "text", "a,b\r\n\"1\r\n2\",\"say \"\"hi\"\"\"" } }), R"([{"a":"1\r\n2","b":"say \"hi\""}])", nullptr },
        { "dynamic typing", args({ { "text", "9007199254740991,9007199254740990,true,false,,1.5e3,-.5,+2,1.,0x1,1e999,abc" }, { "header", false }, { "dynamic", true } }),
          R"([["9007199254740991",9007199254740990,true,false,null,1500,-0.5,2,1,"0x1","1e999","abc"]])", nullptr },
        { "header names never typed", args({ { "text", "1,true\n2,false" }, { "dynamic", true } }), R"([{"1":2,"true":false}])", nullptr },
        { "without dynamic all strings", args({ { "text", "1,true,\n" }, { "header", false } }), R"([["1","true",""]])", nullptr },
        { "trailing delimiter adds a cell", args({ { "text", "a,\n" }, { "header", false } }), R"([["a",""]])", nullptr },
        { "header alone", args({ { "text", "a,b\r\n" } }), "[]", nullptr },
        { "nothing", args({ { "text", "" } }), "[]", nullptr },
        { "tab delimiter", args({ { "text", "a\tb\n1\t2" }, { "delimiter", "\t" } }), R"([{"a":"1","b":"2"}])", nullptr },
        { "space before delimiter after quote", args({ { "text", "\"a\"  ,b" }, { "header", false } }), R"([["a","b"]])", nullptr },
        { "doubled quotes in neighbouring cells", args({ { "text", "\"\"\"a\"\"\",\"\"\"\",\"b\"\"\"\"c\"\n\"\"\"\",x" }, { "header", false } }),
          R"([["\"a\"","\"","b\"\"c"],["\"","x"]])", nullptr },
        { "typed zeros and extremes", args({ { "text", "-0,-1e-400,+1e308,.5e1,-00012" }, { "header", false }, { "dynamic", true } }),
          R"([[0,0,"+1e308",5,-12]])", nullptr },
        { "duplicate headers", args({ { "text", "a,a\n1,2" } }), nullptr, "CSV headers must be unique" },
        { "short row", args({ { "text", "a,b\n1" } }), nullptr, "CSV row has a different number of columns from its header" },
        { "unterminated", args({ { "text", "a\n\"open" } }), nullptr, "Quoted field unterminated" },
        { "malformed trailing quote", args({ { "text", "\"a\"b,c" } }), nullptr, "Trailing quote on quoted field is malformed" },
        { "bad delimiter", args({ { "text", "a" }, { "delimiter", "\\t" } }), nullptr, "Unsupported CSV delimiter" },
    };
    // Decoding returns JSON text, so the result is compared as a parsed value and checked for
    // canonical layout.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message) expect_failure("csv.decode", c.arguments, c.message);
        else expect_json_text("csv.decode", c.arguments, c.json);
    }
}

TEST(Php, ReadLiterals)
{
    // Implicit keys continue after the largest integer key so far, and negative keys leave the
    // counter at 0. Keys are normalised: null becomes "", true 1, false 0, and 1.9 truncates to 1,
    // so 1.9 => 4 overwrites true => 2 in place, while '07' stays a string. Error positions are
    // 0-based: in "[1 2]" the 2 is at index 3. 9007199254740992 is 2^53, the first integer
    // refused. Single-quoted strings unescape only \' and \\, and an unknown escape such as \q
    // keeps its backslash.
    struct { const char* name; const char* text; const char* json; const char* message; } cases[] = {
        { "nested array", "array('a' => 1, 'b' => [true, null])", R"({"a":1,"b":[true,null]})", nullptr },
        { "next free key", "[5 => 'a', 'b']", R"({"5":"a","6":"b"})", nullptr },
        { "list", "<?php return ['x', \"y\", 1.5, -2, .5, 1e3, ARRAY ( ),]; ?>", R"(["x","y",1.5,-2,0.5,1000,[]])", nullptr },
        { "key normalisation", "[null => 1, true => 2, false => 3, 1.9 => 4, '07' => 5]", R"({"":1,"1":4,"0":3,"07":5})", nullptr },
        { "repeated key keeps position", "['a' => 1, 'b' => 2, 'a' => 3]", R"({"a":3,"b":2})", nullptr },
        { "negative keys leave the counter at 0", "[-5 => 'a', 'b']", R"({"-5":"a","0":"b"})", nullptr },
        { "counter follows the largest key", "[3 => 'a', 1 => 'b', 'c']", R"({"3":"a","1":"b","4":"c"})", nullptr },
        { "octal", "[017, 0]", "[15,0]", nullptr },
        { "single-quoted escapes", R"('a\'b\\c\n')", R"("a'b\\c\\n")", nullptr },
        { "double-quoted escapes", R"("t\tn\n\$\x41\101\u{4e2d}\e\q")", "\"t\\tn\\n$AA中\\u001b\\\\q\"", nullptr },
        { "raw bytes form UTF-8", R"("\xe4\xb8\xad")", R"("中")", nullptr },
        { "constants any case", "[TRUE, False, NULL]", "[true,false,null]", nullptr },
        { "hex is not data", "0x1A", nullptr, "Unexpected PHP input at 1" },
        { "interpolation", "\"$x\"", nullptr, "PHP interpolation is not supported" },
        { "missing comma", "[1 2]", nullptr, "Expected , at 3" },
        { "array key", "[[1] => 2]", nullptr, "Invalid PHP array key" },
        { "octal digit", "[019]", nullptr, "Invalid PHP octal integer" },
        { "too big", "9007199254740992", nullptr, "PHP number exceeds JSON precision" },
        { "not finite", "1e999", nullptr, "PHP number exceeds JSON precision" },
        { "unterminated", "'abc", nullptr, "Unterminated PHP string" },
        { "backslash at end", "'abc\\", nullptr, "Unterminated PHP string" },
        { "hex escape", R"("\xZ")", nullptr, "Invalid PHP hex escape" },
        { "unicode brace", R"("\u1234")", nullptr, "Invalid PHP Unicode escape" },
        { "unicode range", R"("\u{110000}")", nullptr, "Invalid PHP Unicode escape" },
        { "unicode surrogate", R"("\u{D800}")", nullptr, "Invalid PHP Unicode scalar" },
        { "bad raw bytes", R"("\xff")", nullptr, "The encoded data was not valid for encoding utf-8" },
        { "a function call", "foo()", nullptr, "Only PHP data literals are supported at 0" },
        { "constant word prefix", "[nullable]", nullptr, "Only PHP data literals are supported at 1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message) expect_failure("php.parse", args({ { "text", c.text } }), c.message);
        else expect_json_text("php.parse", args({ { "text", c.text } }), c.json);
    }
    // Exactly 100 nested brackets parse.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    EXPECT_TRUE(ops::call("php.parse", args({ { "text", deep } })));
    // Wrapping the same text in one more pair, for 101 levels, exceeds the depth limit.
    expect_failure("php.parse", args({ { "text", "[" + deep + "]" } }), "PHP data is too complex");
    // A flat list of 100000 elements also fails as too complex, so size is limited separately from
    // depth.
    std::string many = "[";
    for (int i = 0; i < 100000; ++i) many += "1,";
    expect_failure("php.parse", args({ { "text", many + "]" } }), "PHP data is too complex");
}

TEST(Php, WriteAndSerialize)
{
    expect_text("php.stringify", args({ { "text", R"({"a":1,"b":[true,null,"it's \\"],"c":{},"2":2.5})" } }),
        "[\n  '2' => 2.5,\n  'a' => 1,\n  'b' => [\n    true,\n    null,\n    'it\\'s \\\\'\n  ],\n  'c' => []\n]");
    expect_text("php.stringify", args({ { "text", "\"x\"" } }), "'x'");
    // 101 levels, one more than php.parse accepts, is refused when writing too.
    std::string deep(101, '[');
    deep += std::string(101, ']');
    expect_failure("php.stringify", args({ { "text", deep } }), "PHP data is too complex");

    // String lengths count UTF-8 bytes, so "中" is s:3. Booleans are b:1 and b:0, null is N, and
    // non-integers are d:. Keys such as "10" and "-3" become i: keys, while "07" stays s: because
    // of its leading zero. Without format the text is read as a PHP literal, which is why the
    // fifth case reports the literal reader's error; format "JSON" reads JSON instead.
    struct { const char* name; Json arguments; const char* serialized; const char* message; } cases[] = {
        { "chinese key and value", args({ { "text", "['中' => '文']" } }), "a:1:{s:3:\"中\";s:3:\"文\";}", nullptr },
        { "scalars", args({ { "text", "[null, true, false, 1, -2.5, 'x']" } }), "a:6:{i:0;N;i:1;b:1;i:2;b:0;i:3;i:1;i:4;d:-2.5;i:5;s:1:\"x\";}", nullptr },
        { "integer-like keys", args({ { "text", R"({"b":1,"10":2,"-3":3,"07":4})" }, { "format", "JSON" } }),
          "a:4:{i:10;i:2;s:1:\"b\";i:1;i:-3;i:3;s:2:\"07\";i:4;}", nullptr },
        { "imprecise integer", args({ { "text", "1e20" }, { "format", "JSON" } }), nullptr, "PHP integer exceeds JSON precision" },
        { "literal reader errors", args({ { "text", "0x1A" } }), nullptr, "Unexpected PHP input at 1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message) expect_failure("php.serialize", c.arguments, c.message);
        else expect_text("php.serialize", c.arguments, c.serialized);
    }
    // The depth limit also applies when the input is read as JSON.
    expect_failure("php.serialize", args({ { "text", deep }, { "format", "JSON" } }), "PHP data is too complex");
}

TEST(Php, Unserialize)
{
    // Lengths are in bytes: 中文 is two 3-byte characters, so s:6. Whitespace around the data is
    // accepted. Integer keys 0..n-1 in order give a list; any other keys, even the same keys out
    // of order, give an object. A declared length of 99 is reported as a bad length, while 5 with
    // only four bytes left is reported as a truncated string.
    struct { const char* name; const char* text; const char* json; const char* message; } cases[] = {
        { "string by bytes", "s:6:\"中文\";", R"("中文")", nullptr },
        { "list", " a:2:{i:0;b:1;i:1;d:0.5;} ", "[true,0.5]", nullptr },
        { "map", "a:2:{s:1:\"a\";N;i:5;i:-3;}", R"({"a":null,"5":-3})", nullptr },
        { "out of order is a map", "a:2:{i:1;i:1;i:0;i:0;}", R"({"1":1,"0":0})", nullptr },
        { "object", "O:8:\"stdClass\":0:{}", nullptr, "PHP objects and references are not supported" },
        { "reference", "a:1:{i:0;R:1;}", nullptr, "PHP objects and references are not supported" },
        { "bad delimiter", "i;5;", nullptr, "Invalid serialized PHP delimiter" },
        { "truncated", "a:1:{i:0;", nullptr, "Truncated PHP data" },
        { "boolean", "b:2;", nullptr, "Invalid PHP boolean" },
        { "number", "i:1.5;", nullptr, "Invalid or imprecise PHP number" },
        { "imprecise", "i:9007199254740992;", nullptr, "Invalid or imprecise PHP number" },
        { "length", "s:x:\"\";", nullptr, "Invalid PHP length" },
        { "length beyond input", "s:99:\"ab\";", nullptr, "Invalid PHP length" },
        { "string beyond end", "s:5:\"ab\";", nullptr, "Truncated PHP string" },
        { "key type", "a:1:{N;i:1;}", nullptr, "Invalid PHP key" },
        { "trailing", "N;N;", nullptr, "Trailing serialized PHP data" },
        { "bad UTF-8", "s:1:\"\xff\";", nullptr, "The encoded data was not valid for encoding utf-8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message) expect_failure("php.unserialize", args({ { "text", c.text } }), c.message);
        else expect_json_text("php.unserialize", args({ { "text", c.text } }), c.json);
    }
    std::string deep;
    // Builds 101 nested one-element arrays, closed by N; and 101 braces, one level past the depth
    // limit.
    for (int i = 0; i < 101; ++i) deep += "a:1:{i:0;";
    deep += "N;" + std::string(101, '}');
    expect_failure("php.unserialize", args({ { "text", deep } }), "PHP data is too complex");
}

TEST(Color, Convert)
{
    // From the cases: hex values are trimmed, short forms are expanded (#ABC becomes #aabbcc) and
    // output in lower case. Alpha is rounded to two decimals before being written back as hex: 8/f
    // in #0f08 is 136/255 = 0.533, which rounds to 0.53, and 0.53 × 255 = 135.15 gives 0x87.
    // Channels are clamped and rounded: 300 becomes 255, -5 becomes 0, 127.5 becomes 128. Hues
    // wrap, so -120deg is 240 and 0.5turn is 180. Luminance matches weights 0.299, 0.587 and 0.114
    // on 0–1 channels: red 0.3, green 0.59, #aabbcc 0.72.
    struct { const char* text; const char* json; } cases[] = {
        { "#ff0000", R"j({"hex":"#ff0000","rgb":"rgb(255, 0, 0)","hsl":"hsl(0, 100%, 50%)","hsv":{"h":0,"s":100,"v":100,"a":1},"alpha":1,"luminance":0.3,"dark":true})j" },
        { " #ABC ", R"j({"hex":"#aabbcc","rgb":"rgb(170, 187, 204)","hsl":"hsl(210, 25%, 73%)","hsv":{"h":210,"s":17,"v":80,"a":1},"alpha":1,"luminance":0.72,"dark":false})j" },
        { "transparent", R"j({"hex":"#00000000","rgb":"rgba(0, 0, 0, 0)","hsl":"hsla(0, 0%, 0%, 0)","hsv":{"h":0,"s":0,"v":0,"a":0},"alpha":0,"luminance":0,"dark":true})j" },
        { "#0f08", R"j({"hex":"#00ff0087","rgb":"rgba(0, 255, 0, 0.53)","hsl":"hsla(120, 100%, 50%, 0.53)","hsv":{"h":120,"s":100,"v":100,"a":0.53},"alpha":0.53,"luminance":0.59,"dark":false})j" },
        { "rgba(300, -5, 127.5, 50%)", R"j({"hex":"#ff008080","rgb":"rgba(255, 0, 128, 0.5)","hsl":"hsla(330, 100%, 50%, 0.5)","hsv":{"h":330,"s":100,"v":100,"a":0.5},"alpha":0.5,"luminance":0.36,"dark":true})j" },
        { "rgb(0 0 255 / 0.25)", R"j({"hex":"#0000ff40","rgb":"rgba(0, 0, 255, 0.25)","hsl":"hsla(240, 100%, 50%, 0.25)","hsv":{"h":240,"s":100,"v":100,"a":0.25},"alpha":0.25,"luminance":0.11,"dark":true})j" },
        { "RGB(100%, 50%, 0%)", R"j({"hex":"#ff8000","rgb":"rgb(255, 128, 0)","hsl":"hsl(30, 100%, 50%)","hsv":{"h":30,"s":100,"v":100,"a":1},"alpha":1,"luminance":0.59,"dark":false})j" },
        { "hsl(0.5turn, 100%, 25%)", R"j({"hex":"#008080","rgb":"rgb(0, 128, 128)","hsl":"hsl(180, 100%, 25%)","hsv":{"h":180,"s":100,"v":50,"a":1},"alpha":1,"luminance":0.35,"dark":true})j" },
        { "hsla(-120deg 50% 50% / 1)", R"j({"hex":"#4040bf","rgb":"rgb(64, 64, 191)","hsl":"hsl(240, 50%, 50%)","hsv":{"h":240,"s":67,"v":75,"a":1},"alpha":1,"luminance":0.31,"dark":true})j" },
        { "RebeccaPurple", R"j({"hex":"#663399","rgb":"rgb(102, 51, 153)","hsl":"hsl(270, 50%, 40%)","hsv":{"h":270,"s":67,"v":60,"a":1},"alpha":1,"luminance":0.31,"dark":true})j" },
    };
    // Each input's full result must match the expected object, including the order of its members.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = ops::call("color.convert", args({ { "text", c.text } }));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->stringify(), parse(c.json).stringify()); // member order matters
    }
    // Invalid inputs include mixing percentages and plain numbers in rgb, a two-digit hex, non-hex
    // digits, too few or too many components, an hsl saturation without %, an unknown name, empty
    // text, a trailing comma, trailing text and an unknown angle unit. All give one generic
    // message.
    for (auto const* text : { "rgb(100%, 0, 0)", "#12", "#ggg", "rgb(1,2)", "rgb(1 2 3 4)", "hsl(10, 50, 50%)", "blurple", "", "rgb(1, 2, 3,)",
                              "rgb(1,2,3) x", "hsl(1foo, 1%, 1%)" }) {
        SCOPED_TRACE(text);
        expect_failure("color.convert", args({ { "text", text } }), "Invalid CSS color");
    }
}

TEST(Cron, DescriptionsAndErrors)
{
    // Covers five-field expressions, six-field expressions whose first field is seconds, the
    // @yearly macro, and the L, # and W forms. Each has an English and a zh_CN description.
    struct { const char* expression; const char* en; const char* zh; } cases[] = {
        { "*/5 * * * *", "Every 5 minutes", "每 5 分钟" },
        { "0 9 * * 1-5", "At 09:00, Monday through Friday", "在 09:00，星期一至星期五" },
        { "@yearly", "At 00:00, on day 1 of the month, only in January", "在 00:00，每月第 1 天，仅在一月" },
        { "* * * * *", "Every minute", "每分钟" },
        { "30 14 L * *", "At 14:30, on the last day of the month", "在 14:30，每月最后一天" },
        { "0 0 * * 5#3", "At 00:00, on the third Friday of the month", "在 00:00，每月第 3 个星期五" },
        { "15 10 15W * *", "At 10:15, on the weekday nearest day 15 of the month", "在 10:15，每月最接近第 15 天的工作日" },
        { "*/10 * 9-17 * * MON,FRI", "Every 10 seconds, between 09:00 and 17:59, only on Monday and Friday", "每 10 秒，在 09:00 至 17:59 之间，仅在星期一、星期五" },
        { "0 0,30 8,20 * * *", "At 08:00, 08:30, 20:00 and 20:30", "在 08:00、08:30、20:00、20:30" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expression);
        // A fixed start makes the run times repeatable. Without count, five next times are
        // returned.
        auto en = ops::call("cron.parse", args({ { "text", c.expression }, { "start", "2024-01-01T00:00:00Z" } }));
        ASSERT_TRUE(en) << en.error().message;
        EXPECT_EQ(en->get("description")->as_string(), c.en);
        EXPECT_EQ(en->get("next")->as_array().size(), 5u);
        auto zh = ops::call("cron.parse", args({ { "text", c.expression }, { "start", "2024-01-01T00:00:00Z" }, { "language", "zh_CN" } }));
        ASSERT_TRUE(zh);
        EXPECT_EQ(zh->get("description")->as_string(), c.zh);
    }
    // count must be from 1 to 20. Seven fields are too many and three too few. February 30 never
    // occurs, so no run times can be found. The last case has both a bad start and a bad zone and
    // reports the start, so the start is checked first.
    struct { Json arguments; const char* message; } failures[] = {
        { args({ { "text", "* * * * *" }, { "count", 21 } }), "Expected an integer from 1 to 20" },
        { args({ { "text", "* * * * * * *" } }), "Invalid cron expression, too many fields" },
        { args({ { "text", "* * *" } }), "Invalid cron expression, too few fields" },
        { args({ { "text", "61 * * * *" } }), "Value 61 is out of range 0-59 in the minute field" },
        { args({ { "text", "*/0 * * * *" } }), "Invalid step \"0\" in the minute field" },
        { args({ { "text", "5-1 * * * *" } }), "Invalid range 5-1 in the minute field" },
        { args({ { "text", "* * * FOO *" } }), "Invalid value \"FOO\" in the month field" },
        { args({ { "text", "@often" } }), "Unknown cron macro @often" },
        { args({ { "text", "0 0 30 2 *" } }), "Unable to find enough run times for this cron expression" },
        { args({ { "text", "* * * * *" }, { "zone", "Mars/Base" } }), "Invalid time zone specified: Mars/Base" },
        { args({ { "text", "* * * * *" }, { "start", "yesterday" } }), "Invalid start date" },
        { args({ { "text", "* * * * *" }, { "start", "2024-02-30" } }), "Invalid start date" },
        { args({ { "text", "* * * * *" }, { "start", "nope" }, { "zone", "Mars/Base" } }), "Invalid start date" },
    };
    for (auto const& f : failures) {
        SCOPED_TRACE(f.message);
        expect_failure("cron.parse", f.arguments, f.message);
    }
    // A start without an offset is a wall-clock time in the zone.
    auto shanghai = ops::call("cron.parse", args({ { "text", "0 10 * * *" }, { "zone", "Asia/Shanghai" }, { "start", "2024-01-01T09:59:59.5" }, { "count", 1 } }));
    ASSERT_TRUE(shanghai) << shanghai.error().message;
    EXPECT_EQ(shanghai->get("next")->stringify(), R"([{"utc":"2024-01-01T02:00:00.000Z","local":"2024-01-01 10:00:00","timezone":"Asia/Shanghai"}])");
    // An empty zone falls back to UTC. A start exactly at 12:00Z gives first run on the next day,
    // so a start that matches the schedule is not itself returned.
    auto utc = ops::call("cron.parse", args({ { "text", "0 12 * * *" }, { "zone", "" }, { "start", "2024-03-10T12:00:00Z" }, { "count", 2 } }));
    ASSERT_TRUE(utc) << utc.error().message;
    EXPECT_EQ(utc->get("next")->stringify(),
        R"([{"utc":"2024-03-11T12:00:00.000Z","local":"2024-03-11 12:00:00","timezone":"UTC"},{"utc":"2024-03-12T12:00:00.000Z","local":"2024-03-12 12:00:00","timezone":"UTC"}])");
}

}
