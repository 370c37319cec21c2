#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <quickjs.h>

#include "ops/code/css.h"
#include "ops/code/html.h"
#include "ops/code/js.h"
#include "ops/code/xml.h"
#include "ops/operation.h"

using namespace larkspan;

namespace {

Result<Json> run(std::string text, std::string language, std::string mode = "Beautify", std::string indent = "")
{
    JsonObject args {{"text", Json(std::move(text))}, {"language", Json(std::move(language))}, {"mode", Json(std::move(mode))}};
    if (!indent.empty()) args.set("indent", Json(std::move(indent)));
    return ops::call("code.format", Json(std::move(args)));
}

std::string ok(Result<Json> r)
{
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->as_string() : std::string();
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::filesystem::path testdata = std::filesystem::path(LARKSPAN_SOURCE_DIR) / "tests/testdata/code";

// Evaluates a script in a fresh QuickJS context: the JSON of its completion value, or "throws: message".
std::string evaluate(const std::string& source)
{
    JSRuntime* rt = JS_NewRuntime();
    JS_SetMemoryLimit(rt, 256 << 20);
    JSContext* ctx = JS_NewContext(rt);
    JSValue v = JS_Eval(ctx, source.c_str(), source.size(), "<test>", JS_EVAL_TYPE_GLOBAL);
    std::string result;
    if (JS_IsException(v)) {
        JSValue e = JS_GetException(ctx);
        const char* m = JS_ToCString(ctx, e);
        result = std::string("throws: ") + (m ? m : "?");
        JS_FreeCString(ctx, m);
        JS_FreeValue(ctx, e);
    } else {
        JSValue json = JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED);
        const char* m = JS_ToCString(ctx, json);
        result = m ? m : "undefined";
        JS_FreeCString(ctx, m);
        JS_FreeValue(ctx, json);
    }
    JS_FreeValue(ctx, v);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
    return result;
}

}

