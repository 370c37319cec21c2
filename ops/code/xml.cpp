/*
 * Checks and re-prints a restricted form of XML. parse refuses any text containing a document type
 * or entity declaration, then Parser builds a tree of Nodes in one pass, keeping open elements on
 * an explicit stack; every error carries a 1-based line number. check runs only the parse, while
 * format passes the tree to Printer. Printer puts each node on its own indented line, or adds no
 * line breaks or indentation for the Compact layout. Text, comments, CDATA and instructions keep
 * their source form, and elements are rebuilt from their name and their attributes as written.
 */
#include "ops/code/xml.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>
#include "ops/support/ascii.h"

namespace larkspan::ops::xml {

namespace {

struct Node {
    enum class Kind { Element, Text, Comment, CData, Instruction };
    Kind kind;
    // Attribute strings keep the exact source span from the name to the closing quote. For
    // example, a = '1' keeps its spaces and single quotes.
    std::string text;                // Text/Comment/CData/Instruction: as written; Element: the name
    std::vector<std::string> attributes; // as written: name="value"
    std::vector<Node> children;
    bool self_closing = false;
};

constexpr auto is_space = ascii::is_xml_space;
// Every byte of 0x80 or above counts as a name character, so UTF-8 names pass without being
// decoded.
bool is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool is_name_char(unsigned char c) { return is_name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }

// Deep enough for real documents; deeper trees are refused instead of recursing without bound.
constexpr size_t max_depth = 2000;

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) { }

