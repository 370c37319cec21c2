// "code.format": picks the beautifier or minifier of the language.
#include "common/text.h"
#include "ops/code/css.h"
#include "ops/code/html.h"
#include "ops/code/js.h"
#include "ops/code/xml.h"
#include "ops/operation.h"

namespace larkspan::ops {

// Reads text, mode, indent and language from args and returns the formatted text as JSON, or the
// first error met.
Result<Json> code_format(const Args& args)
{
    auto const& text = args.text();
    // The limit counts UTF-16 code units of the input and is checked before any parsing.
    if (text::utf16_length(text) > 1048576) return fail("Code formatting is limited to 1 MiB");
    bool minify = args.choice("mode") == "Minify";
    auto indent_choice = args.choice("indent");
    // "Tab" gives a tab, "4" four spaces, any other choice two spaces.
    std::string indent = indent_choice == "Tab" ? "\t" : indent_choice == "4" ? "    " : "  ";
    auto language = args.string("language");

    // Starts as this error, so a language matching no branch returns it.
    Result<std::string> out = fail("Unsupported formatter language");
    if (language == "js") {
        out = minify ? js::minify(text) : js::beautify(text, indent);
    } else if (language == "css") {
        out = minify ? css::minify(text) : css::beautify(text, css::Syntax::Css, indent);
    } else if (language == "less" || language == "scss") {
        auto syntax = language == "less" ? css::Syntax::Less : css::Syntax::Scss;
        // LESS and SCSS minify through minify_tree, which keeps values as written.
        out = minify ? css::minify_tree(text, syntax) : css::beautify(text, syntax, indent);
    } else if (language == "xml") {
        out = minify ? xml::format(text, xml::Layout::Compact, "") : xml::format(text, xml::Layout::Indented, indent);
    } else if (language == "html" || language == "erb") {
        out = minify ? html::minify(text, language == "erb") : html::beautify(text, indent);
    }
    if (!out) return std::unexpected(out.error());
    return Json(std::move(*out));
}

}
