// Markdown to HTML (cmark-gfm with the GitHub extensions) and SVG to a CSS background declaration.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "ops/code_xml.h"
#include "ops/operation.h"

namespace larkspan::ops {

// Attaches the table, task-list, strikethrough and autolink extensions to the parser. Any
// extension that cmark_find_syntax_extension cannot find is skipped, and the rest of the Markdown
// still renders.
Result<Json> markdown_render(const Args& args)
{
    // Registration runs once per process, even when several threads render at the same time. The
    // extension lookups below depend on it having run.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

    // Raw HTML passes through unchanged; the preview sanitises what it shows.
    constexpr int options = CMARK_OPT_UNSAFE;
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
    for (auto const* name : {"table", "tasklist", "strikethrough", "autolink"})
        if (auto* extension = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), extension);
    auto const& text = args.text();
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()), cmark_node_free);
    // The extensions attached to the parser are passed to the renderer so that it can write their
    // nodes, such as tables and task items.
    char* html = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    std::string result(html ? html : "");
    // The buffer was allocated by cmark, so it is released through cmark's default allocator after
    // being copied. A null result gives an empty string.
    cmark_get_default_mem_allocator()->free(html);
    return Json(std::move(result));
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// An optional XML declaration is skipped first. The next tag must be named svg in any letter case
// and be followed by whitespace or '>'. For example, "<?xml version=\"1.0\"?> <SVG>" passes, while
// "<svgx>" and "<!-- c --><svg>" fail.
bool starts_with_svg_root(std::string_view s)
{
    s = trim(s);
    if (s.starts_with("<?xml")) {
        auto end = s.find("?>");
        if (end == std::string_view::npos) return false;
        s = trim(s.substr(end + 2));
    }
    if (s.size() < 5 || s[0] != '<') return false;
    for (size_t i = 0; i < 3; ++i)
        if (std::tolower(static_cast<unsigned char>(s[1 + i])) != "svg"[i]) return false;
    return is_space(s[4]) || s[4] == '>';
}

// encodeURIComponent, with ! ' ( ) * escaped as well.
Result<std::string> encode_component(std::string_view s)
{
    // Every byte outside the unreserved set becomes %XY with uppercase hex digits. A UTF-8 "é" (C3
    // A9) becomes %C3%A9. The reserve covers the worst case of three characters per byte.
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

// The input must be well-formed XML whose root is svg. Whitespace around the document is trimmed
// before encoding, so it does not appear in the data URI.
Result<Json> svg_css(const Args& args)
{
    auto const& text = args.text();
    TRY(xml::check(text));
    if (!starts_with_svg_root(text)) return fail("Expected an SVG root");
    auto encoded = TRY(encode_component(trim(text)));
    return Json("background-image: url(\"data:image/svg+xml," + encoded + "\");");
}

}
