// HTML for a cmark-gfm document: the tags and escapes of cmark_render_html, byte for byte, written by one walk
// over the node links into a string reserved up front. cmark's renderer goes through an iterator, a growing
// buffer and an extension callback per node; this is what the operation spends its rendering time on.
#include "ops/code/markdown_html.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm/node.h>

#include <array>
#include <charconv>
#include <string_view>

// The node types the extensions register; the library exports them without declaring them.
extern "C" {
// These are variables filled in when the extensions register, not constants. That is why they are
// compared in default branches instead of appearing as case labels.
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace larkspan::ops {

namespace {

// Plain is zero, so every table entry left zero-initialised copies its byte unchanged.
enum : uint8_t { Plain, Quote, Amp, Lt, Gt };

constexpr auto html_escapes = [] {
    std::array<uint8_t, 256> table {};
    table['"'] = Quote;
    table['&'] = Amp;
    table['<'] = Lt;
    table['>'] = Gt;
    return table;
}();

// Bytes an href keeps as they are; every other byte is percent-encoded, except & and ' which become entities.
constexpr auto href_safe = [] {
    std::array<bool, 256> table {};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (unsigned char c : std::string_view("!#$%()*+,-./:;=?@_~")) table[c] = true;
    return table;
}();

void escape_html(std::string& out, const cmark_chunk& text)
{
    auto const* data = text.data;
    size_t size = static_cast<size_t>(text.len);
    size_t run = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t kind = html_escapes[data[i]];
        if (kind == Plain) continue;
        out.append(reinterpret_cast<const char*>(data) + run, i - run);
        run = i + 1;
        switch (kind) {
        case Quote: out += "&quot;"; break;
        case Amp: out += "&amp;"; break;
        case Lt: out += "&lt;"; break;
        default: out += "&gt;"; break;
        }
    }
    out.append(reinterpret_cast<const char*>(data) + run, size - run);
}

void escape_href(std::string& out, const cmark_chunk& url)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    auto const* data = url.data;
    size_t size = static_cast<size_t>(url.len);
    size_t run = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = data[i];
        if (href_safe[c]) continue;
        out.append(reinterpret_cast<const char*>(data) + run, i - run);
        run = i + 1;
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\'') {
            out += "&#x27;";
        } else {
            // High nibble, then low nibble, in uppercase: a space (0x20) becomes %20.
            char escaped[3] = {'%', hex[c >> 4], hex[c & 0xF]};
            out.append(escaped, 3);
        }
    }
    out.append(reinterpret_cast<const char*>(data) + run, size - run);
}

void append(std::string& out, const cmark_chunk& text)
{
    out.append(reinterpret_cast<const char*>(text.data), static_cast<size_t>(text.len));
}

// A line break unless the output is empty or already ends a line.
void cr(std::string& out)
{
    if (!out.empty() && out.back() != '\n') out += '\n';
}

// Space, and the control bytes from tab to carriage return.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Turns enter and exit events into HTML. Calls must come in document order with a matching exit
// for each non-leaf enter, because the table state lives across calls.
class Writer {
public:
    explicit Writer(std::string& out)
        : m_out(out)
    {
    }

    void enter(cmark_node* node);
    void exit(cmark_node* node);

    // Inside an image everything but the text is dropped, for its alt attribute.
    cmark_node* plain = nullptr;

private:
    void enter_table_part(cmark_node* node);
    void exit_table_part(cmark_node* node);
    void plain_text(cmark_node* node);

    std::string& m_out;
    // Whether <tbody> has been written for the current table. It is reset per table.
    bool m_table_body_open = false;
    // Set from a header row's enter until its exit, so cells there become th.
    bool m_in_table_header = false;
    // Column position within the current row, used to look up alignment.
    size_t m_cell_index = 0;
};

bool tight_paragraph(cmark_node* node)
{
    auto* grandparent = node->parent ? node->parent->parent : nullptr;
    return grandparent && grandparent->type == CMARK_NODE_LIST && grandparent->as.list.tight;
}

void Writer::plain_text(cmark_node* node)
{
    switch (node->type) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE: escape_html(m_out, node->as.literal); break;
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_SOFTBREAK: m_out += ' '; break;
    default: break;
    }
}