TEST(CodeFormat, Failures)
{
    struct {
        const char* name;
        std::string text;
        const char* language;
        const char* message;
    } cases[] = {
        {"language", "x", "python", "Unsupported formatter language"},
        {"limit", std::string(1048577, ' '), "js", "Code formatting is limited to 1 MiB"},
        {"doctype", "<!DOCTYPE note><note/>", "xml", "XML document types and entities are not supported"},
        {"entity in any case", "<a><!entity x \"y\"></a>", "xml", "XML document types and entities are not supported"},
        {"mismatched tag", "<a>\n<b></a>", "xml", "Expected </b> but found </a> (line 2)"},
        {"undefined entity", "<a>&nbsp;</a>", "xml", "Undefined entity \"&nbsp;\" (line 1)"},
        {"two roots", "<a/><b/>", "xml", "Only one root element is allowed (line 1)"},
        {"unterminated string", "var a = 'x", "js", "Unterminated string (line 1)"},
        {"unterminated comment", "a /* x", "js", "Unterminated comment (line 1)"},
        {"unterminated template", "a = `x${1}", "js", "Unterminated template literal (line 1)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto mode : {"Beautify", "Minify"}) {
            auto r = run(c.text, c.language, mode);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    EXPECT_TRUE(run(std::string(1048576, ' '), "js"));
}

TEST(CodeFormat, CssMinify)
{
    struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"body{color:#333;background:white} .card{padding:16px;margin:0 auto}",
         "body{color:#333;background:#fff}.card{padding:16px;margin:0 auto}"},
        {"/* c */ /*! keep */ a > b + c ~ d , e:hover { margin: 0px 0.50em -0.5px 10.0%; color: #FF0000 }",
         "/*! keep */a>b+c~d,e:hover{margin:0 .5em -.5px 10%;color:red}"},
        {"@media (max-width: 600px) { .a { color: rgb(0, 0, 255); font-weight: bold } .b {} }",
         "@media (max-width:600px){.a{color:#00f;font-weight:700}}"},
        {"a{font:12px/1.5 Arial, sans-serif !important;width:calc(100% - 10px);content:\"a  b\"}",
         "a{font:12px/1.5 Arial,sans-serif!important;width:calc(100% - 10px);content:\"a  b\"}"},
        {"a{background:url(data:image/png;base64,AA==) lightgoldenrodyellow}",
         "a{background:url(data:image/png;base64,AA==) #fafad2}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ok(run(c.input, "css", "Minify")), c.expected);
    }
}

TEST(CodeFormat, LessAndScssTreeMinify)
{
    struct {
        const char* language;
        const char* input;
        const char* expected;
    } cases[] = {
        {"scss", "$c : red;\n.a  >  .b {\n  // gone\n  color : $c ;\n  &:hover { color: darken($c, 10%) }\n}\n",
         "$c:red;.a  >  .b{color:$c;&:hover{color:darken($c, 10%)}}"},
        {"less", "@w: 10px; /* gone */ /*! kept */\n.m() { width: @w }\n.x { .m(); margin: 0  auto; }\n",
         "@w:10px;/*! kept */.m(){width:@w}.x{.m();margin:0  auto;}"},
        {"scss", "@media screen and (min-width: 1px) {\n  a { b: c }\n}\n", "@media screen and (min-width: 1px){a{b:c}}"},
        {"scss", ".a { width: #{$x}px; }", ".a{width:#{$x}px;}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ok(run(c.input, c.language, "Minify")), c.expected);
    }
}

TEST(CodeFormat, Indentation)
{
    auto css = "a{color:red}";
    EXPECT_EQ(ok(run(css, "css")), "a {\n  color: red\n}");
    EXPECT_EQ(ok(run(css, "css", "Beautify", "4")), "a {\n    color: red\n}");
    EXPECT_EQ(ok(run(css, "css", "Beautify", "Tab")), "a {\n\tcolor: red\n}");
    EXPECT_EQ(ok(run("<a><b>t</b></a>", "xml", "Beautify", "Tab")), "<a>\n\t<b>t</b>\n</a>");
    EXPECT_EQ(ok(run("if(a){b()}", "js", "Beautify", "4")), "if (a) {\n    b()\n}");
}

TEST(CodeFormat, Xml)
{
    auto xml = "<?xml version=\"1.0\"?>\n<root a=\"1\">\n  <item>text &amp; more</item><empty/><list><x>1</x></list><!-- c --></root>";
    EXPECT_EQ(ok(run(xml, "xml")),
        "<?xml version=\"1.0\"?>\n<root a=\"1\">\n  <item>text &amp; more</item>\n  <empty/>\n  <list>\n    <x>1</x>\n  </list>\n  <!-- c -->\n</root>");
    EXPECT_EQ(ok(run(xml, "xml", "Minify")),
        "<?xml version=\"1.0\"?><root a=\"1\"><item>text &amp; more</item><empty/><list><x>1</x></list><!-- c --></root>");
    EXPECT_TRUE(ops::xml::check("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
}

TEST(CodeFormat, HtmlMinify)
{
    auto html = "<!DOCTYPE html>\n<HTML><Body Class=\"x\"  data-a='q\"q' hidden>\n"
                "<!-- drop --><!--[if IE]>ie<![endif]-->\n<p>a   &amp;\n b</p><pre>  keep\n  </pre><img src=\"a.png\"><BR/>"
                "<svg viewBox=\"0 0 1 1\"><linearGradient id=\"g\"></linearGradient></svg></Body></HTML>";
    EXPECT_EQ(ok(run(html, "html", "Minify")),
        "<!DOCTYPE html> <html><body class=\"x\" data-a=\"q&quot;q\" hidden> <!--[if IE]>ie<![endif]--> <p>a &amp; b</p>"
        "<pre>  keep\n  </pre><img src=\"a.png\"><br><svg viewBox=\"0 0 1 1\"><linearGradient id=\"g\"/></svg></body></html>");
}

TEST(CodeFormat, ErbBlocksSurviveByteForByte)
{
    auto erb = "<ul>\n  <% @items.each do |i| %>\n    <li class=\"<%= i.kind %>\"><%= i.name   %></li>\n  <% end %>\n</ul>\n<%# a\n  multi-line comment %>";
    auto minified = ok(run(erb, "erb", "Minify"));
    EXPECT_EQ(minified, "<ul> <% @items.each do |i| %> <li class=\"<%= i.kind %>\"><%= i.name   %></li> <% end %> </ul> <%# a\n  multi-line comment %>");
    auto beautified = ok(run(erb, "erb"));
    for (auto block : {"<% @items.each do |i| %>", "<%= i.kind %>", "<%= i.name   %>", "<% end %>", "<%# a\n  multi-line comment %>"})
        EXPECT_NE(beautified.find(block), std::string::npos) << block;
    // Each call draws its own placeholder marker.
    auto a = ops::html::protect_erb("<%x%>"), b = ops::html::protect_erb("<%x%>");
    EXPECT_EQ(a.blocks.size(), 1u);
    EXPECT_NE(a.marker, b.marker);
    EXPECT_EQ(a.marker.size(), 40u);
}

TEST(CodeFormat, HtmlTreeForOtherConverters)
{
    auto tokens = ops::html::tokenize("<DIV onClick=\"x\">a &amp; b<BR></DIV>");
    auto tree = ops::html::build_tree(tokens);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->size(), 1u);
    auto const& div = (*tree)[0];
    EXPECT_EQ(div.name, "div");
    EXPECT_EQ(div.attributes[0].name, "onClick");
    EXPECT_EQ(div.children[0].text, "a &amp; b");
    EXPECT_EQ(div.children[1].name, "br");
    auto decoded = ops::html::tokenize("a &amp; b", {[](std::string_view raw, bool) {
        std::string s(raw);
        auto at = s.find("&amp;");
        if (at != std::string::npos) s.replace(at, 5, "&");
        return s;
    }});
    EXPECT_EQ(decoded[0].text, "a & b");
}

TEST(CodeFormat, GoldenFiles)
{
    // NAME.LANGUAGE.MODE.in → NAME.LANGUAGE.MODE.out
    int seen = 0;
    for (auto const& entry : std::filesystem::directory_iterator(testdata)) {
        auto path = entry.path();
        if (path.extension() != ".in" || path.filename().string().starts_with("sql_")) continue;
        auto stem = path.stem().string();
        auto first = stem.find('.'), second = stem.rfind('.');
        ASSERT_NE(first, second) << stem;
        auto language = stem.substr(first + 1, second - first - 1);
        auto mode = stem.substr(second + 1);
        SCOPED_TRACE(stem);
        auto expected = read_file(path.parent_path() / (stem + ".out"));
        auto got = ok(run(read_file(path), language, mode));
        EXPECT_EQ(got + "\n", expected);
        if (mode == "Beautify") {
            EXPECT_EQ(ok(run(got, language, mode)), got) << "not idempotent";
        }
        ++seen;
    }
    EXPECT_GE(seen, 5);
}

TEST(CodeFormat, BeautifyIsIdempotent)
{
    struct {
        const char* language;
        const char* text;
    } corpus[] = {
        {"css", "a,b{color:red;margin:0}\n\n\n@media print{a{x:y}}/* c */.c{}"},
        {"scss", ".a{&:hover{color:red} .b{c:d}}"},
        {"js", "function f(a,b){if(a){return b?1:2}else{for(var i=0;i<3;i++){g(i)}}}\nvar o={a:1,b:[1,2]};"},
        {"js", "x = a\n++b\nlabel: for (;;) { break label }\nvar r = /[/]+/g, t = `${o.a}`"},
        {"html", "<div><p>a <b>b</b></p>\n\n<ul><li>1<li>2</ul></div>"},
        {"xml", "<a><b>1</b><c><d/></c></a>"},
    };
    for (auto const& c : corpus) {
        SCOPED_TRACE(c.text);
        auto once = ok(run(c.text, c.language));
        EXPECT_EQ(ok(run(once, c.language)), once);
    }
}

TEST(CodeFormat, JavaScriptKeepsItsMeaning)
{
    const char* programs[] = {
        "var a = 1\nvar b = a\n++a\n[a, b]",
        "var s = 0; for (let i = 0; i < 10; i++) { s += i - -1 } s + +'2'",
        "var re = /[/*]+\\//g; 'a/*/b'.replace(re, '-') + (4 / 2 / 1)",
        "var t = `x${ {a: 1}.a + `y${2}` }z`; t",
        "function f() { return\n 42 } [f(), f.length]",
        "var x = 5; var y = x--\n- 1; [x, y]",
        "/*! license */ // note\nvar o = { get v() { return 1 }, ['k' + 1]: 2 }; o.v + o.k1",
        "var a = [1, 2, 3].map(x => x * 2).filter(function (x) { return x > 2 }); a",
        "let n = 0; do n++; while (n < 5) n",
        "var q = 1 .toString() + 2..toString(); q",
        "class A { #p = 1; static s = 2; get p() { return this.#p } } new A().p + A.s",
        "var v = (function () { try { throw new Error('e') } catch ({message}) { return message } finally { } })(); v",
        "var a = 1, b = 2, c = a < b ? a ? 'x' : 'y' : 'z'; c",
        "var i = 0; if (i) i++; else i--\ni",
        "x: for (var i = 0; i < 3; i++) { for (;;) { continue x } } i",
        "async function g() { await null; return 1 } g.constructor.name",
        "var o = {a: {b: null}}; [o?.a?.b ?? 'd', o.c?.d]",
        "var s = 'a\\\nb'; s",
    };
    for (auto const* program : programs) {
        SCOPED_TRACE(program);
        auto expected = evaluate(program);
        EXPECT_EQ(expected.rfind("throws", 0), std::string::npos) << expected;
        auto minified = ok(run(program, "js", "Minify"));
        EXPECT_EQ(evaluate(minified), expected) << minified;
        auto beautified = ok(run(program, "js"));
        EXPECT_EQ(evaluate(beautified), expected) << beautified;
        EXPECT_EQ(minified.find("// note"), std::string::npos);
    }
}

TEST(CodeFormat, QuickJsTestScriptsStillPass)
{
    auto dir = std::filesystem::path(LARKSPAN_SOURCE_DIR) / ".cache/quickjs-2025-04-26/tests";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "QuickJS sources not fetched";
#ifdef __SANITIZE_ADDRESS__
    // QuickJS's own typeof fast path shifts into the sign bit, which the sanitizer build stops at.
    GTEST_SKIP() << "runs in the build without sanitizers";
#endif
    for (auto name : {"test_closure.js", "test_loop.js", "test_language.js", "test_bigint.js"}) {
        SCOPED_TRACE(name);
        auto source = read_file(dir / name);
        auto original = evaluate(source);
        if (original.rfind("throws", 0) == 0) continue; // needs the std/os modules
        auto minified = ok(run(source, "js", "Minify"));
        EXPECT_LT(minified.size(), source.size());
        EXPECT_EQ(evaluate(minified), original);
        auto beautified = ok(run(source, "js"));
        EXPECT_EQ(evaluate(beautified), original);
    }
}

// Seeded mutations of valid samples: every result is a value or one message; nothing crashes or hangs.
TEST(CodeFormat, MutationFuzz)
{
    struct {
        const char* language;
        const char* seed;
    } seeds[] = {
        {"js", "var a = `t${b}` + /re[/]/g.source; // c\n/* d */ if (a) { a++ } else --a; x = {y: 'z\\''}"},
        {"css", "/*! k */ a > b { color: white; margin: 0px } @media (x: 1) { c { d: url(e) } }"},
        {"scss", "$a: 1; .b { &:c { d: #{$a} } // e\n}"},
        {"less", "@a: 1; .b() { c: @a } .d { .b(); }"},
        {"html", "<!DOCTYPE html><div a=b c='d'><p>x<!-- y --><script>if(a<b){}</script><pre> z</pre></div>"},
        {"erb", "<p><%= a %><% if b %>c<% end %></p>"},
        {"xml", "<?xml version=\"1.0\"?><a b=\"c\"><![CDATA[<x>]]><d>e &amp; f</d><!-- g --></a>"},
    };
    const char alphabet[] = "<>/!-{}()[]'\"`$#@%&;:=.*\\\n abc";
    std::mt19937 rng(151226);
    for (int round = 0; round < 700; ++round) {
        auto const& s = seeds[round % std::size(seeds)];
        std::string text = s.seed;
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text.erase(at, 1 + rng() % 3); break;
            case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            default: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            }
        }
        for (auto mode : {"Beautify", "Minify"}) {
            auto r = run(text, s.language, mode);
            if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
        }
    }
}

TEST(CodeFormat, DeepNestingEndsWithAResultOrAMessage)
{
    std::string tags;
    for (int i = 0; i < 10000; ++i) tags += "<div>";
    for (auto lang : {"html", "xml"}) {
        auto r = run(tags, lang, "Minify");
        if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    auto braces = std::string(10000, '{');
    for (auto lang : {"css", "scss", "js"})
        for (auto mode : {"Beautify", "Minify"}) {
            auto r = run(braces, lang, mode);
            if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
        }
    auto parens = std::string(10000, '(') + "1" + std::string(10000, ')');
    EXPECT_EQ(ok(run(parens, "js", "Minify")), parens);
}
