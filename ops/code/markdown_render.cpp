// Markdown to HTML: cmark-gfm with the GitHub extensions.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <cmark-gfm/syntax_extension.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "ops/code/markdown_html.h"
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

// Lines end at LF, CR LF or CR, as Markdown reads them. Two memchr passes beat a byte loop over both.
size_t line_end(std::string_view text, size_t start)
{
    auto const* begin = text.data() + start;
    size_t rest = text.size() - start;
    auto const* lf = static_cast<const char*>(std::memchr(begin, '\n', rest));
    size_t limit = lf ? static_cast<size_t>(lf - begin) : rest;
    auto const* cr = static_cast<const char*>(std::memchr(begin, '\r', limit));
    return start + (cr ? static_cast<size_t>(cr - begin) : limit);
}

size_t count_pipes(std::string_view line)
{
    size_t pipes = 0;
    for (size_t at = line.find('|'); at != std::string_view::npos; at = line.find('|', at + 1))
        ++pipes;
    return pipes;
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
        size_t end = line_end(text, start);
        auto line = text.substr(start, end - start);
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
        if (is_blank(line)) {
            run_width = 0;
            run_has_wide_line = false;
            continue;
        }
        size_t pipes = count_pipes(line);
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

// The autolink extension finds "www." and "http://" links while inlines are parsed, and e-mail addresses in a
// pass of its own over every text node afterwards, about an eighth of the time a long document takes. An "@"
// only reaches a text node written as itself or as a character reference, so a text without either gets the
// extension's inline part alone: the same links, without that pass.
bool may_hold_email(std::string_view text)
{
    return text.find('@') != std::string_view::npos || text.find("&#") != std::string_view::npos
        || text.find("&commat;") != std::string_view::npos;
}

// The autolink extension without its pass over the finished document. cmark-gfm has no call to read an
// extension's parts, so they are taken from its (installed) internal layout.
cmark_syntax_extension* inline_autolinks()
{
    static cmark_syntax_extension* extension = []() -> cmark_syntax_extension* {
        auto* full = cmark_find_syntax_extension("autolink");
        if (!full) return nullptr;
        auto* part = cmark_syntax_extension_new("autolink-inline");
        cmark_syntax_extension_set_match_inline_func(part, full->match_inline);
        cmark_llist* characters = nullptr;
        for (auto* at = full->special_inline_chars; at; at = at->next)
            characters = cmark_llist_append(cmark_get_default_mem_allocator(), characters, at->data);
        cmark_syntax_extension_set_special_inline_chars(part, characters);
        return part;
    }();
    return extension;
}

using Document = std::unique_ptr<cmark_node, decltype(&cmark_node_free)>;

// Raw HTML passes through unchanged; the preview sanitises what it shows.
constexpr int options = CMARK_OPT_UNSAFE;

Document parse(std::string_view text)
{
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
    bool tables = tables_are_bounded(text);
    for (auto const* name : {"table", "tasklist", "strikethrough"}) {
        if (std::string_view(name) == "table" && !tables) continue;
        if (auto* extension = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    auto* autolinks = may_hold_email(text) ? cmark_find_syntax_extension("autolink") : inline_autolinks();
    if (autolinks) cmark_parser_attach_syntax_extension(parser.get(), autolinks);
    cmark_parser_feed(parser.get(), text.data(), text.size());
    return Document(cmark_parser_finish(parser.get()), cmark_node_free);
}

}

Result<Json> markdown_render(const Args& args)
{
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

    auto const& text = args.text();
    auto document = parse(text);
    // Markdown grows by a half to two thirds as HTML; reserved pages cost nothing until written.
    auto result = markdown_html(document.get(), 2 * text.size() + 64);
    return Json(std::move(result));
}

}