void Writer::enter(cmark_node* node)
{
    // Inside an image, descendants only add escaped text, which becomes the alt text.
    if (plain) {
        plain_text(node);
        return;
    }
    auto& out = m_out;
    switch (node->type) {
    case CMARK_NODE_DOCUMENT: break;
    case CMARK_NODE_BLOCK_QUOTE:
        cr(out);
        out += "<blockquote>\n";
        break;
    case CMARK_NODE_LIST:
        cr(out);
        if (node->as.list.list_type == CMARK_BULLET_LIST) {
            out += "<ul>\n";
        } else if (node->as.list.start == 1) {
            out += "<ol>\n";
        } else {
            char digits[16];
            auto end = std::to_chars(digits, digits + sizeof digits, node->as.list.start).ptr;
            out += "<ol start=\"";
            out.append(digits, end);
            out += "\">\n";
        }
        break;
    case CMARK_NODE_ITEM:
        cr(out);
        out += "<li>";
        // An item carrying an extension is written with a checkbox, checked according to
        // `as.list.checked`.
        if (node->extension) {
            out += node->as.list.checked ? "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> "
                                         : "<input type=\"checkbox\" disabled=\"\" /> ";
        }
        break;
    case CMARK_NODE_HEADING:
        cr(out);
        out += "<h";
        out += static_cast<char>('0' + node->as.heading.level);
        out += '>';
        break;
    case CMARK_NODE_CODE_BLOCK: {
        cr(out);
        auto const& info = node->as.code.info;
        if (info.len == 0) {
            out += "<pre><code>";
        } else {
            // Only the first word of the info string becomes the class: "python linenos" gives
            // language-python.
            bufsize_t first_word = 0;
            while (first_word < info.len && !is_space(info.data[first_word]))
                ++first_word;
            out += "<pre><code class=\"language-";
            escape_html(out, cmark_chunk {info.data, first_word, 0});
            out += "\">";
        }
        escape_html(out, node->as.code.literal);
        out += "</code></pre>\n";
        break;
    }
    case CMARK_NODE_HTML_BLOCK:
        cr(out);
        // Raw HTML is copied without escaping and framed by line breaks.
        append(out, node->as.literal);
        cr(out);
        break;
    case CMARK_NODE_THEMATIC_BREAK:
        cr(out);
        out += "<hr />\n";
        break;
    case CMARK_NODE_PARAGRAPH:
        // Tight paragraphs add no tags, so the item reads <li>text</li>.
        if (!tight_paragraph(node)) {
            cr(out);
            out += "<p>";
        }
        break;
    case CMARK_NODE_TEXT: escape_html(out, node->as.literal); break;
    case CMARK_NODE_LINEBREAK: out += "<br />\n"; break;
    case CMARK_NODE_SOFTBREAK: out += '\n'; break;
    case CMARK_NODE_CODE:
        out += "<code>";
        escape_html(out, node->as.literal);
        out += "</code>";
        break;
    case CMARK_NODE_HTML_INLINE: append(out, node->as.literal); break;
    case CMARK_NODE_STRONG: out += "<strong>"; break;
    case CMARK_NODE_EMPH: out += "<em>"; break;
    case CMARK_NODE_LINK:
        out += "<a href=\"";
        escape_href(out, node->as.link.url);
        if (node->as.link.title.len) {
            out += "\" title=\"";
            escape_html(out, node->as.link.title);
        }
        out += "\">";
        break;
    case CMARK_NODE_IMAGE:
        out += "<img src=\"";
        escape_href(out, node->as.link.url);
        out += "\" alt=\"";
        // The alt attribute stays open while the image's children write plain text. The image's
        // exit closes it and adds the title.
        plain = node;
        break;
    default:
        if (node->type == CMARK_NODE_STRIKETHROUGH) {
            out += "<del>";
        } else {
            enter_table_part(node);
        }
        break;
    }
}

