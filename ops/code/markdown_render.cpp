// Markdown to HTML: cmark-gfm with the GitHub extensions.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "ops/operation.h"

namespace larkspan::ops {

namespace {

// cmark-gfm's table extension (the packaged 0.29 releases) reads every row into a list it appends to by
// walking from the front, so a row of n cells costs n squared, and it fills every short row up to the
// table's width, so a table costs its columns times its rows. Texts beyond these bounds are rendered
// without table support: everything else stays as it would be, and a table that wide is no longer a
// table anyone reads.
constexpr size_t max_row_pipes = 1000;
constexpr size_t max_table_cells = 1'000'000;

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t>") == std::string_view::npos; }

// A line the extension may take for a delimiter row ("|---|:-:|"), inside block quotes and lists too.
bool may_be_delimiter_row(std::string_view line)
{
    auto start = line.find_first_not_of(" \t>");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    return line.find('-') != std::string_view::npos && line.find_first_not_of("|:- \t") == std::string_view::npos;
}

// Whether every table the extension could find is within the bounds. Tables end at a blank line, so
// each run of non-blank lines is judged on its own: a run with a delimiter row may hold a table as wide
// as its widest delimiter row, over all the run's later lines, and none of its lines may be too wide to
// read as a row. Pipes are counted whether escaped or not, which can only overestimate.
bool tables_are_bounded(std::string_view text)
{
    size_t cells = 0;
    size_t run_width = 0;  // widest delimiter row of the run so far; 0 when it has none
    bool run_has_wide_line = false;
    size_t start = 0;
    while (start <= text.size()) {
        // Lines end at LF, CR LF or CR, as Markdown reads them.
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
        if (is_blank(line)) {
            run_width = 0;
            run_has_wide_line = false;
            continue;
        }
        size_t pipes = static_cast<size_t>(std::count(line.begin(), line.end(), '|'));
        size_t width = pipes + 1;
        run_has_wide_line = run_has_wide_line || pipes > max_row_pipes;
        if (may_be_delimiter_row(line)) {
            // The header row above it, and the delimiter row, which is not written but is read.
            cells += 2 * width;
            run_width = std::max(run_width, width);
        } else {
            cells += run_width;
        }
        if (run_width > 0 && run_has_wide_line) return false;
        if (cells > max_table_cells) return false;
    }
    return true;
}

}

Result<Json> markdown_render(const Args& args)
{
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

    // Raw HTML passes through unchanged; the preview sanitises what it shows.
    constexpr int options = CMARK_OPT_UNSAFE;
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
    auto const& text = args.text();
    bool tables = tables_are_bounded(text);
    for (auto const* name : {"table", "tasklist", "strikethrough", "autolink"}) {
        if (std::string_view(name) == "table" && !tables) continue;
        if (auto* extension = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()), cmark_node_free);
    char* html = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    std::string result(html ? html : "");
    cmark_get_default_mem_allocator()->free(html);
    return Json(std::move(result));
}

}
