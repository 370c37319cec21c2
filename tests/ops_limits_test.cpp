// Operations on inputs made to hit quadratic corners (deep nesting, thousands of attributes, keys or table
// cells): each ends with its result or its message inside a watchdog, in a child process with a memory
// ceiling. Beside them, everyday inputs whose results must stay exactly as they were.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ops/operation.h"
#include "ops/support/output_limit.h"

using namespace larkspan;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// Generous on purpose: these cases take well under a second; the watchdog only tells a slow path from a
// quadratic one, which took from ten seconds to minutes. It counts processor time, so a busy machine does
// not set it off; the wall-clock alarm is the backstop for a child that hangs.
constexpr rlim_t watchdog_seconds = 10;
constexpr unsigned backstop_seconds = 300;
constexpr rlim_t memory_ceiling = rlim_t {1} << 30;

struct Outcome {
    std::string killed; // why the child did not report, or ""
    bool ok = false;
    std::string message;
    std::string result; // the whole result when short, else its first and last bytes around "…"
    size_t size = 0;    // the result's length in bytes
};

std::string ascii_edges(const std::string& s)
{
    if (s.size() <= 4096) return s;
    return s.substr(0, 1024) + "…" + s.substr(s.size() - 1024);
}

void write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Runs the operation in a forked child under the watchdog and the memory ceiling and reads back what it saw.
Outcome run_guarded(const std::string& op, const Json& args)
{
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed"};
    pid_t pid = ::fork();
    if (pid < 0) return {"fork failed"};
    if (pid == 0) {
        ::close(fds[0]);
        rlimit cpu {watchdog_seconds, watchdog_seconds + 1};
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::alarm(backstop_seconds);
        // AddressSanitizer reserves terabytes of address space for its shadow memory, so under it the
        // ceiling would stop the child at once; there only the watchdog applies.
        if (!address_sanitizer) {
            rlimit limit {memory_ceiling, memory_ceiling};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        JsonObject report;
        try {
            auto r = ops::call(op, args);
            report.set("ok", Json(static_cast<bool>(r)));
            if (r) {
                auto text = r->is_string() ? r->as_string() : r->stringify();
                report.set("size", Json(text.size()));
                report.set("result", Json(ascii_edges(text)));
            } else {
                report.set("message", Json(r.error().message));
            }
        } catch (const std::bad_alloc&) {
            report.set("ok", Json(false));
            report.set("message", Json("std::bad_alloc: the memory ceiling was reached"));
        }
        write_all(fds[1], Json(std::move(report)).stringify());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        outcome.killed = sig == SIGXCPU ? "the watchdog ended it after " + std::to_string(watchdog_seconds) + " s of processor time"
            : sig == SIGALRM            ? "it hung for " + std::to_string(backstop_seconds) + " s"
                                        : std::string("killed by ") + strsignal(sig);
        return outcome;
    }
    auto report = Json::parse(text);
    if (!report || !report->is_object()) return {"the child sent no report"};
    outcome.ok = report->get("ok")->as_bool();
    if (auto const* m = report->get("message")) outcome.message = m->as_string();
    if (auto const* r = report->get("result")) outcome.result = r->as_string();
    if (auto const* s = report->get("size")) outcome.size = static_cast<size_t>(s->as_number());
    return outcome;
}

std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string numbered(std::string_view before, std::string_view after, size_t count, std::string_view between = " ")
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += between;
        out += before;
        out += std::to_string(i);
        out += after;
    }
    return out;
}

Json args(std::initializer_list<JsonMember> members) { return Json(JsonObject(members)); }

// What a large case must end with: a result that contains `contains` (and is `size` bytes, when not 0),
// or exactly the failure `message`.
struct LargeCase {
    const char* name;
    const char* op;
    Json args;
    const char* message; // nullptr: must succeed
    std::string contains = {};
    size_t size = 0;
};

constexpr const char* too_long = "Output exceeds 20 MiB";

