/*
 * Turns HTML text into tokens, builds a lenient element tree from them with a few implied end
 * tags, then writes the tree out either minified or indented. Before parsing, ERB "<% %>" blocks
 * are swapped for random placeholders and put back afterwards, so template code never reaches the
 * tokenizer. Minifying collapses white space and drops every comment except conditional ones.
 * Beautifying puts each block element on its own line, joins inline runs onto one line, and hands
 * script and style bodies to the js and css beautifiers. Its output is measured against
 * output_limit as it grows.
 */
#include "ops/code/html.h"

#include <algorithm>
#include <array>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "ops/code/css.h"
#include "ops/code/js.h"
#include "ops/support/output_limit.h"
#include "ops/support/ascii.h"

namespace larkspan::ops::html {

namespace {

constexpr auto is_space = ascii::is_html_space;
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view s)
{
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Compares s, from at onward, with a word that is already lower-case, ignoring case. It is false
// when the word runs past the end: ("<!DOCTYPE html>", 2, "doctype") is true.
bool iequals_prefix(std::string_view s, size_t at, std::string_view lower_word)
{
    if (at + lower_word.size() > s.size()) return false;
    for (size_t k = 0; k < lower_word.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(s[at + k])) != lower_word[k]) return false;
    return true;
}

// The tokenizer does not parse markup inside these elements. is_raw_text expects a lower-case
// name.
constexpr std::array raw_text_elements = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};

bool is_raw_text(std::string_view name) { return std::find(raw_text_elements.begin(), raw_text_elements.end(), name) != raw_text_elements.end(); }

}

// Elements that never have content. build_tree gives them no children, and both writers skip their
// end tag.
bool is_void_element(std::string_view n)
{
    constexpr std::array names = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
        "source", "track", "wbr", "basefont", "bgsound", "frame", "keygen"};
    return std::find(names.begin(), names.end(), n) != names.end();
}

