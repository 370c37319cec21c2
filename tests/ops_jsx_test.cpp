/*
 * Tests the "html.jsx" operation end to end through ops::call, comparing each whole output string
 * with an exact expectation. The first test drives a table of small HTML inputs covering attribute
 * renaming, style objects, escaping, comments and fragments. The second builds balanced nested
 * divs with nested_divs and checks where the depth limit falls and the exact message given past
 * it.
 */
#include <gtest/gtest.h>

#include "ops/operation.h"

using namespace larkspan;

namespace {

// Wraps the HTML as the "text" member of the argument object and returns the Result unchanged, so
// callers see the operation's own error message on failure.
Result<Json> jsx(const std::string& html) { return ops::call("html.jsx", Json(JsonObject {{"text", html}})); }

// Builds `levels` opening divs, then `inner`, then as many closing divs. For example,
// nested_divs(2, "x") gives "<div><div>x</div></div>". With levels 0 only `inner` is returned, and
// with the default empty `inner` only the tags.
std::string nested_divs(size_t levels, std::string_view inner = {})
{
    std::string html;
    for (size_t i = 0; i < levels; ++i) html += "<div>";
    html += inner;
    for (size_t i = 0; i < levels; ++i) html += "</div>";
    return html;
}

}

TEST(HtmlJsx, ConvertsElementsAttributesTextAndComments)
{
    struct Case {
        const char* name;
        std::string html;
        std::string jsx;
    };
    // Each expectation is the entire output, so attribute order, quoting, spacing and the fragment
    // wrapper all count. Several roots, including trailing text such as the "\n" after "</b>", are
    // wrapped in "<>...</>". A repeated style property keeps its last value.
    const Case cases[] = {
        {"class renamed, void element self-closed", "<div class=\"a\">Hi<br></div>", "<div className=\"a\">Hi<br /></div>"},
        {"event handlers dropped, two roots in a fragment", "<button onclick=\"go()\" ONMOUSEOVER=\"x\" type=\"button\">A</button><span>B</span>",
            "<><button type=\"button\">A</button><span>B</span></>"},
        {"trailing text is a second root", "<b>x</b>\n", "<><b>x</b>\n</>"},
        {"renamed, kept and camel-cased names",
            "<label for=\"n\" TabIndex=\"1\" data-user-id=\"7\" aria-label=\"L\" stroke-width=\"2\" accept-charset=\"u\" xlink:href=\"#i\" viewBox=\"0 0 1 1\"></label>",
            "<label htmlFor=\"n\" tabIndex=\"1\" data-user-id=\"7\" aria-label=\"L\" strokeWidth=\"2\" acceptCharset=\"u\" xlinkHref=\"#i\" viewBox=\"0 0 1 1\"></label>"},
        {"boolean attributes bare whatever their value", "<input disabled=\"disabled\" readonly checked=\"false\" autofocus value=\"x\">",
            "<input disabled readOnly checked autoFocus value=\"x\" />"},
        {"valueless ordinary attribute", "<td colspan nowrap></td>", "<td colSpan=\"\" nowrap=\"\"></td>"},
        {"style object", "<p style=\"color: red; background-color:#fff !IMPORTANT; -ms-transform: none; --Gap: 4px; -webkit-box-flex: 1;\">x</p>",
            "<p style={{\"color\":\"red\",\"backgroundColor\":\"#fff !important\",\"msTransform\":\"none\",\"--Gap\":\"4px\",\"WebkitBoxFlex\":\"1\"}}>x</p>"},
        {"style with quoted semicolons, comments and a repeated property",
            "<div style=\"background: url('a;b.png') ; /* gone; */ margin:0; color: red; color: blue; junk\"></div>",
            "<div style={{\"background\":\"url('a;b.png')\",\"margin\":\"0\",\"color\":\"blue\"}}></div>"},
        {"empty style", "<i style=\"\"></i>", "<i style={{}}></i>"},
        {"attribute values decoded then re-encoded with names",
            "<a title='\"Caf&eacute;\" &amp; co' href=\"?a=1&copy=2&amp;b\">x</a>",
            "<a title=\"&quot;Caf&eacute;&quot; &amp; co\" href=\"?a=1&amp;copy=2&amp;b\">x</a>"},
        {"text escapes", "<p>a < b && {c} &gt; &lt; &copy;</p>", "<p>a &lt; b &amp;&amp; {'{'}c{'}'} &gt; &lt; \u00A9</p>"},
        {"comment braces and closers", "<!-- a */ {b} -->", "{/* a * / b */}"},
        {"a brace between * and / cannot close the comment", "<!--*{/-->", "{/** /*/}"},
        {"doctype dropped and not counted", "<!DOCTYPE html><html><body>x</body></html>", "<html><body>x</body></html>"},
        {"processing instructions and CDATA give nothing", "<?xml version=\"1.0\"?><div><?php echo 1 ?><![CDATA[x]]></div>", "<div></div>"},
        {"element names lower-cased, attribute names as written", "<DIV ID=\"x\"><Img SRC=\"a.png\"></DIV>", "<div ID=\"x\"><img SRC=\"a.png\" /></div>"},
        {"unclosed elements closed", "<ul><li>one<li>two</ul>", "<ul><li>one</li><li>two</li></ul>"},
        {"raw text kept undecoded", "<script>if (a<b) { x(\"&amp;\") }</script>",
            "<script>if (a&lt;b) {'{'} x(\"&amp;amp;\") {'}'}</script>"},
        {"text only", "plain", "plain"},
        {"empty", "", ""},
    };
    for (auto const& c : cases) {
        // Names the failing case in any assertion message, since all cases share one test.
        SCOPED_TRACE(c.name);
        auto result = jsx(c.html);
        // ASSERT ends the whole test at the first failing case, so as_string is never called on an
        // error result.
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->as_string(), c.jsx);
    }
}

TEST(HtmlJsx, RefusesNestingDeeperThanOneHundred)
{
    struct Case {
        const char* name;
        std::string html;
        bool ok;
    };
    const Case cases[] = {
        {"101 levels (depths 0 to 100)", nested_divs(101), true},
        {"102 levels", nested_divs(102), false},
        {"text below the 101st level", nested_divs(101, "x"), false},
        {"far deeper than the tree builder keeps", nested_divs(5000), false},
    };
    // Each case either reproduces its input or fails with the fixed depth message.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = jsx(c.html);
        if (c.ok) {
            ASSERT_TRUE(result) << result.error().message;
            // Plain divs without attributes pass through unchanged, so an accepted input must come
            // back identical.
            EXPECT_EQ(result->as_string(), c.html);
        } else {
            ASSERT_FALSE(result);
            // Checks the exact wording, so every over-deep input, however deep, must report this
            // same message.
            EXPECT_EQ(result.error().message, "HTML nesting is too deep");
        }
    }
}
