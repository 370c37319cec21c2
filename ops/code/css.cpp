/*
 * Reads CSS, LESS or SCSS into a tree of Node values with a recursive-descent Parser, then prints
 * that tree back in one of three ways. parse is the shared entry: beautify indents the tree
 * through beautify_nodes with an OutputMeter checking the size, minify rewrites plain CSS through
 * minify_nodes and minify_value (numbers, colours, box shorthands), and minify_tree prints LESS or
 * SCSS with the white space between nodes removed. Inside the Parser, skip_atom and block advance
 * one shared cursor over the source, so each instance reads its input once. The two colour lookup
 * tables are built lazily from one constant list and shared by all calls.
 */
#include "ops/code/css.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "ops/support/output_limit.h"
#include "ops/support/ascii.h"

namespace larkspan::ops::css {

namespace {

// Nesting beyond this is refused rather than risking the parser's recursion.
constexpr int max_depth = 500;

// CSS white space is the HTML set.
constexpr auto is_space = ascii::is_html_space;

// Trims with the HTML white-space set chosen above.
std::string_view trim(std::string_view s) { return ascii::trim(s, is_space); }

// Recursive-descent reader over a borrowed view; the source must outlive the parser, and since the
// cursor p_ is never reset, each instance is run once.
class Parser {
public:
    Parser(std::string_view s, Syntax syntax) : s_(s), syntax_(syntax) { }

    Result<std::vector<Node>> run()
    {
        // The top level is depth 0, where a '}' cannot end the block, so parsing runs to the end
        // of the input.
        auto nodes = TRY(block(0));
        return nodes;
    }

private:
    // Compares the text at the cursor; near the end substr returns a shorter view, so the test
    // simply fails.
    bool starts(std::string_view what) const { return s_.substr(p_, what.size()) == what; }

    // Skips a string, comment, ERB tag or interpolation starting at p_; returns false if none starts there.
    bool skip_atom()
    {
        // Callers only reach this with p_ before the end, so reading s_[p_] stays in range.
        char c = s_[p_];
        if (c == '"' || c == '\'') {
            size_t q = p_ + 1;
            while (q < s_.size() && s_[q] != c && s_[q] != '\n') q += s_[q] == '\\' ? 2 : 1;
            // A string ends at its quote or at a newline, and p_ lands past that character; an
            // escape can step q two past the end, hence the clamp.
            p_ = std::min(q + 1, s_.size());
            return true;
        }
        if (starts("/*")) {
            auto end = s_.find("*/", p_ + 2);
            // An unterminated comment swallows the rest of the source.
            p_ = end == std::string_view::npos ? s_.size() : end + 2;
            return true;
        }
        if (starts("<%")) {
            auto end = s_.find("%>", p_ + 2);
            p_ = end == std::string_view::npos ? s_.size() : end + 2;
            return true;
        }
        if (syntax_ != Syntax::Css && (starts("#{") || starts("@{"))) {
            // Counting starts at the brace after '#' or '@', so depth reaches 1 there and the
            // matching '}' brings it back to 0; "#{a{b}}" ends after its last brace.
            int depth = 0;
            for (size_t q = p_ + 1; q < s_.size(); ++q) {
                if (s_[q] == '{') ++depth;
                else if (s_[q] == '}' && --depth == 0) {
                    p_ = q + 1;
                    return true;
                }
            }
            // An unclosed interpolation runs to the end.
            p_ = s_.size();
            return true;
        }
        if (starts("url(") || starts("URL(")) {
            // An unquoted url() may hold characters that mean something elsewhere.
            size_t q = p_ + 4;
            while (q < s_.size() && is_space(s_[q])) ++q;
            // Only an unquoted argument is skipped here, up to the first ')'; a quoted one returns
            // false, so the caller steps past "url(" and skips the quote as a string.
            if (q < s_.size() && s_[q] != '"' && s_[q] != '\'') {
                auto end = s_.find(')', q);
                p_ = end == std::string_view::npos ? s_.size() : end + 1;
                return true;
            }
        }
        return false;
    }

    // In plain CSS "//" is ordinary text.
    bool line_comment_here() const { return syntax_ != Syntax::Css && starts("//"); }