// Scans up to each '<' and then reads a comment, a declaration or doctype, or a tag. Anything else
// is text. Adjacent text pieces merge, so "1 < 2" ends up as one text token. The decode function
// is optional; its second argument is true for attribute values.
std::vector<Token> tokenize(std::string_view s, TokenizerOptions options)
{
    std::vector<Token> out;
    // Markup averages well over 16 bytes per token; this spares most regrowth of a long token list.
    out.reserve(s.size() / 16);
    size_t p = 0;
    // Each piece is decoded on its own before merging. Empty pieces add nothing.
    auto text = [&](std::string_view raw) {
        if (raw.empty()) return;
        std::string value = options.decode ? options.decode(raw, false) : std::string(raw);
        if (!out.empty() && out.back().kind == Token::Kind::Text) out.back().text += value;
        else out.push_back({Token::Kind::Text, {}, std::move(value)});
    };
    while (p < s.size()) {
        auto lt = s.find('<', p);
        if (lt == std::string_view::npos) {
            text(s.substr(p));
            break;
        }
        text(s.substr(p, lt - p));
        p = lt;
        // An unclosed comment takes the rest of the input.
        if (s.substr(p, 4) == "<!--") {
            auto end = s.find("-->", p + 4);
            std::string_view body = end == std::string_view::npos ? s.substr(p + 4) : s.substr(p + 4, end - p - 4);
            out.push_back({Token::Kind::Comment, std::string(body)});
            p = end == std::string_view::npos ? s.size() : end + 3;
            continue;
        }
        // "<!" and "<?" forms end at the first '>'. "<!DOCTYPE html>" stores "DOCTYPE html". Other
        // forms become comment tokens marked as declarations, and "<?" keeps its '?': "<?xml v?>"
        // stores "?xml v?".
        if (s.substr(p, 2) == "<!" || s.substr(p, 2) == "<?") {
            auto end = s.find('>', p);
            auto body = end == std::string_view::npos ? s.substr(p + 2) : s.substr(p + 2, end - p - 2);
            if (iequals_prefix(s, p + 2, "doctype")) out.push_back({Token::Kind::Doctype, std::string(body)});
            else {
                out.push_back({Token::Kind::Comment, std::string(s[p + 1] == '?' ? s.substr(p + 1, body.size() + 1) : body)});
                out.back().declaration = true;
            }
            p = end == std::string_view::npos ? s.size() : end + 1;
            continue;
        }
        bool end_tag = s.substr(p, 2) == "</";
        size_t q = p + (end_tag ? 2 : 1);
        // A '<' not followed by a letter stays as text, as in "a < b".
        if (q >= s.size() || !is_alpha(s[q])) {
            if (end_tag && q < s.size() && s[q] == '>') {
                p = q + 1; // "</>" is dropped
                continue;
            }
            text(s.substr(p, 1));
            ++p;
            continue;
        }
        size_t name_start = q;
        while (q < s.size() && !is_space(s[q]) && s[q] != '/' && s[q] != '>') ++q;
        Token tag {end_tag ? Token::Kind::EndTag : Token::Kind::StartTag, std::string(s.substr(name_start, q - name_start))};
        std::unordered_set<std::string> seen; // lower-cased names of the attributes kept so far
        // Attributes
        while (q < s.size()) {
            while (q < s.size() && (is_space(s[q]) || (s[q] == '/' && (q + 1 >= s.size() || s[q + 1] != '>')))) ++q;
            if (q >= s.size()) break;
            if (s[q] == '>') {
                ++q;
                break;
            }
            // This is also reached on an end tag, which then gets self_closing.
            if (s.substr(q, 2) == "/>") {
                tag.self_closing = true;
                q += 2;
                break;
            }
            // The first character is taken without any test, so the loop always moves forward; "<a
            // =x>" gives an attribute named "=x".
            size_t a = q++;
            while (q < s.size() && !is_space(s[q]) && s[q] != '/' && s[q] != '>' && s[q] != '=') ++q;
            Attribute attr {std::string(s.substr(a, q - a))};
            size_t look = q;
            while (look < s.size() && is_space(s[look])) ++look;
            // Spaces are allowed on both sides of '='.
            if (look < s.size() && s[look] == '=') {
                q = look + 1;
                while (q < s.size() && is_space(s[q])) ++q;
                attr.has_value = true;
                std::string_view raw;
                // A quoted value runs to the matching quote, or to the end of the input when
                // unclosed. An unquoted value stops only at a space or '>', so "<a href=/x/>"
                // gives the value "/x/" and is not self-closing.
                if (q < s.size() && (s[q] == '"' || s[q] == '\'')) {
                    char quote = s[q];
                    auto end = s.find(quote, q + 1);
                    raw = end == std::string_view::npos ? s.substr(q + 1) : s.substr(q + 1, end - q - 1);
                    q = end == std::string_view::npos ? s.size() : end + 1;
                } else {
                    size_t v = q;
                    while (q < s.size() && !is_space(s[q]) && s[q] != '>') ++q;
                    raw = s.substr(v, q - v);
                }
                attr.value = options.decode ? options.decode(raw, true) : std::string(raw);
            }
            // A repeated attribute is dropped, in any case of its name.
            if (!end_tag && seen.insert(lower(attr.name)).second) tag.attributes.push_back(std::move(attr));
        }
        p = q;
        auto lname = lower(tag.name);
        bool raw = !end_tag && is_raw_text(lname);
        out.push_back(std::move(tag));
        if (raw) {
            // Raw text runs to the matching end tag.
            size_t r = p;
            size_t close = s.size();
            while (true) {
                // The end tag is found ignoring case and must be followed by a space, '>', '/' or
                // the end, so "</scripts>" does not close a script. With no match the rest of the
                // input is the body.
                auto found = s.find("</", r);
                if (found == std::string_view::npos) break;
                if (iequals_prefix(s, found + 2, lname)) {
                    size_t after = found + 2 + lname.size();
                    if (after >= s.size() || is_space(s[after]) || s[after] == '>' || s[after] == '/') {
                        close = found;
                        break;
                    }
                }
                r = found + 2;
            }
            auto body = s.substr(p, close - p);
            if (!body.empty()) {
                // Only textarea and title bodies are decoded; script, style and the other raw
                // elements are kept verbatim.
                bool rcdata = lname == "textarea" || lname == "title";
                out.push_back({Token::Kind::Text, {}, rcdata && options.decode ? options.decode(body, false) : std::string(body)});
            }
            // p stops at the end tag, so the next pass reads it as an ordinary tag.
            p = close;
        }
    }
    return out;
}