std::vector<LargeCase> large_cases()
{
    auto attributes = numbered("a", "=\"x\"", 20000);
    std::string wide_row = "a|\n-|\n" + repeat("a|", 40000);
    std::string csv_new_keys = "[" + numbered("{\"k", "\":1}", 20000, ",") + "]";
    std::string csv_many_keys = "{" + numbered("\"k", "\":1", 200000, ",") + "}";
    return {
        {"JavaScript beautify of 40,000 opening braces", "code.format",
            args({{"text", Json(std::string(40000, '{'))}, {"language", "js"}}), too_long},
        {"CSS beautify of 100,000 declarations 500 blocks deep", "code.format",
            args({{"text", Json(repeat("a{", 500) + repeat("b:c;", 100000) + repeat("}", 500))}, {"language", "css"}}),
            too_long},
        {"CSS minify of 100,000 declarations 500 blocks deep", "code.format",
            args({{"text", Json(repeat("a{", 500) + repeat("b:c;", 100000) + repeat("}", 500))}, {"language", "css"},
                {"mode", "Minify"}}),
            nullptr, repeat("}", 500)},
        {"HTML beautify of 50,000 paragraphs 999 elements deep", "code.format",
            args({{"text", Json(repeat("<div>", 999) + repeat("<p></p>", 50000))}, {"language", "html"}}), too_long},
        {"HTML beautify of one element with 20,000 attributes", "code.format",
            args({{"text", Json("<div " + attributes + "></div>")}, {"language", "html"}}), nullptr, "a19999=\"x\"></div>"},
        {"HTML minify of one element with 20,000 attributes", "code.format",
            args({{"text", Json("<div " + attributes + "></div>")}, {"language", "html"}, {"mode", "Minify"}}), nullptr,
            "a19999=\"x\"></div>"},
        {"HTML beautify of 50,000 inline elements after a long blank", "code.format",
            args({{"text", Json("<div>" + std::string(100000, ' ') + repeat("<b></b>x ", 50000) + "<div></div></div>")},
                {"language", "html"}}),
            nullptr, "<b></b>x\n  <div></div>\n</div>"},
        {"html.jsx of one element with 20,000 attributes", "html.jsx", args({{"text", Json("<div " + attributes + "></div>")}}),
            nullptr, "a19999=\"x\"></div>"},
        {"html.jsx of a style with 50,000 declarations", "html.jsx",
            args({{"text", Json("<p style=\"" + numbered("p", ":1", 50000, ";") + "\"></p>")}}), nullptr, "\"p49999\":\"1\"}}></p>"},
        {"html.jsx of 999 open elements and 100,000 stray end tags", "html.jsx",
            args({{"text", Json(repeat("<span>", 999) + repeat("</i>", 100000))}}), "HTML nesting is too deep"},
        {"markdown.render of a 40,000-cell row under a one-column table", "markdown.render", args({{"text", Json(wide_row)}}),
            nullptr, "<p>a|\n-|\na|a|", wide_row.size() + 8},
        {"markdown.render of a 200-column table with 10,000 short rows", "markdown.render",
            args({{"text", Json(repeat("x|", 200) + "\n" + repeat("-|", 200) + "\n" + repeat("x\n", 10000))}}), nullptr,
            "<p>x|x|"},
        {"svg.css of one element with 100,000 attributes", "svg.css",
            args({{"text", Json("<svg " + numbered("a", "=\"x\"", 100000, " ") + "/>")}}), nullptr, "a99999%3D%22x%22"},
        {"csv.encode of 20,000 objects each with another key", "csv.encode", args({{"text", Json(csv_new_keys)}}),
            too_long},
        {"csv.encode of one object with 200,000 keys", "csv.encode", args({{"text", Json("[" + csv_many_keys + "]")}}),
            nullptr, "k0,k1,k2,", numbered("k", "", 200000, ",").size() + 2 + repeat("1,", 200000).size() - 1},
        {"csv.decode of a 100,000-character header name over 100,000 rows", "csv.decode",
            args({{"text", Json(std::string(100000, 'n') + "\n" + repeat("1\n", 100000))}}), too_long},
    };
}

}