    Result<std::vector<Node>> block(int depth)
    {
        // Checked on entry, so the recursion through nested blocks stops after max_depth levels.
        if (depth > max_depth) return fail("CSS nesting is too deep");
        std::vector<Node> nodes;
        while (true) {
            // Two or more newlines in the white space before a node mean the author left a blank
            // line; "a;\n\nb" marks b.
            int newlines = 0;
            while (p_ < s_.size() && is_space(s_[p_])) newlines += s_[p_++] == '\n';
            bool blank = newlines >= 2;
            if (p_ >= s_.size()) break;
            if (s_[p_] == '}') {
                // Inside a block the '}' ends it; an unclosed block just ends at the end of the
                // input.
                if (depth > 0) {
                    ++p_;
                    return nodes;
                }
                ++p_; // a stray closing brace at the top level is dropped
                continue;
            }
            // Empty statements such as ";;" leave no node.
            if (s_[p_] == ';') {
                ++p_;
                continue;
            }
            if (starts("/*")) {
                size_t start = p_;
                skip_atom();
                nodes.push_back({Node::Kind::Comment, std::string(s_.substr(start, p_ - start)), {}, {}, false, false, blank});
                continue;
            }
            if (line_comment_here()) {
                size_t start = p_;
                while (p_ < s_.size() && s_[p_] != '\n') ++p_;
                // A line comment runs to the newline, which is left for the white-space skip; its
                // text keeps the "//".
                auto text = trim(s_.substr(start, p_ - start));
                Node n {Node::Kind::Comment, std::string(text), {}, {}, false, false, blank};
                n.line_comment = true;
                nodes.push_back(std::move(n));
                continue;
            }
            size_t start = p_;
            // A brace or ';' inside parentheses does not end the head, and skip_atom jumps over
            // strings, comments, tags and interpolation, so their contents are never read as
            // structure.
            int parens = 0;
            while (p_ < s_.size()) {
                char c = s_[p_];
                if (skip_atom()) continue;
                // An unmatched ')' is ignored rather than driving the count below zero.
                if (c == '(') ++parens;
                else if (c == ')' && parens > 0) --parens;
                else if (parens == 0 && (c == '{' || c == ';' || c == '}')) break;
                ++p_;
            }
            auto head = trim(s_.substr(start, p_ - start));
            Node node {Node::Kind::Statement, {}, {}, {}, false, false, blank};
            if (p_ < s_.size() && s_[p_] == '{') {
                ++p_;
                node.block = true;
                node.children = TRY(block(depth + 1));
                // The kind is settled after the children are read: a head starting with '@' makes
                // an at-rule, anything else a rule.
                node.kind = head.starts_with('@') ? Node::Kind::AtRule : Node::Kind::Rule;
                node.head = std::string(head);
            } else {
                // A head ended by '}' or by the end of input has no semicolon, and the '}' stays
                // for the loop above to close the block.
                node.semicolon = p_ < s_.size() && s_[p_] == ';';
                if (node.semicolon) ++p_;
                auto colon = find_colon(head);
                // In CSS every '@' head is an at-rule; in LESS or SCSS an '@' head with a colon,
                // such as "@gap: 4px", falls through to become a declaration.
                if (head.starts_with('@') && (syntax_ == Syntax::Css || colon == std::string_view::npos)) {
                    node.kind = Node::Kind::AtRule;
                    node.head = std::string(head);
                } else if (colon != std::string_view::npos) {
                    // Property and value are split at the first top-level colon and trimmed
                    // separately.
                    node.kind = Node::Kind::Declaration;
                    node.head = std::string(trim(head.substr(0, colon)));
                    node.value = std::string(trim(head.substr(colon + 1)));
                } else {
                    // With no colon the node stays a Statement, such as a bare mixin call like
                    // ".mixin()".
                    node.head = std::string(head);
                }
            }
            // A head that trimmed to nothing is dropped unless it opened a block or is a
            // declaration, so ":x" is kept with an empty property.
            if (node.head.empty() && !node.block && node.kind != Node::Kind::Declaration) continue;
            nodes.push_back(std::move(node));
        }
        return nodes;
    }