namespace {

// Start tags that close an open <p>.
bool closes_paragraph(std::string_view n)
{
    constexpr std::array names = {"address", "article", "aside", "blockquote", "details", "div", "dl", "fieldset",
        "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "main",
        "menu", "nav", "ol", "p", "pre", "section", "table", "ul"};
    return std::find(names.begin(), names.end(), n) != names.end();
}

}

// Open elements sit on a stack, and each is moved into its parent's children only when it closes,
// so a node is complete only once popped. An end tag with no open element of its name is ignored.
// Elements left open at the end are closed in order, and the depth is capped at max_depth.
Result<std::vector<Node>> build_tree(const std::vector<Token>& tokens)
{
    std::vector<Node> top;
    std::vector<Node> stack; // open elements, innermost last
    // How many open elements have each name, so a tag never searches the stack.
    std::unordered_map<std::string, size_t> open_count;
    // Returns the innermost open element's children, or the top level when nothing is open.
    auto children = [&]() -> std::vector<Node>& { return stack.empty() ? top : stack.back().children; };
    auto open = [&](Node e) {
        ++open_count[e.name];
        stack.push_back(std::move(e));
    };
    // After the pop, children() refers to the parent, which is where the closed element goes.
    auto close_top = [&] {
        auto done = std::move(stack.back());
        stack.pop_back();
        --open_count[done.name];
        children().push_back(std::move(done));
    };
    auto open_named = [&](const std::string& n) {
        auto it = open_count.find(n);
        return it != open_count.end() && it->second > 0;
    };
    // Inside svg or math, the implied end tags and the void element rules are off.
    auto in_foreign = [&] { return open_named("svg") || open_named("math"); };
    for (auto const& t : tokens) {
        switch (t.kind) {
        case Token::Kind::Text:
            if (!children().empty() && children().back().kind == Node::Kind::Text) children().back().text += t.text;
            else children().push_back({Node::Kind::Text, {}, {}, t.text});
            break;
        case Token::Kind::Comment:
            // Comment and doctype tokens carry their body in name; a comment node keeps it in
            // text.
            children().push_back({Node::Kind::Comment, {}, {}, t.name});
            children().back().declaration = t.declaration;
            break;
        case Token::Kind::Doctype: children().push_back({Node::Kind::Doctype, t.name}); break;
        case Token::Kind::StartTag: {
            auto n = lower(t.name);
            bool foreign = in_foreign();
            if (!foreign) {
                // Implied end tags for the common cases.
                if (!stack.empty() && stack.back().name == "p" && closes_paragraph(n)) close_top();
                if ((n == "li" && !stack.empty() && stack.back().name == "li")
                    || ((n == "dt" || n == "dd") && !stack.empty() && (stack.back().name == "dt" || stack.back().name == "dd"))
                    || ((n == "td" || n == "th") && !stack.empty() && (stack.back().name == "td" || stack.back().name == "th"))
                    || ((n == "option") && !stack.empty() && stack.back().name == "option"))
                    close_top();
                // "<tr><td>a<tr>" closes the td and then the tr, so the new row becomes a sibling.
                if (n == "tr" && !stack.empty() && (stack.back().name == "td" || stack.back().name == "th")) close_top();
                if (n == "tr" && !stack.empty() && stack.back().name == "tr") close_top();
            }
            // name is lower-cased for matching; written_name keeps the typed case for foreign
            // output.
            Node e {Node::Kind::Element, n, t.name};
            e.attributes = t.attributes;
            e.self_closing = t.self_closing;
            // Void elements never open. In foreign content "/>" closes the element at once, as it
            // also does for "<svg/>" and "<math/>".
            if ((!foreign && is_void_element(n)) || (t.self_closing && (foreign || n == "svg" || n == "math"))) {
                children().push_back(std::move(e));
                break;
            }
            // The check comes before the push, so the stack never grows past max_depth.
            if (stack.size() >= max_depth) return fail("HTML nesting is too deep");
            open(std::move(e));
            break;
        }
        case Token::Kind::EndTag: {
            auto n = lower(t.name);
            // "<div><b>x</div>" closes b and then div. open_named ensures the loop below stops
            // before the stack runs out.
            if (!open_named(n)) break; // an end tag without its element is ignored
            while (stack.back().name != n) close_top();
            close_top();
            break;
        }
        }
    }
    while (!stack.empty()) close_top();
    return top;
}

