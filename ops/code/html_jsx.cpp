// HTML to JSX: the HTML tree written back with React's attribute names, style objects and escapes.
#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <utility>

#include "ops/code/html.h"
#include "ops/support/html_references.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

// Nodes deeper than this (top-level nodes are at depth 0) are refused.
constexpr size_t max_jsx_depth = 100;

// Lower-cases ASCII letters only, byte by byte; it is used for case-insensitive matching of
// attribute names and of "!important", and other bytes pass through unchanged.
std::string lower(std::string_view s)
{
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

constexpr auto is_space = ascii::is_html_space;

std::string_view trim(std::string_view s) { return ascii::trim(s, is_space); }

// "stroke-width" → "strokeWidth": only a hyphen before a lower-case letter goes.
std::string camel_case(std::string_view name)
{
    // Works on the name as written, not lower-cased: "stroke-width" gives "strokeWidth",
    // "-webkit-box" gives "WebkitBox", while "Stroke-Width" and "a-1" stay as they are, because
    // the letter after the hyphen is not lower-case.
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '-' && i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z') {
            out += static_cast<char>(name[i + 1] - 'a' + 'A');
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Looked up with the lower-cased attribute name, so "CLASS" and "Class" both become "className";
// names not listed here fall through to camel_case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> renamed_attributes {{
    {"class", "className"},
    {"for", "htmlFor"},
    {"tabindex", "tabIndex"},
    {"readonly", "readOnly"},
    {"autofocus", "autoFocus"},
    {"colspan", "colSpan"},
    {"rowspan", "rowSpan"},
    {"maxlength", "maxLength"},
    {"contenteditable", "contentEditable"},
    {"srcset", "srcSet"},
    {"crossorigin", "crossOrigin"},
    {"http-equiv", "httpEquiv"},
    {"accept-charset", "acceptCharset"},
    {"xlink:href", "xlinkHref"},
    {"xml:space", "xmlSpace"},
}};

// Compared with the name after renaming, which is why entries use the React spelling ("readOnly",
// not "readonly"); a match is written bare, and its value is dropped.
constexpr std::array<std::string_view, 14> boolean_attributes {"disabled", "checked", "selected", "multiple", "required",
    "hidden", "readOnly", "autoFocus", "controls", "loop", "muted", "open", "noValidate", "allowFullScreen"};

// Elements listed here are written self-closing ("<br />"), and their children are not written.
constexpr std::array<std::string_view, 14> void_elements {"area", "base", "br", "col", "embed", "hr", "img", "input",
    "link", "meta", "param", "source", "track", "wbr"};

template<size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string jsx_attribute_name(std::string_view name)
{
    // "TabIndex" gives key "tabindex" and then "tabIndex"; "data-Foo" and "aria-label" keep their
    // written form; anything else goes through camel_case with its original case.
    auto key = lower(name);
    for (auto const& [from, to] : renamed_attributes)
        if (key == from) return std::string(to);
    if (key.starts_with("data-") || key.starts_with("aria-")) return std::string(name);
    return camel_case(name);
}

// Splits a CSS declaration list at the semicolons that are outside strings, parentheses and comments;
// comments themselves are left out.
std::vector<std::string> split_declarations(std::string_view css)
{
    // Starts with one empty part so that the first declaration has somewhere to go; a trailing ";"
    // leaves an empty last part, which style_object skips because it has no colon.
    std::vector<std::string> parts(1);
    int parens = 0;
    for (size_t i = 0; i < css.size(); ++i) {
        char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            auto end = css.find("*/", i + 2);
            // An unterminated comment moves i to the end, so the rest of the text is dropped.
            i = end == std::string_view::npos ? css.size() : end + 1;
            continue;
        }
        // A quoted string is copied whole, skipping over escapes, so a ';' inside it does not
        // split: 'content:"a;b"' stays one declaration. If the quote is unterminated, j is clamped
        // to the last character and the string runs to the end.
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < css.size() && css[j] != c) j += css[j] == '\\' ? 2 : 1;
            j = std::min(j, css.size() - 1);
            parts.back().append(css.substr(i, j - i + 1));
            i = j;
            continue;
        }
        // A backslash and the character after it are copied as a pair, so "\;" does not end a
        // declaration.
        if (c == '\\' && i + 1 < css.size()) {
            parts.back().append(css.substr(i, 2));
            ++i;
            continue;
        }
        // Semicolons are split only at parenthesis depth zero, so "url(a;b)" stays whole; an
        // unmatched ")" never drives the count below zero.
        if (c == '(') ++parens;
        if (c == ')' && parens > 0) --parens;
        if (c == ';' && parens == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    return parts;
}

// A trailing "!important" (any case, space allowed after "!") is cut off and reported.
bool strip_important(std::string_view& value)
{
    constexpr std::string_view word = "important";
    // The value must be at least ten bytes long, one more than "important". For "red ! IMPORTANT",
    // the tail lower-cases to "important", the rest trims to "red !", its last character is '!',
    // and value becomes "red".
    if (value.size() < word.size() + 1) return false;
    auto tail = lower(value.substr(value.size() - word.size()));
    if (tail != word) return false;
    auto rest = trim(value.substr(0, value.size() - word.size()));
    if (rest.empty() || rest.back() != '!') return false;
    value = trim(rest.substr(0, rest.size() - 1));
    return true;
}