    // The first ":" outside strings and parentheses.
    std::string_view::size_type find_colon(std::string_view head) const
    {
        // Returns the index of that colon; for content: "a:b" it gives 7, because the colon inside
        // quotes is passed over along with any escaped character.
        int parens = 0;
        char quote = 0;
        for (size_t i = 0; i < head.size(); ++i) {
            char c = head[i];
            if (quote) {
                if (c == '\\') ++i;
                else if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') quote = c;
            else if (c == '(') ++parens;
            else if (c == ')') --parens;
            else if (c == ':' && parens == 0) return i;
        }
        return std::string_view::npos;
    }

    std::string_view s_;
    Syntax syntax_;
    // Read position shared by skip_atom and block.
    size_t p_ = 0;
};

// Collapses whitespace outside strings to single spaces; with `tight`, also drops the spaces around
// combinators and commas.
std::string squeeze(std::string_view s, std::string_view tight_chars)
{
    // A space is written only before a later non-space character and never at the start, so
    // leading and trailing white space vanish; squeeze("a  >  b, c", ",>+~") gives "a>b,c".
    std::string out;
    char quote = 0;
    int brackets = 0;
    bool pending_space = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            out += c;
            // The backslash and the escaped character are copied together, so an escaped quote
            // does not end the string.
            if (c == '\\' && i + 1 < s.size()) out += s[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            auto end = s.find("*/", i + 2);
            // A comment is removed and counts as white space; i lands on its final '/' and the
            // loop's ++i steps past it, while an unterminated comment drops the rest.
            i = end == std::string_view::npos ? s.size() : end + 1;
            pending_space = true;
            continue;
        }
        if (is_space(c)) {
            pending_space = true;
            continue;
        }
        // Tight characters count only outside square brackets, so spaces inside an attribute
        // selector are kept.
        bool tight = brackets == 0 && tight_chars.find(c) != std::string_view::npos;
        // The pending space is dropped when either the character being written or the last one
        // written is tight.
        if (pending_space && !out.empty() && !tight && !(tight_chars.find(out.back()) != std::string_view::npos && brackets == 0))
            out += ' ';
        pending_space = false;
        if (c == '"' || c == '\'') quote = c;
        if (c == '[') ++brackets;
        if (c == ']' && brackets > 0) --brackets;
        out += c;
    }
    return out;
}

// One entry of the colour table below.
struct NamedColor {
    std::string_view name;
    std::string_view hex;
};

// CSS named colours with their hexadecimal values.
constexpr NamedColor named_colors[] = {
    {"aliceblue", "#f0f8ff"}, {"antiquewhite", "#faebd7"}, {"aqua", "#0ff"}, {"aquamarine", "#7fffd4"},
    {"azure", "#f0ffff"}, {"beige", "#f5f5dc"}, {"bisque", "#ffe4c4"}, {"black", "#000"},
    {"blanchedalmond", "#ffebcd"}, {"blue", "#00f"}, {"blueviolet", "#8a2be2"}, {"brown", "#a52a2a"},
    {"burlywood", "#deb887"}, {"cadetblue", "#5f9ea0"}, {"chartreuse", "#7fff00"}, {"chocolate", "#d2691e"},
    {"coral", "#ff7f50"}, {"cornflowerblue", "#6495ed"}, {"cornsilk", "#fff8dc"}, {"crimson", "#dc143c"},
    {"cyan", "#0ff"}, {"darkblue", "#00008b"}, {"darkcyan", "#008b8b"}, {"darkgoldenrod", "#b8860b"},
    {"darkgray", "#a9a9a9"}, {"darkgreen", "#006400"}, {"darkgrey", "#a9a9a9"}, {"darkkhaki", "#bdb76b"},
    {"darkmagenta", "#8b008b"}, {"darkolivegreen", "#556b2f"}, {"darkorange", "#ff8c00"}, {"darkorchid", "#9932cc"},
    {"darkred", "#8b0000"}, {"darksalmon", "#e9967a"}, {"darkseagreen", "#8fbc8f"}, {"darkslateblue", "#483d8b"},
    {"darkslategray", "#2f4f4f"}, {"darkslategrey", "#2f4f4f"}, {"darkturquoise", "#00ced1"},
    {"darkviolet", "#9400d3"}, {"deeppink", "#ff1493"}, {"deepskyblue", "#00bfff"}, {"dimgray", "#696969"},
    {"dimgrey", "#696969"}, {"dodgerblue", "#1e90ff"}, {"firebrick", "#b22222"}, {"floralwhite", "#fffaf0"},
    {"forestgreen", "#228b22"}, {"fuchsia", "#f0f"}, {"gainsboro", "#dcdcdc"}, {"ghostwhite", "#f8f8ff"},
    {"gold", "#ffd700"}, {"goldenrod", "#daa520"}, {"gray", "#808080"}, {"green", "#008000"},
    {"greenyellow", "#adff2f"}, {"grey", "#808080"}, {"honeydew", "#f0fff0"}, {"hotpink", "#ff69b4"},
    {"indianred", "#cd5c5c"}, {"indigo", "#4b0082"}, {"ivory", "#fffff0"}, {"khaki", "#f0e68c"},
    {"lavender", "#e6e6fa"}, {"lavenderblush", "#fff0f5"}, {"lawngreen", "#7cfc00"}, {"lemonchiffon", "#fffacd"},
    {"lightblue", "#add8e6"}, {"lightcoral", "#f08080"}, {"lightcyan", "#e0ffff"},
    {"lightgoldenrodyellow", "#fafad2"}, {"lightgray", "#d3d3d3"}, {"lightgreen", "#90ee90"},
    {"lightgrey", "#d3d3d3"}, {"lightpink", "#ffb6c1"}, {"lightsalmon", "#ffa07a"}, {"lightseagreen", "#20b2aa"},
    {"lightskyblue", "#87cefa"}, {"lightslategray", "#789"}, {"lightslategrey", "#789"},
    {"lightsteelblue", "#b0c4de"}, {"lightyellow", "#ffffe0"}, {"lime", "#0f0"}, {"limegreen", "#32cd32"},
    {"linen", "#faf0e6"}, {"magenta", "#f0f"}, {"maroon", "#800000"}, {"mediumaquamarine", "#66cdaa"},
    {"mediumblue", "#0000cd"}, {"mediumorchid", "#ba55d3"}, {"mediumpurple", "#9370db"},
    {"mediumseagreen", "#3cb371"}, {"mediumslateblue", "#7b68ee"}, {"mediumspringgreen", "#00fa9a"},
    {"mediumturquoise", "#48d1cc"}, {"mediumvioletred", "#c71585"}, {"midnightblue", "#191970"},
    {"mintcream", "#f5fffa"}, {"mistyrose", "#ffe4e1"}, {"moccasin", "#ffe4b5"}, {"navajowhite", "#ffdead"},
    {"navy", "#000080"}, {"oldlace", "#fdf5e6"}, {"olive", "#808000"}, {"olivedrab", "#6b8e23"},
    {"orange", "#ffa500"}, {"orangered", "#ff4500"}, {"orchid", "#da70d6"}, {"palegoldenrod", "#eee8aa"},
    {"palegreen", "#98fb98"}, {"paleturquoise", "#afeeee"}, {"palevioletred", "#db7093"},
    {"papayawhip", "#ffefd5"}, {"peachpuff", "#ffdab9"}, {"peru", "#cd853f"}, {"pink", "#ffc0cb"},
    {"plum", "#dda0dd"}, {"powderblue", "#b0e0e6"}, {"purple", "#800080"}, {"rebeccapurple", "#639"},
    {"red", "#f00"}, {"rosybrown", "#bc8f8f"}, {"royalblue", "#4169e1"}, {"saddlebrown", "#8b4513"},
    {"salmon", "#fa8072"}, {"sandybrown", "#f4a460"}, {"seagreen", "#2e8b57"}, {"seashell", "#fff5ee"},
    {"sienna", "#a0522d"}, {"silver", "#c0c0c0"}, {"skyblue", "#87ceeb"}, {"slateblue", "#6a5acd"},
    {"slategray", "#708090"}, {"slategrey", "#708090"}, {"snow", "#fffafa"}, {"springgreen", "#00ff7f"},
    {"steelblue", "#4682b4"}, {"tan", "#d2b48c"}, {"teal", "#008080"}, {"thistle", "#d8bfd8"},
    {"tomato", "#ff6347"}, {"turquoise", "#40e0d0"}, {"violet", "#ee82ee"}, {"wheat", "#f5deb3"},
    {"white", "#fff"}, {"whitesmoke", "#f5f5f5"}, {"yellow", "#ff0"}, {"yellowgreen", "#9acd32"},
};

const std::unordered_map<std::string_view, std::string_view>& name_to_hex()
{
    // Built once, on first call, as a function-local static; lookups are case-sensitive, so "Red"
    // finds nothing.
    static const auto map = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        for (auto const& c : named_colors) m.emplace(c.name, c.hex);
        return m;
    }();
    return map;
}

const std::unordered_map<std::string, std::string_view>& hex_to_name()
{
    static const auto map = [] {
        std::unordered_map<std::string, std::string_view> m;
        // Only names shorter than their hex are kept, so "#f00" maps to "red" but "#0ff" maps to
        // nothing; when several such names share a hex, the first in the table wins, e.g.
        // "#808080" gives "gray".
        for (auto const& c : named_colors)
            if (c.name.size() < c.hex.size() && !m.contains(std::string(c.hex))) m.emplace(std::string(c.hex), c.name);
        return m;
    }();
    return map;
}

// The cast keeps negative char values out of isxdigit, where they would be undefined.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s)
{
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// The shortest form of a hexadecimal colour: lower case, #rrggbb as #rgb when the pairs repeat, or a shorter name.
std::string short_hex(std::string_view hex)
{
    auto h = lower(hex);
    // "#AABBCC" lowers to "#aabbcc" and becomes "#abc"; "#FF0000" becomes "#f00" and then "red".
    if (h.size() == 7 && h[1] == h[2] && h[3] == h[4] && h[5] == h[6]) h = {'#', h[1], h[3], h[5]};
    auto const& names = hex_to_name();
    // The lookup follows the shortening because the table's keys use the short forms.
    if (auto it = names.find(h); it != names.end()) return std::string(it->second);
    return h;
}

// A zero with any of these units, in any letter case, prints as a bare "0".
constexpr std::array length_units = {"px", "em", "rem", "ex", "ch", "vw", "vh", "vmin", "vmax", "cm", "mm", "in", "pt", "pc", "q"};

// Number forms: "0.50em" → ".5em", "10.0%" → "10%", "0px" → "0", "-0.5" → "-.5".
std::string compact_number(std::string_view word)
{
    // Reads an optional sign, integer digits and an optional fraction; a word that does not fit,
    // such as "1e3", "1." or one with no digits, comes back unchanged.
    size_t i = 0;
    std::string sign;
    if (i < word.size() && (word[i] == '-' || word[i] == '+')) sign = word[i++];
    size_t int_start = i;
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i;
    std::string integer(word.substr(int_start, i - int_start));
    std::string fraction;
    bool dot = false;
    if (i < word.size() && word[i] == '.') {
        dot = true;
        size_t f = ++i;
        while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i;
        fraction = std::string(word.substr(f, i - f));
    }
    if (integer.empty() && fraction.empty()) return std::string(word);
    auto unit = word.substr(i);
    // The rest of the word is the unit and must be letters or '%'.
    for (char c : unit)
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '%') return std::string(word);
    if (dot && fraction.empty()) return std::string(word);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // Leading zeros are dropped only when a fraction follows: "0.5" and "00.5" give ".5", while
    // "007px" keeps its digits.
    bool int_zero = integer.find_first_not_of('0') == std::string::npos;
    if (int_zero && !integer.empty() && dot) integer.clear();
    bool zero = int_zero && fraction.empty();
    std::string out;
    // A zero value loses its sign: "-0.0px" gives "0", "0ms" gives "0s", and "0.0%" gives "0%"
    // because '%' is not a length unit.
    if (zero) {
        auto u = lower(unit);
        for (auto lu : length_units)
            if (u == lu) return "0";
        if (u == "ms") return "0s";
        out = integer.empty() ? "0" : integer;
        return out + std::string(unit);
    }
    // Non-zero values keep their sign: "-0.50em" gives "-.5em".
    out = sign + integer;
    if (!fraction.empty()) out += "." + fraction;
    return out + std::string(unit);
}

// rgb(r,g,b) with integer channels as hexadecimal.
std::optional<std::string> rgb_to_hex(std::string_view args)
{
    // Accepts exactly three comma-separated integers of at most three digits and at most 255, with
    // optional spaces; percentages, an alpha channel or space-separated syntax give nullopt and
    // the caller keeps the call as written. "255, 0,0" gives "#ff0000", which short_hex turns into
    // "red".
    int channel[3];
    size_t pos = 0;
    for (int k = 0; k < 3; ++k) {
        while (pos < args.size() && is_space(args[pos])) ++pos;
        size_t start = pos;
        while (pos < args.size() && std::isdigit(static_cast<unsigned char>(args[pos]))) ++pos;
        // The three-digit cap keeps stoi well within int before the 255 check.
        if (pos == start || pos - start > 3) return std::nullopt;
        channel[k] = std::stoi(std::string(args.substr(start, pos - start)));
        if (channel[k] > 255) return std::nullopt;
        while (pos < args.size() && is_space(args[pos])) ++pos;
        if (k < 2) {
            if (pos >= args.size() || args[pos] != ',') return std::nullopt;
            ++pos;
        }
    }
    if (pos != args.size()) return std::nullopt;
    // Room for '#', six digits and the terminator.
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel[0], channel[1], channel[2]);
    return short_hex(buf);
}