// Replaces each "<% ... %>" with marker + "ERB" + index + "TOKEN" and saves the blocks in order.
// The marker is "LARKSPAN" plus 32 random hex digits, so it is unlikely to occur in the source. An
// unclosed "<%" and all the text after it stay as they are.
Template protect_erb(std::string_view source)
{
    Template t;
    std::random_device device;
    std::mt19937_64 rng((static_cast<uint64_t>(device()) << 32) ^ device());
    static constexpr char hex[] = "0123456789abcdef";
    t.marker = "LARKSPAN";
    for (int k = 0; k < 32; ++k) t.marker += hex[rng() % 16];
    size_t p = 0;
    while (p < source.size()) {
        auto open = source.find("<%", p);
        if (open == std::string_view::npos) break;
        auto close = source.find("%>", open + 2);
        if (close == std::string_view::npos) break;
        t.text.append(source, p, open - p);
        t.text += t.marker + "ERB" + std::to_string(t.blocks.size()) + "TOKEN";
        t.blocks.emplace_back(source.substr(open, close + 2 - open));
        p = close + 2;
    }
    t.text.append(source, p);
    return t;
}

// Finds each marker prefix, reads its digits and requires "TOKEN" after them. A placeholder whose
// index has no block is dropped.
std::string restore_erb(std::string_view text, const Template& t)
{
    if (t.blocks.empty()) return std::string(text);
    std::string out;
    auto prefix = t.marker + "ERB";
    size_t p = 0;
    while (p < text.size()) {
        auto at = text.find(prefix, p);
        if (at == std::string_view::npos) break;
        size_t q = at + prefix.size();
        size_t digits = q;
        while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q]))) ++q;
        // A prefix with no digits or no "TOKEN" is copied through as text, and the scan resumes
        // after it.
        if (q == digits || text.substr(q, 5) != "TOKEN") {
            out.append(text, p, q - p);
            p = q;
            continue;
        }
        size_t index = std::stoul(std::string(text.substr(digits, q - digits)));
        out.append(text, p, at - p);
        if (index < t.blocks.size()) out += t.blocks[index];
        p = q + 5;
    }
    out.append(text, p);
    return out;
}

