// SVG to a CSS background declaration.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "ops/code/xml.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

constexpr auto is_space = ascii::is_c_space;

std::string_view trim(std::string_view s) { return ascii::trim(s, is_space); }

// Accepts an optional leading "<?xml … ?>", then requires "<svg" in any letter case followed by
// whitespace or ">". "<svgx>" and "<svg/>" fail, and so does a comment before the root, because
// its second character is "!".
bool starts_with_svg_root(std::string_view s)
{
    s = trim(s);
    if (s.starts_with("<?xml")) {
        auto end = s.find("?>");
        if (end == std::string_view::npos) return false;
        s = trim(s.substr(end + 2));
    }
    // Checking for at least five bytes makes the s[4] read below valid.
    if (s.size() < 5 || s[0] != '<') return false;
    for (size_t i = 0; i < 3; ++i)
        if (std::tolower(static_cast<unsigned char>(s[1 + i])) != "svg"[i]) return false;
    return is_space(s[4]) || s[4] == '>';
}

// encodeURIComponent, with ! ' ( ) * escaped as well.
Result<std::string> encode_component(std::string_view s)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
            continue;
        }
        // A lone surrogate (WTF-8) cannot be written as UTF-8.
        if (c == 0xED && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return fail("URI malformed");
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}

Result<Json> svg_css(const Args& args)
{
    auto const& text = args.text();
    TRY(xml::check(text));
    if (!starts_with_svg_root(text)) return fail("Expected an SVG root");
    // The trimmed text is encoded, so surrounding whitespace stays out of the data URI. Double
    // quotes become %22 and cannot end the quoted url("…").
    auto encoded = TRY(encode_component(trim(text)));
    return Json("background-image: url(\"data:image/svg+xml," + encoded + "\");");
}

}