bool compacted_property(std::string_view property)
{
    constexpr std::array prefixes = {"margin", "padding", "border", "outline", "background", "color", "width", "height",
        "min-", "max-", "top", "left", "right", "bottom", "font", "line-height", "letter-spacing", "word-spacing",
        "text-", "box-shadow", "fill", "stroke", "column", "gap", "row-gap", "inset", "transition", "animation",
        "opacity", "vertical-align", "caret-color", "accent-color", "border-radius", "flex-basis"};
    // Matching is by prefix on the lower-cased name, so "border-left-color" counts.
    auto p = lower(property);
    // A vendor prefix is removed first, so "-webkit-box-shadow" is tested as "box-shadow"; names
    // starting "--" are left as they are.
    if (p.starts_with('-') && !p.starts_with("--")) {
        auto dash = p.find('-', 1);
        if (dash != std::string::npos) p = p.substr(dash + 1);
    }
    for (auto prefix : prefixes)
        if (p.starts_with(prefix)) return true;
    return false;
}

// "margin:0 0 0 0" → "margin:0", "padding:1px 2px 1px 2px" → "padding:1px 2px".
std::string shorten_box(std::string_view prop, const std::string& value)
{
    // prop arrives lower-cased from minify_value.
    if (!(prop == "margin" || prop == "padding" || prop == "border-width" || prop == "inset" || prop == "border-color" || prop == "border-style"))
        return value;
    // Lists, functions, slash syntax and strings are left whole.
    if (value.find_first_of(",()/\"'") != std::string::npos) return value;
    std::vector<std::string> parts;
    size_t start = 0;
    // The value is already squeezed, so single spaces separate the parts.
    while (start <= value.size()) {
        auto end = value.find(' ', start);
        if (end == std::string::npos) end = value.size();
        parts.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() < 2 || parts.size() > 4) return value;
    // Parts drop from the end while the shorter form means the same: "1px 2px 1px 2px" loses the
    // fourth (equal to the second), then the third (equal to the first), leaving "1px 2px"; "0 0 0
    // 0" ends as "0".
    if (parts.size() == 4 && parts[1] == parts[3]) parts.pop_back();
    if (parts.size() == 3 && parts[0] == parts[2]) parts.pop_back();
    if (parts.size() == 2 && parts[0] == parts[1]) parts.pop_back();
    std::string out;
    for (auto const& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

std::string minify_value(std::string_view property, std::string_view value)
{
    // Commas are tight here, so "a, b" becomes "a,b".
    auto squeezed = squeeze(value, ",");
    // "x !important" → "x!important"
    std::string out;
    auto bang = squeezed.rfind('!');
    std::string important;
    // Only the last '!' is examined, and the trimmed rest must read "!important" in any letter
    // case; it is reattached without a space after compaction.
    if (bang != std::string::npos && lower(trim(std::string_view(squeezed).substr(bang))) == "!important") {
        important = "!important";
        squeezed = std::string(trim(std::string_view(squeezed).substr(0, bang)));
    }
    // Properties outside the list, such as content, get only the white-space squeeze.
    if (!compacted_property(property)) return squeezed + important;
    auto prop = lower(property);
    // Walk words separated by spaces, commas, slashes and parentheses, leaving strings and url() alone.
    size_t i = 0;
    // Each pass copies one string, one separator or one word and moves i past it.
    while (i < squeezed.size()) {
        char c = squeezed[i];
        if (c == '"' || c == '\'') {
            size_t q = i + 1;
            while (q < squeezed.size() && squeezed[q] != c) q += squeezed[q] == '\\' ? 2 : 1;
            q = std::min(q + 1, squeezed.size());
            // Strings are copied verbatim; an unclosed one runs to the end.
            out.append(squeezed, i, q - i);
            i = q;
            continue;
        }
        if (c == ' ' || c == ',' || c == '/' || c == '(' || c == ')') {
            out += c;
            ++i;
            continue;
        }
        size_t start = i;
        while (i < squeezed.size() && squeezed[i] != ' ' && squeezed[i] != ',' && squeezed[i] != '/' && squeezed[i] != '(' && squeezed[i] != ')' && squeezed[i] != '"' && squeezed[i] != '\'')
            ++i;
        auto word = std::string_view(squeezed).substr(start, i - start);
        // A word directly before '(' is a function name: url() is copied through its first ')',
        // rgb() with valid channels becomes a colour, and any other name is copied alone so its
        // arguments are still compacted word by word, e.g. width: calc(0.50px) gives calc(.5px).
        bool call = i < squeezed.size() && squeezed[i] == '(';
        if (call) {
            auto lw = lower(word);
            auto close = squeezed.find(')', i);
            if (lw == "url" && close != std::string::npos) {
                out.append(squeezed, start, close + 1 - start);
                i = close + 1;
                continue;
            }
            if (lw == "rgb" && close != std::string::npos) {
                if (auto hex = rgb_to_hex(std::string_view(squeezed).substr(i + 1, close - i - 1))) {
                    out += *hex;
                    i = close + 1;
                    continue;
                }
            }
            out += word;
            continue;
        }
        if (word.size() > 1 && word[0] == '#' && (word.size() == 4 || word.size() == 7)
            && std::all_of(word.begin() + 1, word.end(), is_hex)) {
            out += short_hex(word);
        } else if (auto it = name_to_hex().find(word); it != name_to_hex().end() && it->second.size() < word.size()) {
            // A colour name is swapped only for a shorter hex: "white" becomes "#fff" while "red"
            // stays.
            out += it->second;
        } else if (prop == "font-weight" && word == "bold") {
            // font-weight keywords become their numeric weights.
            out += "700";
        } else if (prop == "font-weight" && word == "normal") {
            out += "400";
        } else if (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '.' || ((word[0] == '-' || word[0] == '+') && word.size() > 1 && (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.')))) {
            // Words that start like a number (a digit, '.', or a sign before either) go through
            // compact_number.
            auto n = compact_number(word);
            if (n == "-0" || n == "+0") n = "0";
            out += n;
        } else {
            out += word;
        }
    }
    // Box shortening runs on the compacted words, so margin "0px 0 0px 0" first becomes "0 0 0 0"
    // and then "0".
    return shorten_box(prop, out) + important;
}

// Comments starting with '!' survive both minifiers.
bool keep_comment(const Node& n) { return n.head.starts_with("/*!") || n.head.starts_with("//!"); }

// A ';' is written before the next item rather than after each one, so the last item in a block
// ends without one: "a { color: red; margin: 0; }" becomes "a{color:red;margin:0}".
void minify_nodes(const std::vector<Node>& nodes, std::string& out)
{
    bool need_semicolon = false;
    for (auto const& n : nodes) {
        switch (n.kind) {
        case Node::Kind::Comment:
            if (keep_comment(n)) {
                if (need_semicolon) out += ';';
                need_semicolon = false;
                out += n.head;
            }
            break;
        case Node::Kind::Declaration:
            if (need_semicolon) out += ';';
            // Custom properties keep their name and trimmed value as written, since their values
            // need not be ordinary CSS values.
            out += n.head.starts_with("--") ? n.head : squeeze(n.head, "");
            out += ':';
            out += n.head.starts_with("--") ? std::string(trim(n.value)) : minify_value(n.head, n.value);
            need_semicolon = true;
            break;
        case Node::Kind::Statement:
        case Node::Kind::AtRule:
        case Node::Kind::Rule: {
            // Selectors lose the spaces around commas and combinators; other heads lose them only
            // around commas.
            std::string head = n.kind == Node::Kind::Rule ? squeeze(n.head, ",>+~") : squeeze(n.head, ",");
            if (n.kind == Node::Kind::AtRule) {
                // "(max-width: 600px)" → "(max-width:600px)"
                std::string h;
                // After squeeze at most one space follows a colon, so skipping one removes it.
                for (size_t i = 0; i < head.size(); ++i) {
                    h += head[i];
                    if (head[i] == ':' && i + 1 < head.size() && head[i + 1] == ' ') ++i;
                }
                head = h;
            }
            // Blockless heads such as "@import" lines take separators like declarations.
            if (!n.block) {
                if (need_semicolon) out += ';';
                out += head;
                need_semicolon = true;
                break;
            }
            // The block is written in place and taken back when it turns out empty: building it apart
            // and copying it up would copy the innermost blocks once per level of nesting.
            size_t mark = out.size();
            // The mark comes before the separator, so an emptied block takes back its ';' too and
            // need_semicolon keeps its earlier state; nested empty blocks vanish level by level,
            // e.g. "@media x{a{}}" leaves nothing.
            if (need_semicolon) out += ';';
            out += head;
            out += '{';
            size_t body = out.size();
            minify_nodes(n.children, out);
            if (out.size() == body) {
                out.resize(mark);
                break;
            }
            // A closing brace needs no ';' after it.
            need_semicolon = false;
            out += '}';
            break;
        }
        }
    }
}

// Prints heads and values exactly as parsed, with no value compaction; unlike minify_nodes, empty
// blocks are kept.
void minify_tree_nodes(const std::vector<Node>& nodes, std::string& out)
{
    bool need_semicolon = false;
    bool last_had_semicolon = false;
    for (auto const& n : nodes) {
        if (n.kind == Node::Kind::Comment) {
            if (!keep_comment(n)) continue;
            if (need_semicolon) out += ';';
            need_semicolon = false;
            out += n.head;
            // A line comment runs to the end of its line, so a newline must end it before more
            // code follows.
            if (n.line_comment) out += '\n';
            continue;
        }
        // Any earlier declaration or statement is separated from this node.
        if (need_semicolon) out += ';';
        need_semicolon = false;
        switch (n.kind) {
        case Node::Kind::Declaration:
            out += n.head + ":" + n.value;
            need_semicolon = true;
            last_had_semicolon = n.semicolon;
            break;
        default:
            out += n.head;
            if (n.block) {
                out += '{';
                minify_tree_nodes(n.children, out);
                out += '}';
            } else {
                need_semicolon = true;
                last_had_semicolon = n.semicolon;
            }
            break;
        }
    }
    // The block's final ';' is written only if the last declaration or statement had one in the
    // source, so "a{b:c;}" and "a{b:c}" both come out as written.
    if (need_semicolon && last_had_semicolon) out += ';';
}

// Splits a selector at top-level commas.
std::vector<std::string> selector_parts(std::string_view selector)
{
    // The selector is squeezed first, so combinator spacing is lost in the parts: "a > b, c" gives
    // "a>b" and "c".
    std::vector<std::string> parts;
    auto squeezed = squeeze(selector, ",>+~");
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < squeezed.size(); ++i) {
        char c = squeezed[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') quote = c;
        else if (c == '(' || c == '[') ++depth;
        else if ((c == ')' || c == ']') && depth > 0) --depth;
        else if (c == ',' && depth == 0) {
            // Commas inside quotes, parentheses or brackets do not split, so ":is(a, b), c" gives
            // ":is(a,b)" and "c".
            parts.push_back(squeezed.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(squeezed.substr(start));
    return parts;
}

// Collapses white space and drops comments without tightening around any character.
std::string collapse(std::string_view s) { return squeeze(s, ""); }

// Depth multiplies the indentation of every line below it, so the output is measured as it grows.
Result<void> beautify_nodes(const std::vector<Node>& nodes, int depth, std::string_view indent, std::string& out, OutputMeter& meter)
{
    // Writes d copies of the indent text.
    auto pad = [&](int d) {
        for (int k = 0; k < d; ++k) out += indent;
    };
    const Node* prev = nullptr;
    for (auto const& n : nodes) {
        if (prev) {
            out += '\n';
            bool blocky = n.block && prev->kind != Node::Kind::Comment;
            // Siblings are separated by a newline, with an empty line added where the author left
            // one, after any block, and before a block unless a comment precedes it, which keeps a
            // comment next to the rule it describes.
            if (n.blank_before || blocky || prev->block) out += '\n';
        }
        pad(depth);
        switch (n.kind) {
        case Node::Kind::Comment:
            out += n.head;
            break;
        case Node::Kind::Declaration:
            out += collapse(n.head) + ": " + collapse(n.value);
            if (n.semicolon) out += ';';
            break;
        case Node::Kind::Rule:
        case Node::Kind::AtRule:
        case Node::Kind::Statement: {
            if (n.kind == Node::Kind::Rule) {
                // Each top-level part of a selector list goes on its own line at the same depth.
                auto parts = selector_parts(n.head);
                for (size_t k = 0; k < parts.size(); ++k) {
                    if (k) {
                        out += ",\n";
                        pad(depth);
                        // Also checked inside a selector list, so one long list is measured line
                        // by line.
                        if (meter.over(out)) return std::unexpected(output_too_long());
                    }
                    out += parts[k];
                }
            } else {
                // At-rule and statement heads are collapsed to single spaces.
                out += collapse(n.head);
            }
            if (!n.block) {
                if (n.semicolon) out += ';';
                break;
            }
            // An empty block stays on the head's line as " {}".
            if (n.children.empty()) {
                out += " {}";
                break;
            }
            out += " {\n";
            // Children sit one level deeper, and any error from them, such as output_too_long, is
            // passed up unchanged.
            TRY(beautify_nodes(n.children, depth + 1, indent, out, meter));
            out += '\n';
            pad(depth);
            out += '}';
            break;
        }
        }
        // Checked after every node, before the next one is written.
        if (meter.over(out)) return std::unexpected(output_too_long());
        prev = &n;
    }
    return {};
}

}

// Builds a fresh Parser for each call.
Result<std::vector<Node>> parse(std::string_view source, Syntax syntax) { return Parser(source, syntax).run(); }

Result<std::string> beautify(std::string_view source, Syntax syntax, std::string_view indent)
{
    // Only this printer carries an OutputMeter.
    auto nodes = TRY(parse(source, syntax));
    std::string out;
    OutputMeter meter;
    TRY(beautify_nodes(nodes, 0, indent, out, meter));
    return out;
}

Result<std::string> minify(std::string_view source)
{
    // Always read as plain CSS, so "//" is not a comment and every '@' head without a block is an
    // at-rule.
    auto nodes = TRY(parse(source, Syntax::Css));
    std::string out;
    minify_nodes(nodes, out);
    return out;
}

Result<std::string> minify_tree(std::string_view source, Syntax syntax)
{
    auto nodes = TRY(parse(source, syntax));
    std::string out;
    minify_tree_nodes(nodes, out);
    while (!out.empty() && is_space(out.back())) out.pop_back();
    // Trailing white space was trimmed above, which also removes the newline after a final line
    // comment.
    return out;
}

}