namespace {

// Text inside these keeps its white space as written.
bool preserves_space(std::string_view n) { return n == "pre" || n == "textarea" || n == "script" || n == "style"; }

// Only "<!--[if ...]-->" comments, ignoring leading spaces, survive minifying.
bool conditional_comment(std::string_view text)
{
    size_t k = 0;
    while (k < text.size() && is_space(text[k])) ++k;
    return text.substr(k, 3) == "[if";
}

// Every run of white space, leading and trailing ones included, becomes one space: "  a \n b "
// gives " a b ".
std::string collapse_space(std::string_view text)
{
    std::string out;
    bool space = false;
    for (char c : text) {
        if (is_space(c)) {
            space = true;
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    if (space) out += ' ';
    return out;
}

// Leaves the tag open; the caller adds '>' or "/>". HTML attribute names are lower-cased, while
// foreign ones keep their case. An empty value is written bare, so class="" becomes class, and
// only '"' is escaped inside values.
void write_start_tag(const Node& e, std::string& out, bool foreign)
{
    out += '<';
    out += foreign ? e.written_name : e.name;
    for (auto const& a : e.attributes) {
        out += ' ';
        out += foreign ? a.name : lower(a.name);
        if (!a.has_value || a.value.empty()) continue;
        out += "=\"";
        for (char c : a.value) {
            if (c == '"') out += "&quot;";
            else out += c;
        }
        out += '"';
    }
}

// Doctypes are kept and comments are dropped unless conditional. A childless foreign element is
// written as "/>", and an HTML void element gets no end tag.
void minify_nodes(const std::vector<Node>& nodes, std::string& out, bool keep_space, bool foreign)
{
    for (auto const& n : nodes) {
        switch (n.kind) {
        case Node::Kind::Text: out += keep_space ? n.text : collapse_space(n.text); break;
        case Node::Kind::Comment:
            if (conditional_comment(n.text)) out += "<!--" + n.text + "-->";
            break;
        case Node::Kind::Doctype: out += "<!" + n.name + ">"; break;
        case Node::Kind::Element: {
            bool inner_foreign = foreign || n.name == "svg" || n.name == "math";
            write_start_tag(n, out, inner_foreign);
            if (inner_foreign && n.children.empty()) {
                out += "/>";
                break;
            }
            out += '>';
            if (is_void_element(n.name) && !inner_foreign) break;
            minify_nodes(n.children, out, keep_space || preserves_space(n.name), inner_foreign);
            out += "</" + (inner_foreign ? n.written_name : n.name) + ">";
            break;
        }
        }
    }
}

// The beautifier keeps these on a line with the text around them, but only when all their content
// is inline as well.
bool is_inline(std::string_view n)
{
    constexpr std::array names = {"a", "abbr", "b", "bdi", "bdo", "br", "button", "cite", "code", "data", "dfn", "em",
        "i", "img", "input", "kbd", "label", "mark", "q", "s", "samp", "select", "small", "span", "strong", "sub", "sup",
        "time", "u", "var", "wbr", "del", "ins", "strike", "tt", "big", "font", "textarea", "output", "meter", "progress",
        "title", "option"};
    return std::find(names.begin(), names.end(), n) != names.end();
}

// Leading and trailing spaces of collapsed text, cut without moving the rest once per space.
std::string_view trim_spaces(std::string_view text)
{
    // Text made only of spaces gives an empty view.
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// Writes one line per block node at its depth's indentation, and joins runs of text and
// inline-only elements, minified, onto a single line. The output is checked after each line; once
// it is too long, further writing stops and take returns the error.
class Beautifier {
public:
    // `slack`: how much longer than the result the text with ERB placeholders may be.
    Beautifier(std::string_view indent, size_t slack) : indent_(indent), meter_(output_limit + slack) { }

    void nodes(const std::vector<Node>& list, int depth, bool foreign = false)
    {
        // Runs of inline content (text and inline elements) share a line.
        std::string run;
        bool run_blank = true; // the run so far is only white space
        bool blank_pending = false;
        auto flush = [&] {
            auto collapsed = collapse_space(run);
            auto text = trim_spaces(collapsed);
            if (!text.empty()) line(depth, text, blank_pending);
            blank_pending = false;
            run.clear();
            run_blank = true;
        };
        for (auto const& n : list) {
            if (too_long_) return;
            if (n.kind == Node::Kind::Text) {
                bool text_blank = std::all_of(n.text.begin(), n.text.end(), is_space);
                // A white-space-only stretch holding two or more newlines, which is a blank line
                // in the source as in "</p>\n\n<p>", puts one blank line before the next line
                // written.
                if (run_blank && text_blank && std::count(n.text.begin(), n.text.end(), '\n') >= 2) blank_pending = true;
                run += n.text;
                run_blank = run_blank && text_blank;
                continue;
            }
            if (n.kind == Node::Kind::Element && is_inline(n.name) && inline_only(n)) {
                std::string s;
                minify_nodes({n}, s, false, false);
                run += s;
                run_blank = run_blank && std::all_of(s.begin(), s.end(), is_space);
                continue;
            }
            // Inline text gathered so far is written above the block that ends the run.
            flush();
            block(n, depth, blank_pending, foreign);
            blank_pending = false;
        }
        flush();
    }

    // Moves the buffer out, so it should be called once, after nodes.
    Result<std::string> take()
    {
        if (too_long_) return std::unexpected(output_too_long());
        return std::move(out_);
    }

private:
    // A comment or any block element among the descendants makes the element not inline-only. An
    // element with no children counts as inline-only.
    static bool inline_only(const Node& n)
    {
        return std::all_of(n.children.begin(), n.children.end(), [](const Node& c) {
            return c.kind == Node::Kind::Text || (c.kind == Node::Kind::Element && is_inline(c.name) && inline_only(c));
        });
    }

    // Nesting multiplies the indentation of every line below it, so the output is measured as it grows.
    void line(int depth, std::string_view text, bool blank)
    {
        if (too_long_) return;
        if (!out_.empty()) {
            out_ += '\n';
            if (blank) out_ += '\n';
        }
        for (int k = 0; k < depth; ++k) out_ += indent_;
        out_ += text;
        too_long_ = meter_.over(out_);
    }

    // Writes each non-blank line of an unformatted body at depth, keeping its own leading spaces
    // after the indent. Blank lines become bare newlines.
    void raw_block(std::string_view text, int depth)
    {
        size_t p = 0;
        while (p <= text.size()) {
            auto end = text.find('\n', p);
            if (end == std::string_view::npos) end = text.size();
            auto piece = text.substr(p, end - p);
            if (piece.find_first_not_of(" \t\r") != std::string_view::npos) line(depth, piece, false);
            else if (!piece.empty() || end < text.size()) out_ += '\n';
            p = end + 1;
        }
    }

    void block(const Node& n, int depth, bool blank, bool in_foreign)
    {
        switch (n.kind) {
        case Node::Kind::Comment: line(depth, "<!--" + n.text + "-->", blank); return;
        case Node::Kind::Doctype: line(depth, "<!" + n.name + ">", blank); return;
        case Node::Kind::Text: return;
        case Node::Kind::Element: break;
        }
        std::string open;
        bool foreign = in_foreign || n.name == "svg" || n.name == "math";
        write_start_tag(n, open, foreign);
        // A childless foreign element, or one written with "/>", is output with "/>", except HTML
        // void elements: "<div/>" stays "<div/>".
        if ((n.self_closing || foreign) && n.children.empty() && !(is_void_element(n.name) && !foreign)) {
            line(depth, open + "/>", blank);
            return;
        }
        open += '>';
        // "<br/>" reaches this line and is written as "<br>".
        if (is_void_element(n.name)) {
            line(depth, open, blank);
            return;
        }
        auto close = "</" + (foreign ? n.written_name : n.name) + ">";
        // Contents are written on the same line as their tags so indentation does not alter their
        // white space.
        if (n.name == "pre" || n.name == "textarea") {
            std::string inner;
            minify_nodes(n.children, inner, true, false);
            line(depth, open + inner + close, blank);
            return;
        }
        // Each beautified line is indented one level below the tags. pretty starts as a failure,
        // so a script that is not JavaScript, or a beautifier error, falls back to raw_block.
        if (n.name == "script" || n.name == "style") {
            std::string inner;
            for (auto const& c : n.children) inner += c.text;
            line(depth, open, blank);
            std::string pad;
            for (int k = 0; k <= depth; ++k) pad += indent_;
            Result<std::string> pretty = fail("");
            if (n.name == "style") pretty = css::beautify(inner, css::Syntax::Css, indent_);
            else if (script_is_js(n)) pretty = js::beautify(inner, indent_);
            std::string body = pretty ? *pretty : std::string(inner);
            if (pretty) {
                size_t p = 0;
                // Each line is measured, and writing stops at the first overflow.
                while (!body.empty() && p <= body.size()) {
                    auto end = body.find('\n', p);
                    if (end == std::string::npos) end = body.size();
                    auto piece = std::string_view(body).substr(p, end - p);
                    out_ += '\n';
                    if (!piece.empty()) out_ += pad + std::string(piece);
                    if ((too_long_ = meter_.over(out_))) return;
                    p = end + 1;
                }
            } else if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
                raw_block(body, depth + 1);
            }
            line(depth, close, false);
            return;
        }
        // An all-inline element is written on one line with its content minified and trimmed.
        if (inline_only(n)) {
            std::string inner;
            minify_nodes(n.children, inner, false, foreign);
            line(depth, open + std::string(trim_spaces(inner)) + close, blank);
            return;
        }
        line(depth, open, blank);
        nodes(n.children, depth + 1, foreign);
        line(depth, close, false);
    }

    // The first type attribute decides. With no type, the script counts as JavaScript, while
    // type="text/template" is left unformatted.
    static bool script_is_js(const Node& n)
    {
        for (auto const& a : n.attributes) {
            if (lower(a.name) != "type") continue;
            auto v = lower(a.value);
            return v.empty() || v == "text/javascript" || v == "module" || v == "application/javascript";
        }
        return true;
    }

    // Only a view is stored, so the caller's indent text must outlive the Beautifier.
    std::string_view indent_;
    std::string out_;
    OutputMeter meter_;
    bool too_long_ = false;
};

}

// ERB is protected only when erb is set; otherwise "<%" is parsed as ordinary text. Leading and
// trailing white space is cut after the blocks are restored.
Result<std::string> minify(std::string_view source, bool erb)
{
    Template t = erb ? protect_erb(source) : Template {std::string(source), {}, {}};
    auto tree = TRY(build_tree(tokenize(t.text)));
    std::string out;
    minify_nodes(tree, out, false, false);
    out = restore_erb(out, t);
    size_t start = 0;
    while (start < out.size() && is_space(out[start])) ++start;
    size_t end = out.size();
    while (end > start && is_space(out[end - 1])) --end;
    return out.substr(start, end - start);
}

// Always protects ERB blocks before building the tree, and restores them after the indented text
// is written.
Result<std::string> beautify(std::string_view source, std::string_view indent)
{
    Template t = protect_erb(source);
    auto tree = TRY(build_tree(tokenize(t.text)));
    // A placeholder can be longer than its block; the text holding them may pass the limit by that much.
    size_t slack = 0;
    for (size_t i = 0; i < t.blocks.size(); ++i) {
        // With the 40-character marker, block 0 "<%= x %>" has a 49-character placeholder against
        // 8 units, adding 41 to the slack.
        size_t placeholder = t.marker.size() + 3 + std::to_string(i).size() + 5;
        size_t block = text::utf16_length(t.blocks[i]);
        if (placeholder > block) slack += placeholder - block;
    }
    Beautifier b(indent, slack);
    b.nodes(tree, 0);
    auto body = TRY(b.take());
    auto out = restore_erb(body, t);
    // Restored blocks can be longer than their placeholders, so the finished text is checked
    // again.
    if (text::utf16_length(out) > output_limit) return std::unexpected(output_too_long());
    return out;
}

}
