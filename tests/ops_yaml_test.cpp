// "yaml.parse" against the YAML 1.2 syntax: input a YAML 1.1 reader refuses or misreads, input it wrongly
// accepts, and the composer's own rules (one document, unique keys, the alias limit, positions in messages).
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ops/data/formats.h"
#include "ops/operation.h"

using larkspan::Json;
using larkspan::JsonObject;
namespace ops = larkspan::ops;

namespace {

// Either the expected value as JSON text, or the expected message.
struct Case {
    const char* name;
    std::string text;
    const char* json = nullptr;
    const char* message = nullptr;
};

// Builds a row that expects success, with the value as JSON text, or a row that expects failure,
// with the whole message including line and column. Each helper sets exactly one of json and
// message, and run takes the failure branch whenever message is non-null.
Case valid(const char* name, std::string text, const char* json) { return { name, std::move(text), json, nullptr }; }
Case invalid(const char* name, std::string text, const char* message) { return { name, std::move(text), nullptr, message }; }

// Each row's text goes in as the "text" member of an argument object to the "yaml.parse"
// operation, through the same ops::call path as any other operation. ASSERT inside this helper
// returns from run, so the first row whose success or failure is wrong ends the remaining rows of
// that test.
void run(const std::vector<Case>& cases)
{
    for (auto const& c : cases) {
        // All rows of one TEST share a single test body, so the trace is what names the failing
        // row in the output.
        SCOPED_TRACE(c.name);
        auto result = ops::call("yaml.parse", Json(JsonObject { { "text", Json(c.text) } }));
        if (c.message) {
            // The streamed text is only evaluated when the assertion fails, which is when result
            // holds a value, so stringify has something to print.
            ASSERT_FALSE(result) << result->stringify();
            // Messages are compared whole, so a change in wording, line or column fails the row,
            // not just a change from failure to success.
            EXPECT_EQ(result.error().message, c.message);
        } else {
            ASSERT_TRUE(result) << result.error().message;
            // The expectation is parsed into the same Json type and compared as a value, so
            // spacing in the expected text does not matter but numbers versus strings do: "1" and
            // 1 differ.
            auto expected = Json::parse(c.json);
            // Catches a malformed expectation in the table itself before it can be compared.
            ASSERT_TRUE(expected) << c.json;
            EXPECT_EQ(*result, *expected) << result->stringify();
        }
    }
}

TEST(Yaml12, TabsAsSeparationSpace)
{
    // A tab may separate tokens but never indent. "-\t-1" reads as the number -1 because the tab
    // is only separation after the entry indicator, while "-\t-" fails because the second dash
    // would start a nested entry indented by the tab; the reported column 2 is the tab.
    run({
        valid("tab after indentation", "foo:\n \tbar\n", R"({"foo":"bar"})"),
        valid("tab after a value indicator", "a:\t1\n", R"({"a":1})"),
        valid("tab after an entry indicator", "- \ta\n-\tb\n", R"(["a","b"])"),
        valid("tabs in a flow sequence", "[\ta,\tb\t]\n", R"(["a","b"])"),
        valid("tab before a comment", "a: 1\t# c\n", R"({"a":1})"),
        valid("tab line inside a block scalar", "foo: |\n \t\nbar: 1\n", R"({"foo":"\t\n","bar":1})"),
        valid("tab then a scalar that starts with a dash", "-\t-1\n", "[-1]"),
        invalid("tab as indentation", "a:\n\tb: 1\n", "tab character may not be used as indentation at line 2, column 1"),
        invalid("tab before a nested entry", "-\t-\n", "cannot use tab for indentation of block entry at line 1, column 2"),
        invalid("tab indenting flow content in a block", "- [\n\tfoo,\n foo\n ]\n",
                "tab character may not be used as indentation at line 2, column 1"),
        invalid("tab indenting a block scalar", "foo: |\n\t\nbar: 1\n",
                "invalid tab character as indent instead of space at line 2, column 1"),
    });
}

TEST(Yaml12, FlowCollectionsAcrossLines)
{
    // "{a:1}" shows that a colon needs a following space or flow indicator to be a value
    // indicator, so the whole "a:1" is one plain key with a null value. In "[a,,b]" the refusal
    // points at column 4, the second comma.
    run({
        valid("value indicator on the next line", "{\"foo\"\n: \"bar\"}\n", R"({"foo":"bar"})"),
        valid("value right after a quoted key", R"({"a":1,"b":[2],"c":d})", R"({"a":1,"b":[2],"c":"d"})"),
        valid("entries across lines", "{a: [1,\n2],\nb: c}", R"({"a":[1,2],"b":"c"})"),
        valid("indented continuation under a key", "key: {a: 1,\n  b: 2}\n", R"({"key":{"a":1,"b":2}})"),
        valid("multi-line quoted key in a flow mapping", "{\"a\nb\": c}", R"({"a b":"c"})"),
        valid("pairs in a flow sequence", "[ \"a\":1, b: c, d ]", R"([{"a":1},{"b":"c"},"d"])"),
        valid("colon without space is part of a plain key", "{a:1}", R"({"a:1":null})"),
        valid("keys without values", "{ a: , b }", R"({"a":null,"b":null})"),
        invalid("flow content less indented than its block", "---\nflow: [a,\nb,\nc]\n",
                "wrongly indented flow sequence at line 3, column 1"),
        invalid("flow mapping content at column 1", "k: {\nk\n:\nv\n}\n", "wrongly indented flow mapping at line 2, column 1"),
        invalid("empty entry", "[a,,b]", "flow sequence with invalid extra comma at line 1, column 4"),
        invalid("value indicator on the line after a pair's key", "---\n[ key\n  : value ]\n",
                "Illegal placement of ':' indicator at line 3, column 3"),
    });
}

// A pair inside a flow sequence has an implicit key, which stays on one line.
TEST(Yaml12, FlowSequencePairKeys)
{
    // An explicit "?" key may run over lines and its pieces fold into "foo bar". Implicit keys,
    // plain or quoted, may not, and the message points at where the key starts: column 3 after "[
    // ", column 2 at the quote.
    run({
        valid("explicit key may span lines", "[ ? foo\n bar : baz ]", R"([{"foo bar":"baz"}])"),
        invalid("plain key over two lines", "[ multi\n line: x ]",
                "Implicit keys of flow sequence pairs must be on a single line at line 1, column 3"),
        invalid("quoted key over two lines", "[\"multi\n line\": x]",
                "Implicit keys of flow sequence pairs must be on a single line at line 1, column 2"),
    });
}

TEST(Yaml12, EmptyKeys)
{
    // An empty key becomes the member "null" of the JSON object. Trace of "? a\n? b\n: c\n: d": a
    // gets null because the next "?" begins, b gets c, and ": d" is a further empty key. Two empty
    // keys therefore collide under the unique-key rule.
    run({
        valid("entry holding an empty key", "- :\n", R"([{"null":null}])"),
        valid("empty key at the top", ": a\n", R"({"null":"a"})"),
        valid("empty key among others", "a: 1\n: 2\n", R"({"a":1,"null":2})"),
        valid("empty key in a flow mapping", "{: a}", R"({"null":"a"})"),
        valid("empty key in a flow sequence pair", "[ : x ]", R"([{"null":"x"}])"),
        valid("explicit empty key", "?\n: v\n", R"({"null":"v"})"),
        valid("empty key, then an explicit one", "? a\n? b\n: c\n: d\n", R"({"a":null,"b":"c","null":"d"})"),
        invalid("two empty keys", ": a\n: b\n", "Map keys must be unique at line 2, column 3"),
    });
}

TEST(Yaml12, AnchorNames)
{
    // Anchor names may hold ':' and non-ASCII characters and end only at white space or a flow
    // indicator. In the "anchor ending in a colon" row "&a:" names the key "key" while "&a" names
    // "value", two separate anchors, so "*a:" under foo yields "key".
    run({
        valid("colon inside an anchor", "---\nkey: &an:chor value\n", R"({"key":"value"})"),
        valid("alias of a name with a colon", "a: &an:chor x\nb: *an:chor\n", R"({"a":"x","b":"x"})"),
        valid("non-ASCII names", "- &ä ü\n- *ä\n- &😀 x\n- *😀\n", R"(["ü","ü","x","x"])"),
        valid("anchor ending in a colon", "&a: key: &a value\nfoo:\n  *a:\n", R"({"key":"value","foo":"key"})"),
        valid("flow indicators end a name", "[&a b, *a]", R"(["b","b"])"),
        invalid("alias of a name never defined", "a: *an:chor\n", "Aliased anchor not found: an:chor at line 1, column 4"),
        invalid("two anchors on one node", "key: &a &b value\n", "two anchors for a single value while in mapping at line 1, column 10"),
        invalid("anchor on an alias", "key1: &a value\nkey2: &b *a\n", "unexpected alias at line 2, column 11"),
        invalid("anchor before an entry on its line", "&anchor - sequence entry\n",
                "illegal block sequence on the same line as anchor at line 1, column 9"),
    });
}

TEST(Yaml12, IndicatorsStartingPlainScalars)
{
    // '?', ':' and '-' followed by a non-space character start plain scalars in both contexts. A
    // lone '-' in flow context is refused at its own column, while "- -" in block context is a
    // sequence whose only entry is a sequence holding null.
    run({
        valid("question mark then text", "{ ?foo: bar,\nbar: 42\n}\n", R"({"?foo":"bar","bar":42})"),
        valid("indicators followed by text", "- ?x\n- :x\n- -x\n", R"(["?x",":x","-x"])"),
        valid("in a flow sequence", "[?foo, :bar, -a]", R"(["?foo",":bar","-a"])"),
        valid("double colon key", "::vector: x\n", R"({"::vector":"x"})"),
        valid("entry indicator alone is a nested sequence", "- -\n", "[[null]]"),
        invalid("lone dash in a flow sequence", "[-]\n",
                "plain scalar cannot start with '-' followed by ,[]{} (in flow context) at line 1, column 2"),
        invalid("lone dashes as entries", "---\n- [-, -]\n",
                "plain scalar cannot start with '-' followed by ,[]{} (in flow context) at line 2, column 4"),
        invalid("lone dash as a flow value", "{a: -}",
                "plain scalar cannot start with '-' followed by ,[]{} (in flow context) at line 1, column 5"),
        invalid("block entry inside a flow sequence", "[ - a ]\n", "did not find expected node content at line 1, column 3"),
    });
}

TEST(Yaml12, TopLevelBlockScalars)
{
    // After "---" a top-level block scalar may start at column 1. Folding joins lines with spaces
    // but keeps breaks around more-indented lines, so " folded\n  more\n back" becomes "folded\n
    // more\nback\n"; "-" strips the final break and "+" keeps trailing empty lines.
    run({
        valid("folded with unindented lines", "--- >\nline1\nline2\nline3\n", R"("line1 line2 line3\n")"),
        valid("literal with unindented lines", "--- |\nfoo\nbar\n", R"("foo\nbar\n")"),
        valid("strip chomping", "--- >-\na\n\nb\n", R"("a\nb")"),
        valid("keep chomping", "--- |+\nx\n\n", R"("x\n\n")"),
        valid("more-indented lines keep their breaks", "--- >\n folded\n  more\n back\n", R"("folded\n more\nback\n")"),
        invalid("leading space-only line wider than the content", "|\n  \n text\n",
                "block scalar with wrongly indented line after spaces only at line 2, column 1"),
        invalid("text after the indicator", "--- > first line\n  second line\n", "block scalar no linebreak found at line 1, column 7"),
        invalid("less-indented line after the content", "key: >\n  foo\n bar\n", "invalid value after mapping at line 3, column 2"),
    });
}

// Warnings (a newer 1.x version, a reserved directive) have no place in the result: such input is accepted.
TEST(Yaml12, Directives)
{
    // Any 1.x version is read as this syntax, while major version 2 is refused. After any
    // directive, even a reserved one, content must begin with "---", and a lone directive with no
    // document at all gets its own message.
    run({
        valid("newer minor version", "%YAML 1.3\n---\nfoo\n", R"("foo")"),
        valid("reserved directive", "%FOO bar baz # comment\n---\nfoo\n", R"("foo")"),
        valid("older version", "%YAML 1.1\n---\na: 1\n", R"({"a":1})"),
        valid("tag directive", "%TAG !e! tag:example.com,2000:\n---\n!e!foo x\n", R"("x")"),
        valid("after a byte order mark", "\xEF\xBB\xBF%YAML 1.2\n---\na\n", R"("a")"),
        invalid("newer major version", "%YAML 2.0\n---\nx\n", "unsupport version number 2.0 at line 1, column 1"),
        invalid("repeated version", "%YAML 1.2\n%YAML 1.2\n---\nfoo\n", "duplicate version directive at line 2, column 7"),
        invalid("version, then content without a start marker", "%YAML 1.2\nfoo\n",
                "Directives must be followed by a document start \"---\" at line 2, column 1"),
        invalid("reserved directive, then content", "# c\n%FOO bar\n\nfoo: 1\n",
                "Directives must be followed by a document start \"---\" at line 4, column 1"),
        invalid("directive alone", "%FOO\n", "Directives must be followed by a document at line 1, column 1"),
        invalid("undeclared tag handle", "!e!foo x\n", "undefined tag prefix at line 1, column 1"),
    });
}

TEST(Yaml12, CommentsNeedWhiteSpaceBefore)
{
    // A '#' starts a comment only after white space, so "b#c" stays one scalar. Where '#' follows
    // a closing bracket, quote, comma or block scalar indicator directly, the input is refused at
    // the column of '#'. A comment line between two lines of a plain scalar ends that scalar, so
    // "d" is then an invalid value.
    run({
        valid("separated comment", "a: b #c\n", R"({"a":"b"})"),
        valid("hash inside a plain scalar", "a: b#c\n", R"({"a":"b#c"})"),
        valid("comment after a flow sequence", "[ a, b ]  #ok\n", R"(["a","b"])"),
        valid("comment after a block scalar indicator", "a: |  # c\n  x\n", R"({"a":"x\n"})"),
        invalid("after a flow sequence", "[ a, b, c, ]#invalid\n", "invalid comment after end of flow sequence at line 1, column 13"),
        invalid("after a flow mapping", "{a: b}#c\n", "invalid comment after end of flow mapping at line 1, column 7"),
        invalid("after a double-quoted scalar", "key: \"value\"#c\n",
                "invalid comment without whitespace after double-quoted scalar at line 1, column 13"),
        invalid("after a single-quoted scalar", "'x'#c\n", "invalid comment without whitespace after single-quoted scalar at line 1, column 4"),
        invalid("after a comma", "[ a, b, c,#invalid\n]\n", "invalid comment after comma at line 1, column 11"),
        invalid("after a block scalar indicator", "a: |# c\n  x\n",
                "invalid comment without whitespace after block scalar indicator at line 1, column 5"),
        invalid("between lines of a plain scalar", "a: b\n  # c\n  d\n", "invalid value after mapping at line 3, column 3"),
    });
}

TEST(YamlComposer, OneDocumentOnly)
{
    // An end marker and comments after it are allowed, and an empty stream or a lone start marker
    // gives null. Any second document is refused at the line where it begins, even when it is
    // empty after "---".
    run({
        valid("document end marker", "a: 1\n...\n", R"({"a":1})"),
        valid("comment after the end marker", "a\n...\n# c\n", R"("a")"),
        valid("empty stream", "", "null"),
        valid("start marker alone", "---\n", "null"),
        invalid("second document", "a: 1\n---\nb: 2\n",
                "Source contains multiple documents; expected a single document at line 2, column 1"),
        invalid("bare document after an end marker", "a\n...\nb\n",
                "Source contains multiple documents; expected a single document at line 3, column 1"),
        invalid("empty second document", "a: b\n---\n", "Source contains multiple documents; expected a single document at line 2, column 1"),
    });
}

TEST(YamlComposer, DuplicateKeys)
{
    // Keys are checked as the JSON members they become: the integer 1 and the string '1' both make
    // member "1" and the later one replaces the earlier without refusal. Real repeats are refused
    // at the repeated key; a quoted key is reported at its quote, and "*k" repeats "x" through its
    // anchor.
    run({
        valid("same text of another type replaces", "1: a\n'1': b\n", R"({"1":"b"})"),
        valid("keys in different mappings", "a: {k: 1}\nb: {k: 2}\n", R"({"a":{"k":1},"b":{"k":2}})"),
        invalid("plain keys", "a: 1\nb: 2\na: 3\n", "Map keys must be unique at line 3, column 1"),
        invalid("quoted keys point at the quote", "- \"q\": 1\n  \"q\": 2\n", "Map keys must be unique at line 2, column 3"),
        invalid("in a flow mapping", "{a: 1, a: 2}", "Map keys must be unique at line 1, column 8"),
        invalid("alias as a repeated key", "x: 1\nb: &k x\n*k : 2\n", "Map keys must be unique at line 3, column 1"),
        invalid("many keys", [] {
            std::string text;
            for (int i = 0; i < 40; ++i) text += "k" + std::to_string(i) + ": 1\n";
            return text + "k7: 2\n";
        }(), "Map keys must be unique at line 41, column 1"),
    });
}

TEST(YamlComposer, AliasLimitAndPositions)
{
    // The anchored node is the first use of its anchor, so 49 aliases fit and the 50th does not.
    auto aliases = [](int n) {
        // The anchor name "a:1" holds a colon, so each alias line also exercises names with ':'.
        std::string text = "- &a:1 1\n";
        for (int i = 0; i < n; ++i) text += "- *a:1\n";
        return text;
    };
    // The expected value for 49 aliases: the anchored 1 plus 49 copies, fifty ones in all.
    std::string fifty_ones = "[1";
    for (int i = 0; i < 49; ++i) fifty_ones += ",1";
    fifty_ones += "]";
    // In the tag row the value "x" cannot be read as !!int, and the position given is column 4,
    // where the node's properties begin, not where the scalar is. The last row shows an alias is
    // reported at its '*'.
    run({
        valid("49 aliases of a scalar", aliases(49), fifty_ones.c_str()),
        invalid("50 aliases of a scalar", aliases(50), "Excessive alias count indicates a resource exhaustion attack"),
        invalid("tag mismatch points at the node's properties", "a: &x 1\nb: !!int &y x\n", "Invalid value for tag !!int at line 2, column 4"),
        invalid("alias points at its star", "- 1\n- *é\n", "Aliased anchor not found: é at line 2, column 3"),
    });
}

// Plain block documents take a line-by-line shortcut; the event parser alone is the reference for each of
// them and for the near misses the shortcut must hand over.
TEST(YamlShortcut, AgreesWithTheEventParser)
{
    // Each document is read by both readers below and must give the same value or the same
    // message. The first group stays within what the shortcut reads itself; the second holds
    // comments, anchors, quotes, explicit indicators, odd characters, CR LF breaks and malformed
    // flow sequences that it must hand over.
    const char* documents[] = {
        // what the shortcut reads itself
        "a: 1\nb:\n  - x\n  - y: 2\n    z: []\n",
        "items:\n  - id: 0\n    name: Yuki Silva\n    tags: []\n    extra: {}\n    empty:\n    score: -1.5e3\n",
        "- - a\n  - b\n- - - c\n-\n  k: v\n-\n- last\n",
        "k: a plain scalar\n  continued on\n   two lines\nnext: 2\n",
        "- item text\n  more text\n- \"quoted: with # signs\"\n- \"\"\n",
        "bio: >-\n  first line\n  folded in\n\n  new paragraph\n\n\n  after two\nnext: x\n",
        "bio: |-\n  keep\n    indented\n\n  lines\nclip: |\n  one\n\n\nfold: >\n  a\n  b\n",
        "k: |\n  a\n \n  b\n",
        "k: [ ]\n",
        "true: 1\nnull: 2\n1.50: 3\n.inf: 4\nkey: .nan\nother: 0x1F\n",
        "urls:\n  - http://example.com/a?b=c#d\n  - it's a value\n  - a#b\n  - -1\n  - ---\n",
        "deep:\n      a:\n            b: c\n      d: e\n",
        "trailing:   spaces   \nblank:\n\n  - after a blank line\n\n",
        "tags: [alpha, beta, \xCE\xB3\xCE\xAC\xCE\xBC\xCE\xBC\xCE\xB1]\nnext: 1\n",
        "- [1, 2.5, true, null, ~, x  y, -1, -x, 0x1F, .inf, .nan]\n- [a,b, ]\n- [a]\n",
        "rows:\n  - id: 1\n    tags: [a, b]\n  - id: 2\n    tags: [c]\n",
        "a: b\n\n\nc: d\n",
        // near misses: left to the event parser (values, or the same message)
        "a: 1\nb: 2\na: 3\n",
        "true: 1\nTrue: 2\n",
        "k: a\n\n  b\n",
        "k: a\n  - b\n",
        "k: a\n  b: c\n",
        "k: v # comment\n",
        "# comment\nk: v\n",
        "k: &x v\nl: *x\n",
        "k: 'single'\n",
        "k: \"esc\\tape\"\n",
        "k: \"multi\n  line\"\n",
        "k:\n- same column sequence\n",
        "k: - v\n",
        "k: v: w\n",
        "- a\n -b\n",
        "k:\n  v\n",
        "k: |+\n  keep\n\n",
        "k: >\n  a\n    more indented\n  b\n",
        "k: |\n\n  leading empty line\n",
        "k: |\n   \n  leading spaces-only line\n",
        "k: |2\n   explicit\n",
        "k: >\n    \n  wider blank line\n",
        "k: |\nnext: no content\n",
        "---\nk: v\n",
        "k: v\n...\n",
        "k: v\n---\nl: w\n",
        "k:\tv\n",
        "k: v\r\nl: w\r\n",
        "? complex\n: v\n",
        "\"quoted key\": v\n",
        "k : v\n",
        "a:b: c\n",
        "a:\n  b: 1\n c: 2\n",
        "- a\n  - b\n",
        "- a\n- b\n  c: d\n",
        "k: \xC2\x85nel\n",
        "k: \xE2\x80\xA8sep\n",
        "k: \xEF\xBB\xBF" "bom\n",
        "k: \xED\xA0\x80\n",
        "k: \xFF\n",
        "k: [a, , b]\n",
        "k: [,]\n",
        "k: [a, b,,]\n",
        "k: [a, [b]]\n",
        "k: [a, {b: c}]\n",
        "k: [a: b]\n",
        "k: [a:b]\n",
        "k: ['q', \"d\"]\n",
        "k: [a] # comment\n",
        "k: [a#b]\n",
        "k: [a,\n  b]\n",
        "k: [-]\n",
        "k: [- a]\n",
        "k: [?]\n",
        "k: [&x a, *x]\n",
        "k: [!!str 1]\n",
        "k: [a]\n  c: d\n",
        "k: [a] b\n",
        "k: [a]]\n",
    };
    // Past 16 keys a mapping's keys are looked up in an index instead of scanned.
    std::string many_keys, repeated_late, repeated_as_number;
    for (int i = 0; i < 20; ++i) many_keys += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    repeated_late = many_keys + "k2: again\n";
    // Keys 0 to 19 are numbers; "0x11" is the hexadecimal spelling of 17, so the outcome turns on
    // how numeric keys become members, and only agreement between the two readers is required.
    for (int i = 0; i < 20; ++i) repeated_as_number += std::to_string(i) + ": x\n";
    repeated_as_number += "0x11: y\n";
    // The fixed documents and the three built ones are checked the same way.
    std::vector<std::string> all(std::begin(documents), std::end(documents));
    all.insert(all.end(), { many_keys, repeated_late, repeated_as_number });
    for (auto const& document : all) {
        const char* text = document.c_str();
        SCOPED_TRACE(text);
        // parse_yaml is the entry that may take the shortcut; parse_yaml_events is the reference
        // reading of the same text.
        auto shortcut = ops::parse_yaml(text);
        auto events = ops::parse_yaml_events(text);
        // Success must agree first. When they differ, the streamed message comes from whichever
        // side failed: if shortcut succeeded, events is the one holding an error.
        ASSERT_EQ(bool(shortcut), bool(events)) << (shortcut ? events.error().message : shortcut.error().message);
        // On success the values must be equal; on failure the messages, with their line and
        // column, must be identical.
        if (shortcut) EXPECT_EQ(*shortcut, *events) << shortcut->stringify() << "\n" << events->stringify();
        else EXPECT_EQ(shortcut.error().message, events.error().message);
    }
    // A few values spelled out, so that both readers agreeing on a wrong value cannot pass.
    run({
        valid("folded paragraphs", "bio: >-\n  first line\n  folded in\n\n  new paragraph\n\n\n  after two\n",
              R"({"bio":"first line folded in\nnew paragraph\n\nafter two"})"),
        valid("literal with clip", "a: |\n  x\n    y\n\n  z\n\n\nb: 1\n", R"({"a":"x\n  y\n\nz\n","b":1})"),
        valid("plain over lines", "k: a b\n  c\n    d\n", R"({"k":"a b c d"})"),
        valid("flow sequence of plain scalars", "tags: [alpha, 2, x y , ~, -1.5]\n",
              R"({"tags":["alpha",2,"x y",null,-1.5]})"),
        valid("compact nesting", "- - a\n  - k: v\n    l:\n      - 1\n", R"([["a",{"k":"v","l":[1]}]])"),
    });
}

// One-line flow sequences built from pieces that are and are not plain scalars there: whatever the shortcut
// reads must read as the event parser reads it, and what it hands over must get the same value or message.
TEST(YamlShortcut, FlowSequencesAgreeWithTheEventParser)
{
    // Pieces include plain scalars, empty and space-only pieces that make empty entries,
    // indicators, quoted scalars, nested collections, comments, and "x]", which closes the
    // sequence early and leaves trailing text.
    const char* pieces[] = { "a", "b c", " x ", "-1", "-x", "~", "null", "1.5", "0x1F", ".inf", "", " ", "\xC3\xA9",
        "a-b", "!x", "&a", "*a", "?", "-", "- a", "a:b", "a: b", "a #b", "a#b", "'q'", "\"d\"", "[x]", "{y}", "true",
        "@", "`", "%", "|", ">", "x]" };
    // A fixed seed makes the 3000 inputs the same on every run, so a failing input can be
    // reproduced from its trace.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string items;
        // n is 0 to 3 and the loop runs while i <= n, so each sequence gets one to four pieces.
        for (size_t i = 0, n = random() % 4; i <= n; ++i) {
            // The separator is ", " two times in three and "," otherwise, so both spacings reach
            // the comma handling.
            if (i) items += random() % 3 ? ", " : ",";
            items += pieces[random() % std::size(pieces)];
        }
        // Half the inputs put the sequence under a key followed by another key, half in a sequence
        // entry followed by another entry, so what comes after the closing bracket must also read
        // the same way.
        std::string text = random() % 2 ? "k: [" + items + "]\nnext: 1\n" : "- [" + items + "]\n- x\n";
        SCOPED_TRACE(text);
        auto shortcut = ops::parse_yaml(text);
        auto events = ops::parse_yaml_events(text);
        ASSERT_EQ(bool(shortcut), bool(events)) << (shortcut ? events.error().message : shortcut.error().message);
        // ASSERT rather than EXPECT stops at the first disagreement, so the output shows one
        // failing input instead of many.
        if (shortcut) ASSERT_EQ(*shortcut, *events) << shortcut->stringify() << "\n" << events->stringify();
        else ASSERT_EQ(shortcut.error().message, events.error().message);
    }
}

// libfyaml reports on standard error unless told otherwise; a failed parse leaves nothing there.
TEST(YamlComposer, DiagnosticsStayOffStandardError)
{
    // Three of these inputs fail and the reserved directive "%FOO bar" only draws a warning before
    // being accepted; in every case standard error must stay empty.
    for (const char* text : { "[-]\n", "%YAML 2.0\n---\nx\n", "%FOO bar\n---\nx\n", "a:\n\tb\n" }) {
        SCOPED_TRACE(text);
        // Capture starts before the call, and GetCapturedStderr ends it and returns everything
        // written in between.
        testing::internal::CaptureStderr();
        auto result = ops::parse_yaml(text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

}