TEST(OperationLimits, LargeInputsEndWithAResultOrAMessage)
{
    for (auto const& c : large_cases()) {
        SCOPED_TRACE(c.name);
        auto outcome = run_guarded(c.op, c.args);
        ASSERT_EQ(outcome.killed, "");
        if (c.message) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.message, c.message);
            continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.message;
        EXPECT_NE(outcome.result.find(c.contains), std::string::npos) << outcome.result.substr(0, 200);
        if (c.size) {
            EXPECT_EQ(outcome.size, c.size);
        }
    }
}

// The limit counts UTF-16 units, as a run's output does: a result of exactly the limit passes.
TEST(OperationLimits, TheOutputLimitIsExact)
{
    auto cell = [](size_t n) { return Json(JsonObject {{"text", Json("[[\"" + std::string(n, 'x') + "\"]]")}}); };
    auto at_limit = ops::call("csv.encode", cell(ops::output_limit));
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->as_string().size(), ops::output_limit);
    auto over = ops::call("csv.encode", cell(ops::output_limit + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Output exceeds 20 MiB");

    // "😀" is four bytes and two units; "中" three bytes and one unit.
    ops::OutputMeter meter(6);
    std::string text = "😀";
    EXPECT_FALSE(meter.over(text));
    text += "中中";
    EXPECT_FALSE(meter.over(text));
    text += "ab";
    EXPECT_FALSE(meter.over(text));
    text += "c";
    EXPECT_TRUE(meter.over(text));
}

TEST(OperationLimits, MarkdownTablesWithinTheBoundsStayTables)
{
    auto render = [](const std::string& text) {
        auto r = ops::call("markdown.render", Json(JsonObject {{"text", Json(text)}}));
        return r ? r->as_string() : "failed: " + r.error().message;
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // 999 columns with outer pipes is 1,000 pipes a line: still a table.
    auto widest = render(repeat("|h", 999) + "|\n" + repeat("|-", 999) + "|\n" + repeat("|c", 999) + "|\n");
    EXPECT_EQ(count(widest, "<th>"), 999u);
    EXPECT_EQ(count(widest, "<td>"), 999u);
    auto wider = render(repeat("|h", 1000) + "|\n" + repeat("|-", 1000) + "|\n");
    EXPECT_EQ(wider.find("<table>"), std::string::npos);
    EXPECT_EQ(wider.substr(0, 5), "<p>|h");

    // A wide line elsewhere, separated by a blank line, leaves the table alone.
    auto apart = render("```\n" + std::string(5000, '|') + "\n```\n\n| a | b |\n|---|:-:|\n| 1 |\n");
    EXPECT_NE(apart.find("<td align=\"center\"></td>"), std::string::npos) << apart.substr(0, 200);

    // A table inside a block quote is counted too: 100 columns over 20,000 short rows is two million cells.
    auto quoted = render("> " + repeat("x|", 100) + "\n> " + repeat("-|", 100) + "\n" + repeat("> x\n", 20000));
    EXPECT_EQ(quoted.find("<table>"), std::string::npos);
    EXPECT_EQ(quoted.substr(0, 16), "<blockquote>\n<p>");

    // Lines that end in CR alone are lines too.
    auto cr = render(repeat("x|", 100) + "\r" + repeat("-|", 100) + "\r" + repeat("x\r", 20000));
    EXPECT_EQ(cr.find("<table>"), std::string::npos);
    auto small_cr = render("| a |\r|---|\r| 1 |\r");
    EXPECT_NE(small_cr.find("<td>1</td>"), std::string::npos);
}

// Everyday inputs of every operation changed for the limits, with the results they gave before.
TEST(OperationLimits, EverydayResultsAreUnchanged)
{
    struct Case {
        const char* name;
        const char* op;
        const char* args;
        const char* expected;
    };
    const Case cases[] = {
    {"js", "code.format", R"json({"text": "function f(a){if(a){return {b:[1,2],c:'x'}}else{while(a--){g(a)}}}\nvar o={p:{q:{r:1}}};", "language": "js"})json",
        "function f(a) {\n  if (a) {\n    return {\n      b: [1, 2],\n      c: 'x'\n    }\n  } else {\n    while (a--) {\n      g(a)\n    }\n  }\n}\nvar o = {\n  p: {\n    q: {\n      r: 1\n    }\n  }\n};"},
    {"js4", "code.format", R"json({"text": "if(a){b({c:{d:[1,{e:2}]}})}", "language": "js", "indent": "4"})json",
        "if (a) {\n    b({\n        c: {\n            d: [1, {\n                e: 2\n            }]\n        }\n    })\n}"},
    {"css", "code.format", R"json({"text": "@media (max-width: 600px){a,b>c{color:white;margin:0 auto}}\n\n/* x */\nd{}", "language": "css"})json",
        "@media (max-width: 600px) {\n  a,\n  b>c {\n    color: white;\n    margin: 0 auto\n  }\n}\n\n/* x */\nd {}"},
    {"scss_min", "code.format", R"json({"text": "a{ b{ c{ } } d{color: red} e{} }\n/*! keep */ f{g:h}", "language": "scss", "mode": "Minify"})json",
        "a{b{c{}}d{color:red}e{}}/*! keep */f{g:h}"},
    {"css_min", "code.format", R"json({"text": "a{b{c{}}} @media (x: y){p{color:white}} q{} r{s:t}", "language": "css", "mode": "Minify"})json",
        "@media (x:y){p{color:#fff}}r{s:t}"},
    {"html", "code.format", R"json({"text": "<!DOCTYPE html>\n<div ID=a id=b class=\"x\"><p>Hello <b>big</b>   world</p>\n\n<ul><li>one<li>two</ul><svg viewBox=\"0 0 1 1\"><path d=\"M0\"/></svg></div><% if x %><span>y</span><% end %>", "language": "erb"})json",
        "<!DOCTYPE html>\n<div id=\"a\" class=\"x\">\n  <p>Hello <b>big</b> world</p>\n  <ul>\n    <li>one</li>\n    <li>two</li>\n  </ul>\n  <svg viewBox=\"0 0 1 1\">\n    <path d=\"M0\"/>\n  </svg>\n</div>\n<% if x %><span>y</span><% end %>"},
    {"html_min", "code.format", R"json({"text": "<DIV Id=a id=b CLASS=\"q\"> <!-- c -->  <p>  x  <!--[if IE]>y<![endif]--> </p></span><svg><rect/></svg><br></DIV>", "language": "html", "mode": "Minify"})json",
        "<div id=\"a\" class=\"q\">  <p> x <!--[if IE]>y<![endif]--> </p><svg><rect/></svg><br></div>"},
    {"jsx", "html.jsx", R"json({"text": "<div class=\"a\" CLASS=\"b\" onclick=\"x()\" style=\"color:red; margin-top:1px;color:blue !important;-ms-x:y\"><label for=\"i\">{Hi}</label><input disabled readonly=\"\"></div><br>"})json",
        "<><div className=\"a\" style={{\"color\":\"blue !important\",\"marginTop\":\"1px\",\"msX\":\"y\"}}><label htmlFor=\"i\">{'{'}Hi{'}'}</label><input disabled readOnly /></div><br /></>"},
    {"csv", "csv.encode", R"json({"text": "[{\"b\": 1, \"a\": \"x,y\"}, {\"2\": \"two\", \"a\": null, \"c\": {\"d\": [1]}}, {\"1\": \" sp\", \"b\": true}]"})json",
        "b,a,2,c,1\r\n1,\"x,y\",,,\r\n,,two,\"{\"\"d\"\":[1]}\",\r\ntrue,,,,\" sp\""},
    {"csv_rows", "csv.encode", R"json({"text": "[[\"a\", \"b\\\"c\"], [1, null, \"\\u4e2d\\u6587\"]]", "delimiter": ";"})json",
        "a;\"b\"\"c\"\r\n1;;中文"},
    {"csv_dec", "csv.decode", R"json({"text": "a,b\n1,\"x,y\"\n2,中文", "dynamic": true})json",
        "[\n  {\n    \"a\": 1,\n    \"b\": \"x,y\"\n  },\n  {\n    \"a\": 2,\n    \"b\": \"中文\"\n  }\n]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Json::parse(c.args);
        ASSERT_TRUE(a);
        auto r = ops::call(c.op, *a);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->as_string(), c.expected);
    }
}