Json style_object(std::string_view css)
{
    // JsonObject keeps members in append order, and position maps each key to its index in that
    // order.
    JsonObject style;
    // A repeated property keeps its first place and takes the last value; looked up here by key rather than
    // by a search of the members, which would make a long declaration list quadratic.
    std::unordered_map<std::string, size_t> position;
    for (auto const& part : split_declarations(css)) {
        std::string_view declaration = part;
        auto colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        auto property = trim(declaration.substr(0, colon));
        auto value = trim(declaration.substr(colon + 1));
        if (property.empty()) continue;
        bool important = strip_important(value);
        if (value.empty()) continue;
        std::string key;
        // Custom properties such as "--main-color" keep their exact name, because camel_case would
        // change them.
        if (property.starts_with("--")) {
            key = property;
        } else {
            key = camel_case(property);
            // camel_case turns "-ms-transform" into "MsTransform"; the first letter is lowered
            // here to give "msTransform", while other vendor prefixes such as "WebkitBox" keep
            // their capital.
            if (key.starts_with("Ms")) key[0] = 'm';
        }
        std::string text(value);
        // The flag is put back in one fixed form, so "red!IMPORTANT" becomes "red !important".
        if (important) text += " !important";
        // For "color:red;margin:0;color:blue", color is placed at index 0 and margin at index 1;
        // the second color then overwrites index 0 with "blue".
        auto [at, added] = position.try_emplace(key, style.size());
        if (added) style.append(std::move(key), Json(std::move(text)));
        else (style.begin() + static_cast<std::ptrdiff_t>(at->second))->second = Json(std::move(text));
    }
    return Json(std::move(style));
}

void write_attributes(const html::Node& element, std::string& out)
{
    for (auto const& attribute : element.attributes) {
        // Any attribute whose name begins with "on", in any case (for example onclick or ONLOAD),
        // is left out of the output.
        if (lower(attribute.name).starts_with("on")) continue;
        auto name = jsx_attribute_name(attribute.name);
        out += ' ';
        if (name == "style") {
            out += "style={";
            // stringify yields an object that starts with "{", so the output reads
            // style={{"color":"red"}}.
            out += style_object(attribute.value).stringify();
            out += '}';
        } else if (contains(boolean_attributes, name)) {
            out += name;
        } else {
            out += name;
            out += "=\"";
            // Values were decoded by the tokenizer through decode(), so they are encoded again
            // here, with named references, before being quoted.
            out += html::encode_references(attribute.value, html::Naming::Named);
            out += '"';
        }
    }
}

// Braces are written as string expressions ("{'{'}") because a bare brace in JSX text would open
// an expression.
void write_text(std::string_view text, std::string& out)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '{': out += "{'{'}"; break;
        case '}': out += "{'}'}"; break;
        default: out += c;
        }
    }
}

void write_comment(std::string_view text, std::string& out)
{
    // Braces go first so that removing them cannot leave a "*/" that ends the comment early.
    std::string body;
    body.reserve(text.size());
    for (char c : text)
        if (c != '{' && c != '}') body += c;
    out += "{/*";
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '*' && i + 1 < body.size() && body[i + 1] == '/') {
            out += "* /";
            ++i;
        } else {
            out += body[i];
        }
    }
    out += "*/}";
}

Result<void> write_node(const html::Node& node, size_t depth, std::string& out)
{
    // Depths 0 through 100 are accepted, which is far below html::max_depth, so this check is the
    // limit that applies to the JSX output.
    if (depth > max_jsx_depth) return fail("HTML nesting is too deep");
    switch (node.kind) {
    case html::Node::Kind::Text: write_text(node.text, out); break;
    case html::Node::Kind::Comment:
        // Declaration comments (those read from "<?…>" or "<!…>") are dropped, as are doctypes on
        // the next line.
        if (!node.declaration) write_comment(node.text, out);
        break;
    case html::Node::Kind::Doctype: break;
    case html::Node::Kind::Element:
        out += '<';
        // The lower-cased name is used, not written_name, so a foreign element such as "clipPath"
        // is written in lower case.
        out += node.name;
        write_attributes(node, out);
        // Attributes are written before the void check, so a void element keeps them ("<img
        // src=\"a\" />").
        if (contains(void_elements, node.name)) {
            out += " />";
            break;
        }
        out += '>';
        for (auto const& child : node.children)
            TRY(write_node(child, depth + 1, out));
        out += "</";
        out += node.name;
        out += '>';
        break;
    }
    return {};
}

// Passed to the tokenizer as a plain function pointer; in_attribute picks the attribute or the
// text rules for decoding references.
std::string decode(std::string_view raw, bool in_attribute)
{
    return html::decode_references(raw, in_attribute ? html::ReferenceContext::Attribute : html::ReferenceContext::Text);
}

bool is_directive(const html::Node& node)
{
    return node.kind == html::Node::Kind::Doctype || (node.kind == html::Node::Kind::Comment && node.declaration);
}

}

Result<Json> html_jsx(const Args& args)
{
    // top holds pointers into tree, which stays alive until this function returns.
    auto tree = TRY(html::build_tree(html::tokenize(args.text(), {.decode = decode})));
    std::vector<const html::Node*> top;
    for (auto const& node : tree)
        if (!is_directive(node)) top.push_back(&node);
    std::string out;
    // Reserves one eighth more than the input, since escaping only makes the text longer: an
    // 800-byte input reserves 900 bytes.
    out.reserve(args.text().size() + args.text().size() / 8);
    // A JSX expression needs a single root, so two or more top-level nodes are wrapped in a
    // fragment; no nodes at all gives an empty string.
    if (top.size() > 1) out += "<>";
    for (auto const* node : top)
        TRY(write_node(*node, 0, out));
    if (top.size() > 1) out += "</>";
    return Json(std::move(out));
}

}
