/*
 * Tests the "markdown.render" and "svg.css" operations through ops::call. Markdown output is
 * compared byte for byte with the cmark-gfm command line run with the table, tasklist,
 * strikethrough and autolink extensions plus --unsafe. The comparison runs on hand-written samples
 * and on every example pulled from the compressed GFM spec. These tests skip when the tool or the
 * spec file is absent. SVG cases check either the whole data-URL declaration or the exact error
 * message.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "ops/operation.h"

using namespace larkspan;

namespace {

// Passes `text` as the single "text" member of the argument object.
Result<Json> call(const char* name, const std::string& text) { return ops::call(name, Json(JsonObject {{"text", text}})); }

// cmark-gfm's own command line with the same extensions, as the reference rendering.
std::optional<std::string> reference_html(const std::string& markdown)
{
    // The process id in the file name keeps concurrent test processes from writing the same
    // temporary file. The temporary ofstream is flushed and closed at the end of this statement,
    // before the command reads the file.
    auto path = std::filesystem::temp_directory_path() / ("larkspan-md-" + std::to_string(::getpid()) + ".md");
    std::ofstream(path, std::ios::binary) << markdown;
    // stderr is discarded so tool diagnostics do not mix into the captured HTML.
    std::string command = "cmark-gfm -e table -e tasklist -e strikethrough -e autolink --unsafe " + path.string() + " 2>/dev/null";
    // The unique_ptr calls pclose on every return path, which waits for the command to finish.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    // nullopt is returned only when popen itself fails.
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer;
    size_t n;
    // Reads until fread returns 0 at end of output, appending only the bytes actually read.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        out.append(buffer.data(), n);
    std::filesystem::remove(path);
    return out;
}

}

TEST(MarkdownRender, KeepsSoftBreaksAndRendersTheGitHubExtensions)
{
    auto soft = call("markdown.render", "one\ntwo");
    ASSERT_TRUE(soft);
    EXPECT_EQ(soft->as_string(), "<p>one\ntwo</p>\n");

    auto table = call("markdown.render", "| a | b |\n|---|---|\n| 1 | 2 |");
    ASSERT_TRUE(table);
    EXPECT_NE(table->as_string().find("<table>"), std::string::npos);
    EXPECT_NE(table->as_string().find("<td>2</td>"), std::string::npos);

    auto heading = call("markdown.render", "# Title");
    ASSERT_TRUE(heading);
    EXPECT_EQ(heading->as_string(), "<h1>Title</h1>\n");
}

TEST(MarkdownRender, MatchesTheCmarkGfmCommandLine)
{
    // Probes the tool with a trivial input before running any sample.
    if (!reference_html("x")) GTEST_SKIP() << "cmark-gfm is not installed";
    const char* samples[] = {
        "plain *em* **strong** `code`",
        "- [x] done\n- [ ] open",
        "~~gone~~ and www.example.com and https://example.org/a?b=c.",
        "<div class=\"raw\">kept <b>as is</b></div>\n\n<script>alert(1)</script>",
        "| left | right |\n|:-----|------:|\n| a \\| b | `c` |",
        "```js\nlet x = 1;\n```\n\n> quote\n> more",
        "1. one\n2. two\n   - nested\n\n***\n\n[link](https://example.org \"t\") ![img](a.png)",
        "Setext\n======\n\ntext  \nhard break\\\nand another",
        "footnote[^1]\n\n[^1]: not an extension here",
        "&copy; &#x1F44B; \\* not a list",
        // Every byte class of a link destination, and the escapes of titles and code.
        "<http://a/!\"#$%&()*+,-./:;=?@[\\]^_`{|}~'\x7f\xc3\xa9>\n\n[t](u \"a & b < c > d \\\" e\")",
        "```js x <y>\n<&>\"\n```\n\n~~~\u00e9\tz\n~~~\n\n    indented <b>",
        // Image descriptions keep only their text, nested images and raw HTML included.
        "![a ![b](c \"t\") *d* ~~e~~ `f` <i>g</i>\nh  \ni](u \"t\\\"q\") after",
        // Tables: alignment, short and long rows, a table inside a quote, a header-only table.
        "| a | b | c |\n|:-|:-:|-:|\n| 1 |\n| 1 | 2 | 3 | 4 |\n\n> | q |\n> |---|\n> | ~~s~~ |\n\n|h|\n|-|",
        "- [x] a\n- [ ] b\n  - [x] c\n\n3. [ ] d\n4. e\n\n* loose\n\n* list",
        // Links found while parsing (no "@" anywhere) and after it (an address, also as a character reference).
        "see https://a.b/c?d=e&f=g). and www.x.org, (http://y.z/p_(q)) xhttp://no ftp://f.g",
        "[a [b](u) c](https://x.y) and [x](https://a.b unclosed and `](https://code)`",
        "mail a@b.co, x&#64;y.org, p&commat;q.net and mailto:m@n.io in https://h.i/",
        "<div>\n*raw*\n</div>\n\n<!-- c -->\n\nend <span a=\"1\">x</span>\n\n# a #\n\nb\n===\n\n###### c",
    };
    for (auto const* sample : samples) {
        SCOPED_TRACE(sample);
        auto ours = call("markdown.render", sample);
        ASSERT_TRUE(ours);
        // Compares the whole output, including the trailing newline.
        EXPECT_EQ(ours->as_string(), *reference_html(sample));
    }
}

// Every GFM example that Debian's cmark-gfm package ships, rendered by us and by the command line with the same
// extensions.
TEST(MarkdownRender, MatchesTheCmarkGfmCommandLineOnEveryGfmExample)
{
    const char* gfm_examples = "/usr/share/doc/cmark-gfm/spec.txt.gz";
    if (!std::filesystem::exists(gfm_examples) || !reference_html("x")) GTEST_SKIP() << "cmark-gfm is not installed";
    // "gzip -dc" writes the decompressed spec to the pipe, which is read in 4096-byte chunks as
    // above.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((std::string("gzip -dc ") + gfm_examples).c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string text;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        text.append(buffer.data(), n);

    // Example blocks open with a line of 32 backticks followed by " example", and the markdown
    // ends at a line holding only ".".
    const std::string fence(32, '`');
    std::vector<std::string> examples;
    for (size_t at = text.find(fence + " example"); at != std::string::npos; at = text.find(fence + " example", at + 1)) {
        // `start` is the first byte after the opening fence line. Searching for "\n.\n" from start
        // - 1 lets an empty example match on the fence line's own newline. For a fence line
        // followed directly by ".", end is start - 1, the test start <= end fails, and the
        // markdown is "". Otherwise the substring keeps its final newline.
        size_t start = text.find('\n', at) + 1;
        size_t end = text.find("\n.\n", start - 1);
        ASSERT_NE(end, std::string::npos);
        std::string markdown = start <= end ? text.substr(start, end + 1 - start) : "";
        // The examples show tabs as an arrow.
        for (size_t arrow; (arrow = markdown.find("\u2192")) != std::string::npos;)
            markdown.replace(arrow, 3, "\t");
        examples.push_back(std::move(markdown));
    }
    // Guards the extraction itself: if the fence pattern stopped matching, few or no examples
    // would be compared and the test would pass vacuously.
    ASSERT_GT(examples.size(), 600u);
    for (size_t i = 0; i < examples.size(); ++i) {
        // Reports the 1-based example number together with its markdown.
        SCOPED_TRACE(testing::Message() << "example " << i + 1 << ": " << examples[i]);
        auto ours = call("markdown.render", examples[i]);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->as_string(), *reference_html(examples[i]));
    }
}

TEST(SvgCss, EncodesTheDocumentAsADataUrlDeclaration)
{
    struct Case {
        const char* name;
        std::string text;
        const char* expected; // a declaration, or the message
        bool ok;
    };
    // When `ok` is true `expected` is the whole declaration; otherwise it is the error message.
    // The second case shows the trailing newline after the root is left out while the inner
    // newline is kept as %0A, and an upper-case "SVG" root is accepted.
    Case cases[] = {
        {"escapes the extra characters", "<svg id='a(b)*!'>é</svg>",
            R"(background-image: url("data:image/svg+xml,%3Csvg%20id%3D%27a%28b%29%2A%21%27%3E%C3%A9%3C%2Fsvg%3E");)", true},
        {"xml declaration and surrounding space", "<?xml version=\"1.0\"?>\n<SVG viewBox=\"0 0 1 1\"></SVG>\n",
            R"(background-image: url("data:image/svg+xml,%3C%3Fxml%20version%3D%221.0%22%3F%3E%0A%3CSVG%20viewBox%3D%220%200%201%201%22%3E%3C%2FSVG%3E");)", true},
        {"self-closing root", "<svg/>", "Expected an SVG root", false},
        {"another root", "<svgx></svgx>", "Expected an SVG root", false},
        {"document type", "<!DOCTYPE svg><svg></svg>", "XML document types and entities are not supported", false},
        {"entity", "<svg><!ENTITY x \"y\"></svg>", "XML document types and entities are not supported", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = call("svg.css", c.text);
        // On a mismatch in success, prints the stringified result or the error message, whichever
        // came back.
        ASSERT_EQ(result.has_value(), c.ok) << (result ? result->stringify() : result.error().message);
        if (c.ok) {
            EXPECT_EQ(result->as_string(), c.expected);
        } else {
            EXPECT_EQ(result.error().message, c.expected);
        }
    }

    auto broken = call("svg.css", "<svg><g></svg>");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("(line 1)"), std::string::npos);
}