void Writer::exit(cmark_node* node)
{
    // `plain` is cleared before the switch so the image's own exit still reaches the image case
    // below. Exits of nodes nested inside the image return early.
    if (plain == node) {
        plain = nullptr;
    } else if (plain) {
        return;
    }
    auto& out = m_out;
    switch (node->type) {
    case CMARK_NODE_DOCUMENT: break;
    case CMARK_NODE_BLOCK_QUOTE:
        cr(out);
        out += "</blockquote>\n";
        break;
    // No `cr` is needed here, because each item's exit already ends its line.
    case CMARK_NODE_LIST: out += node->as.list.list_type == CMARK_BULLET_LIST ? "</ul>\n" : "</ol>\n"; break;
    case CMARK_NODE_ITEM: out += "</li>\n"; break;
    case CMARK_NODE_HEADING:
        out += "</h";
        out += static_cast<char>('0' + node->as.heading.level);
        out += ">\n";
        break;
    case CMARK_NODE_PARAGRAPH:
        if (!tight_paragraph(node)) out += "</p>\n";
        break;
    case CMARK_NODE_STRONG: out += "</strong>"; break;
    case CMARK_NODE_EMPH: out += "</em>"; break;
    case CMARK_NODE_LINK: out += "</a>"; break;
    case CMARK_NODE_IMAGE:
        if (node->as.link.title.len) {
            out += "\" title=\"";
            escape_html(out, node->as.link.title);
        }
        out += "\" />";
        break;
    default:
        if (node->type == CMARK_NODE_STRIKETHROUGH) {
            out += "</del>";
        } else {
            exit_table_part(node);
        }
        break;
    }
}

void Writer::enter_table_part(cmark_node* node)
{
    auto& out = m_out;
    if (node->type == CMARK_NODE_TABLE) {
        cr(out);
        out += "<table>";
        m_table_body_open = false;
    } else if (node->type == CMARK_NODE_TABLE_ROW) {
        cr(out);
        if (cmark_gfm_extensions_get_table_row_is_header(node)) {
            m_in_table_header = true;
            out += "<thead>";
            cr(out);
        } else if (!m_table_body_open) {
            out += "<tbody>";
            cr(out);
            m_table_body_open = true;
        }
        out += "<tr>";
        m_cell_index = 0;
    } else if (node->type == CMARK_NODE_TABLE_CELL) {
        cr(out);
        out += m_in_table_header ? "<th" : "<td";
        // The parent of a cell is its row, and the row's parent is the table. Cells past the
        // table's column count get no align attribute.
        auto* table = node->parent->parent;
        if (m_cell_index < cmark_gfm_extensions_get_table_columns(table)) {
            switch (cmark_gfm_extensions_get_table_alignments(table)[m_cell_index]) {
            case 'l': out += " align=\"left\""; break;
            case 'c': out += " align=\"center\""; break;
            case 'r': out += " align=\"right\""; break;
            default: break;
            }
        }
        ++m_cell_index;
        out += '>';
    }
}

void Writer::exit_table_part(cmark_node* node)
{
    auto& out = m_out;
    if (node->type == CMARK_NODE_TABLE) {
        // <tbody> is closed only if a body row opened it. A header-only table has none.
        if (m_table_body_open) {
            cr(out);
            out += "</tbody>";
            cr(out);
        }
        m_table_body_open = false;
        cr(out);
        out += "</table>";
        cr(out);
    } else if (node->type == CMARK_NODE_TABLE_ROW) {
        cr(out);
        out += "</tr>";
        if (cmark_gfm_extensions_get_table_row_is_header(node)) {
            cr(out);
            out += "</thead>";
            m_in_table_header = false;
        }
    } else if (node->type == CMARK_NODE_TABLE_CELL) {
        out += m_in_table_header ? "</th>" : "</td>";
    }
}

// Nodes that never have children are only entered, as cmark's iterator reports them.
bool is_leaf(cmark_node* node)
{
    switch (node->type) {
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_TEXT:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE: return true;
    default: return false;
    }
}

// Depth-first over the links, without the iterator's allocation and calls: `visit(node, entering)`.
template<typename Visit>
void walk(cmark_node* root, Visit&& visit)
{
    cmark_node* node = root;
    while (node) {
        visit(node, true);
        if (node->first_child && !is_leaf(node)) {
            node = node->first_child;
            continue;
        }
        if (!is_leaf(node)) visit(node, false);
        while (node != root && !node->next) {
            node = node->parent;
            visit(node, false);
        }
        node = node == root ? nullptr : node->next;
    }
}

}

std::string markdown_html(cmark_node* document, size_t size_hint)
{
    std::string out;
    out.reserve(size_hint);
    Writer writer(out);
    walk(document, [&](cmark_node* node, bool entering) {
        if (entering) {
            writer.enter(node);
        } else {
            writer.exit(node);
        }
    });
    return out;
}

}