    // Elements are attached to their parent only when they close: a start tag pushes onto the
    // stack, and the matching end tag pops the element into the container below it.
    Result<std::vector<Node>> run()
    {
        std::vector<Node> top;
        // Open elements, innermost last; their children collect in place.
        std::vector<Node> stack;
        auto children = [&]() -> std::vector<Node>& { return stack.empty() ? top : stack.back().children; };
        bool root_seen = false;
        // A UTF-8 byte order mark is skipped. The declaration check below then allows "<?xml" at
        // offset 3.
        if (s_.starts_with("\xEF\xBB\xBF")) p_ = 3;
        while (p_ < s_.size()) {
            if (s_[p_] != '<') {
                size_t start = p_;
                while (p_ < s_.size() && s_[p_] != '<') {
                    // reference() validates the entity and moves p_ past its ";".
                    if (s_[p_] == '&') TRY(reference());
                    else ++p_;
                }
                auto text = s_.substr(start, p_ - start);
                if (text.find("]]>") != std::string_view::npos) return error("\"]]>\" is not allowed in text", start);
                if (stack.empty()) {
                    // Whitespace between top-level nodes is discarded. Any other character there
                    // is an error.
                    if (!std::all_of(text.begin(), text.end(), is_space)) return error("Text is not allowed outside the root element", start);
                    continue;
                }
                children().push_back({Node::Kind::Text, std::string(text)});
                continue;
            }
            size_t start = p_;
            if (starts("<?")) {
                auto end = s_.find("?>", p_ + 2);
                if (end == std::string_view::npos) return error("Unterminated processing instruction", start);
                auto body = s_.substr(p_ + 2, end - p_ - 2);
                size_t n = 0;
                while (n < body.size() && is_name_char(static_cast<unsigned char>(body[n]))) ++n;
                if (n == 0) return error("Invalid processing instruction", start);
                auto target = body.substr(0, n);
                bool decl = target == "xml";
                // The declaration must be the very first thing in the document, so even leading
                // whitespace before "<?xml" is refused.
                if (decl && start != (s_.starts_with("\xEF\xBB\xBF") ? 3u : 0u)) return error("The XML declaration must come first", start);
                // Other targets spelled "xml" in any letter case are refused. "xml-stylesheet" is
                // still allowed, because "-" is a name character and the whole word is the target.
                if (!decl && (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l'))
                    return error("Reserved processing instruction target", start);
                p_ = end + 2;
                children().push_back({Node::Kind::Instruction, std::string(s_.substr(start, p_ - start))});
                continue;
            }
            if (starts("<!--")) {
                auto end = s_.find("--", p_ + 4);
                if (end == std::string_view::npos) return error("Unterminated comment", start);
                // The first "--" after the opening must be followed by ">". So "<!-- a -- b -->"
                // fails at the inner "--", while "<!---->" is accepted.
                if (end + 2 >= s_.size() || s_[end + 2] != '>') return error("\"--\" is not allowed inside a comment", end);
                p_ = end + 3;
                children().push_back({Node::Kind::Comment, std::string(s_.substr(start, p_ - start))});
                continue;
            }
            if (starts("<![CDATA[")) {
                if (stack.empty()) return error("CDATA is not allowed outside the root element", start);
                auto end = s_.find("]]>", p_);
                if (end == std::string_view::npos) return error("Unterminated CDATA section", start);
                p_ = end + 3;
                children().push_back({Node::Kind::CData, std::string(s_.substr(start, p_ - start))});
                continue;
            }
            if (starts("</")) {
                p_ += 2;
                auto name = TRY(name_here());
                while (p_ < s_.size() && is_space(s_[p_])) ++p_;
                if (p_ >= s_.size() || s_[p_] != '>') return error("Expected \">\" to close the end tag", p_);
                ++p_;
                if (stack.empty()) return error("Unexpected end tag </" + std::string(name) + ">", start);
                // End tags must match the innermost open element's name exactly, including letter
                // case.
                if (stack.back().text != name)
                    return error("Expected </" + stack.back().text + "> but found </" + std::string(name) + ">", start);
                auto done = std::move(stack.back());
                stack.pop_back();
                // Because the pop comes first, children() now returns the parent's list.
                children().push_back(std::move(done));
                continue;
            }
            if (starts("<!")) return error("Unexpected markup declaration", start);
            ++p_;
            // root_seen is set by the first top-level element, whether or not it is self-closing.
            if (stack.empty() && root_seen) return error("Only one root element is allowed", start);
            Node element {Node::Kind::Element, std::string(TRY(name_here()))};
            // A set, so an element with many attributes stays linear.
            std::unordered_set<std::string_view> names;
            while (true) {
                bool spaced = false;
                while (p_ < s_.size() && is_space(s_[p_])) {
                    ++p_;
                    spaced = true;
                }
                if (p_ >= s_.size()) return error("Unterminated start tag", start);
                if (s_[p_] == '>' || starts("/>")) break;
                // Attributes need whitespace before them, so <a x="1"y="2"> fails at y.
                if (!spaced) return error("Expected whitespace between attributes", p_);
                size_t attr_start = p_;
                auto attr = TRY(name_here());
                // The views point into s_, which outlives the set. Duplicates are detected by
                // exact spelling, so "a" and "A" count as different names.
                if (!names.insert(attr).second)
                    return error("Attribute \"" + std::string(attr) + "\" is repeated", attr_start);
                while (p_ < s_.size() && is_space(s_[p_])) ++p_;
                if (p_ >= s_.size() || s_[p_] != '=') return error("Expected \"=\" after attribute \"" + std::string(attr) + "\"", p_);
                ++p_;
                while (p_ < s_.size() && is_space(s_[p_])) ++p_;
                if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) return error("Attribute values must be quoted", p_);
                char quote = s_[p_++];
                while (p_ < s_.size() && s_[p_] != quote) {
                    if (s_[p_] == '<') return error("\"<\" is not allowed in attribute values", p_);
                    if (s_[p_] == '&') TRY(reference());
                    else ++p_;
                }
                if (p_ >= s_.size()) return error("Unterminated attribute value", attr_start);
                ++p_;
                element.attributes.emplace_back(s_.substr(attr_start, p_ - attr_start));
            }
            if (starts("/>")) {
                p_ += 2;
                element.self_closing = true;
                if (stack.empty()) root_seen = true;
                children().push_back(std::move(element));
            } else {
                ++p_;
                // Only elements with content are pushed and counted toward max_depth; self-closing
                // elements never are.
                if (stack.size() >= max_depth) return error("Elements are nested too deeply", start);
                if (stack.empty()) root_seen = true;
                stack.push_back(std::move(element));
            }
        }
        if (!stack.empty()) return error("Unclosed element <" + stack.back().text + ">", s_.size());
        if (!root_seen) return error("The document has no root element", s_.size());
        return top;
    }

private:
    bool starts(std::string_view what) const { return s_.substr(p_, what.size()) == what; }

    std::unexpected<Error> error(std::string message, size_t at) const
    {
        // Counts the newlines before the offset, clamped to the text size, so an error at the end
        // reports the last line.
        size_t line = 1 + static_cast<size_t>(std::count(s_.begin(), s_.begin() + static_cast<long>(std::min(at, s_.size())), '\n'));
        return fail(message + " (line " + std::to_string(line) + ")");
    }

    Result<std::string_view> name_here()
    {
        size_t start = p_;
        if (p_ >= s_.size() || !is_name_start(static_cast<unsigned char>(s_[p_]))) return error("Expected a name", p_);
        while (p_ < s_.size() && is_name_char(static_cast<unsigned char>(s_[p_]))) ++p_;
        return s_.substr(start, p_ - start);
    }

    // Only the five predefined entities and character references exist without a document type.
    Result<void> reference()
    {
        size_t start = p_;
        auto end = s_.find(';', p_);
        // The ";" must lie within 40 bytes of the "&". For example, "a & b" fails unless a ";"
        // follows within that range.
        if (end == std::string_view::npos || end - p_ > 40) return error("Unescaped \"&\" or unterminated reference", start);
        auto body = s_.substr(p_ + 1, end - p_ - 1);
        p_ = end + 1;
        if (body == "lt" || body == "gt" || body == "amp" || body == "quot" || body == "apos") return {};
        // "&#x;" and "&#;" are refused because at least one digit is required.
        if (body.starts_with("#x") && body.size() > 2 && std::all_of(body.begin() + 2, body.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
            return {};
        if (body.starts_with('#') && body.size() > 1 && std::all_of(body.begin() + 1, body.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
            return {};
        return error("Undefined entity \"&" + std::string(body) + ";\"", start);
    }

    std::string_view s_;
    size_t p_ = 0;
};

std::string_view trim(std::string_view s) { return ascii::trim(s, is_space); }

class Printer {
public:
    // With Compact, line() adds nothing, so nodes are written one after another with no
    // separators.
    Printer(Layout layout, std::string_view indent) : compact_(layout == Layout::Compact), indent_(indent) { }

    void nodes(const std::vector<Node>& list, int depth)
    {
        for (auto const& n : list) node(n, depth);
    }

    std::string& out() { return out_; }

private:
    void line(int depth)
    {
        // No newline is written before the first output, so the result never starts with a blank
        // line.
        if (!out_.empty() && !compact_) out_ += '\n';
        if (!compact_)
            for (int k = 0; k < depth; ++k) out_ += indent_;
    }

    // This is also true for an element with no children, so <a></a> prints on one line.
    static bool only_text(const Node& n)
    {
        return std::all_of(n.children.begin(), n.children.end(), [](const Node& c) { return c.kind == Node::Kind::Text; });
    }

    void open_tag(const Node& n)
    {
        out_ += '<' + n.text;
        for (auto const& a : n.attributes) out_ += ' ' + a;
    }

    void node(const Node& n, int depth)
    {
        switch (n.kind) {
        case Node::Kind::Text: {
            // Text mixed with other nodes is trimmed and gets its own line, and whitespace-only
            // text disappears.
            auto t = trim(n.text);
            if (t.empty()) return;
            line(depth);
            out_ += t;
            return;
        }
        case Node::Kind::Comment:
        case Node::Kind::CData:
        case Node::Kind::Instruction:
            line(depth);
            out_ += n.text;
            return;
        case Node::Kind::Element:
            line(depth);
            open_tag(n);
            if (n.self_closing) {
                out_ += "/>";
                return;
            }
            out_ += '>';
            if (only_text(n)) {
                // The text children are joined, then trimmed only at the ends. For example, "<a>
                // hi there </a>" prints as "<a>hi there</a>".
                std::string text;
                for (auto const& c : n.children) text += c.text;
                // Whitespace-only content is dropped; other text keeps its inner spacing.
                auto t = trim(text);
                out_ += t;
            } else {
                nodes(n.children, depth + 1);
                line(depth);
            }
            out_ += "</" + n.text + ">";
            return;
        }
    }

    bool compact_;
    std::string_view indent_;
    std::string out_;
};

// The needle must be given in upper case, because only the text bytes are upper-cased before
// comparing.
bool contains_nocase(std::string_view text, std::string_view upper_needle)
{
    if (text.size() < upper_needle.size()) return false;
    for (size_t i = 0; i + upper_needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < upper_needle.size() && std::toupper(static_cast<unsigned char>(text[i + k])) == upper_needle[k]) ++k;
        if (k == upper_needle.size()) return true;
    }
    return false;
}

Result<std::vector<Node>> parse(std::string_view text)
{
    // The check covers the whole text, including comments, CDATA and attribute values, so a
    // comment that mentions "<!doctype" is refused as well.
    if (contains_nocase(text, "<!DOCTYPE") || contains_nocase(text, "<!ENTITY"))
        return fail("XML document types and entities are not supported");
    return Parser(text).run();
}

}

Result<void> check(std::string_view text)
{
    // The tree is built only to find errors and is then thrown away.
    TRY(parse(text));
    return {};
}

Result<std::string> format(std::string_view text, Layout layout, std::string_view indent)
{
    auto nodes = TRY(parse(text));
    Printer printer(layout, indent);
    printer.nodes(nodes, 0);
    // The printer is a local about to be destroyed, so its buffer is moved out instead of copied.
    return std::move(printer.out());
}

}
