/*
 * Reads JavaScript into tokens and writes them back either minified or beautified. Lexer makes one
 * pass over the source, recording for each token its kind, its slice of the source and the number
 * of line breaks before it; whether a "/" starts a regular expression is decided by looking back
 * at the last token that is not a comment. minify and Beautifier both keep a source line break
 * wherever the previous token may end a statement and the next token does not continue an
 * expression, so statement boundaries are preserved. Beautifier also tracks open brackets and
 * pending "?" on a stack to choose indentation and spacing, and it stops once the output would
 * exceed output_limit UTF-16 units. Lexing errors (unterminated strings, comments, templates or
 * regular expressions, or templates nested too deeply) make both entry points fail.
 */
#include "ops/code/js.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "ops/support/output_limit.h"

namespace larkspan::ops::js {

namespace {

bool is_ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c == '\\' || c >= 0x80; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whenever one entry is a prefix of another, the longer one comes first (">>>=" before ">>>"
// before ">>"), so the first match in next() is always the longest. ".", "=", "?", ":", "/" and
// "/=" are handled separately.
constexpr std::array<std::string_view, 52> punctuators = {
    ">>>=", "...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "?\?=", "=>", "==", "!=", "<=", ">=", "&&",
    "||", "??", "?.", "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>", "**", "{", "}", "(",
    ")", "[", "]", ";", ",", "<", ">", "+", "-", "*", "%", "&", "|", "^", "!", "~"};

// Words after which a "/" starts a regular expression rather than a division.
constexpr std::array<std::string_view, 16> regex_after_words = {
    "return", "typeof", "case", "do", "else", "in", "instanceof", "new", "delete", "void", "throw", "yield", "await",
    "of", "extends", "export"};

// s_ is the whole source and p_ is the cursor. run() skips white space and calls next(), which
// advances p_ past exactly one token and returns its kind.
class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) { }

    Result<std::vector<Token>> run()
    {
        std::vector<Token> out;
        // A leading "#!" line is recorded as a line comment with no line breaks before it, so
        // later stages treat it like any other comment.
        if (s_.starts_with("#!")) {
            while (p_ < s_.size() && s_[p_] != '\n') ++p_;
            out.push_back({TokenKind::LineComment, s_.substr(0, p_), 0});
        }
        int newlines = 0;
        while (true) {
            while (p_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[p_]);
                // Line breaks in skipped white space are counted; "\r\n" counts once, because only
                // '\n' is counted.
                if (c == '\n') ++newlines;
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                    ++p_;
                } else if (s_.substr(p_, 3) == "\xC2\xA0" || s_.substr(p_, 3) == "\xEF\xBB\xBF") {
                    p_ += s_[p_] == '\xC2' ? 2 : 3;
                } else if (s_.substr(p_, 3) == "\xE2\x80\xA8" || s_.substr(p_, 3) == "\xE2\x80\xA9") {
                    // U+2028 and U+2029 count as line breaks, so they affect statement endings
                    // like '\n' does.
                    ++newlines;
                    p_ += 3;
                } else {
                    break;
                }
            }
            if (p_ >= s_.size()) break;
            size_t start = p_;
            auto kind = TRY(next(out));
            out.push_back({kind, s_.substr(start, p_ - start), newlines});
            newlines = 0;
            if (kind == TokenKind::BlockComment && out.back().text.find('\n') != std::string_view::npos) newlines = 1;
        }
        return out;
    }

private:
    Error error(std::string what, size_t at) const
    {
        size_t line = 1 + static_cast<size_t>(std::count(s_.begin(), s_.begin() + static_cast<long>(at), '\n'));
        return Error {what + " (line " + std::to_string(line) + ")"};
    }

    // Comments are skipped. After a name, only the words in regex_after_words allow a regular
    // expression ("return /a/" versus "x / y"). After a punctuator, every one except ")", "]",
    // "++" and "--" allows it, "}" included. Numbers, strings, templates and regular expressions
    // mean division, and an empty history means a regular expression.
    bool regex_allowed(const std::vector<Token>& out) const
    {
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            if (it->kind == TokenKind::LineComment || it->kind == TokenKind::BlockComment) continue;
            switch (it->kind) {
            case TokenKind::Name:
                return std::find(regex_after_words.begin(), regex_after_words.end(), it->text) != regex_after_words.end();
            case TokenKind::Punct:
                return !(it->text == ")" || it->text == "]" || it->text == "++" || it->text == "--");
            default:
                return false;
            }
        }
        return true;
    }

    Result<void> string(char quote)
    {
        size_t start = p_++;
        // A backslash skips the next character, so an escaped quote or an escaped line break
        // continues the string; a bare '\n' is an error, reported at the opening quote.
        while (p_ < s_.size() && s_[p_] != quote) {
            if (s_[p_] == '\\') ++p_;
            else if (s_[p_] == '\n') return std::unexpected(error("Unterminated string", start));
            ++p_;
        }
        if (p_ >= s_.size()) return std::unexpected(error("Unterminated string", start));
        ++p_;
        return {};
    }

    // A template literal with its substitutions, nested templates included.
    Result<void> templ(int depth)
    {
        size_t start = p_++;
        // The cap of 200 bounds the recursion through nested substitutions.
        if (depth > 200) return std::unexpected(error("Template literals are nested too deeply", start));
        while (p_ < s_.size()) {
            char c = s_[p_];
            if (c == '\\') {
                // An escape skips two bytes even at the end of input; the loop then exits and
                // reports an unterminated template.
                p_ += 2;
                continue;
            }
            if (c == '`') {
                ++p_;
                return {};
            }
            // A substitution is scanned by counting braces while skipping strings, nested
            // templates and comments, so braces inside them do not count: in "${ {a:1} }" the
            // count goes 1, 2, 1, 0.
            if (c == '$' && p_ + 1 < s_.size() && s_[p_ + 1] == '{') {
                p_ += 2;
                int braces = 1;
                while (p_ < s_.size() && braces > 0) {
                    char d = s_[p_];
                    if (d == '{') ++braces, ++p_;
                    else if (d == '}') --braces, ++p_;
                    else if (d == '"' || d == '\'') TRY(string(d));
                    else if (d == '`') TRY(templ(depth + 1));
                    else if (d == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
                        auto end = s_.find("*/", p_ + 2);
                        if (end == std::string_view::npos) return std::unexpected(error("Unterminated comment", p_));
                        p_ = end + 2;
                    } else if (d == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
                        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
                    } else ++p_;
                }
                // Scanning returns to the template text. If input ran out inside the substitution,
                // the outer loop ends too and reports the template as unterminated.
                continue;
            }
            ++p_;
        }
        return std::unexpected(error("Unterminated template literal", start));
    }

    Result<TokenKind> next(const std::vector<Token>& out)
    {
        size_t start = p_;
        char c = s_[p_];
        // The comment stops before the '\n', and any trailing '\r' is given back so that "\r\n"
        // endings leave no '\r' in its text.
        if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
            while (p_ < s_.size() && s_[p_] != '\n') ++p_;
            while (p_ > start && s_[p_ - 1] == '\r') --p_;
            return TokenKind::LineComment;
        }
        if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
            auto end = s_.find("*/", p_ + 2);
            if (end == std::string_view::npos) return std::unexpected(error("Unterminated comment", start));
            p_ = end + 2;
            return TokenKind::BlockComment;
        }
        if (c == '"' || c == '\'') {
            TRY(string(c));
            return TokenKind::String;
        }
        if (c == '`') {
            TRY(templ(0));
            return TokenKind::Template;
        }
        // A number runs over digits, letters, '_' and '.', so "0x1F", "1_000n" and "1.5e3" are
        // single tokens.
        if (is_digit(c) || (c == '.' && p_ + 1 < s_.size() && is_digit(s_[p_ + 1]))) {
            ++p_;
            while (p_ < s_.size()) {
                char d = s_[p_];
                if (is_ident_char(static_cast<unsigned char>(d)) || d == '.') {
                    ++p_;
                } else if ((d == '+' || d == '-') && (s_[p_ - 1] == 'e' || s_[p_ - 1] == 'E')
                    && !(s_.substr(start, 2) == "0x" || s_.substr(start, 2) == "0X")) {
                    ++p_;
                } else {
                    break;
                }
            }
            return TokenKind::Number;
        }
        if (is_ident_char(static_cast<unsigned char>(c)) || c == '#') {
            ++p_;
            while (p_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[p_]))) {
                if (s_[p_] == '\\') ++p_;
                ++p_;
            }
            return TokenKind::Name;
        }
        // The class flag lets "/[/]/" contain a slash. Flags after the closing slash are read as
        // identifier characters, so "/a/gi" is one token; a line break or the end of input before
        // the closing slash is an error.
        if (c == '/' && regex_allowed(out)) {
            ++p_;
            bool cls = false;
            while (true) {
                if (p_ >= s_.size() || s_[p_] == '\n') return std::unexpected(error("Unterminated regular expression", start));
                char d = s_[p_];
                if (d == '\\') {
                    p_ += 2;
                    continue;
                }
                ++p_;
                if (d == '[') cls = true;
                else if (d == ']') cls = false;
                else if (d == '/' && !cls) break;
            }
            while (p_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[p_]))) ++p_;
            return TokenKind::Regex;
        }
        if (c == '?' && p_ + 2 < s_.size() && s_[p_ + 1] == '.' && is_digit(s_[p_ + 2])) {
            ++p_; // "a?.5:b" is a conditional, not optional chaining
            return TokenKind::Punct;
        }
        // The first match wins, which the ordering of punctuators makes the longest.
        for (auto op : punctuators) {
            if (s_.substr(p_, op.size()) == op) {
                p_ += op.size();
                return TokenKind::Punct;
            }
        }
        // "." "=" "?" ":" "/" "@" and anything unknown stand alone.
        if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '=') {
            p_ += 2;
            return TokenKind::Punct;
        }
        ++p_;
        while (p_ < s_.size() && (static_cast<unsigned char>(s_[p_]) & 0xC0) == 0x80) ++p_;
        return TokenKind::Punct;
    }

    std::string_view s_;
    size_t p_ = 0;
};

bool is_comment(const Token& t) { return t.kind == TokenKind::LineComment || t.kind == TokenKind::BlockComment; }

// A token after which a line break may end the statement.
bool may_end_statement(const Token& t)
{
    // Names, numbers, strings, templates and regular expressions may end a statement; among
    // punctuators only closing brackets and postfix "++" and "--" may; comments never do.
    if (t.kind == TokenKind::Punct) return t.text == ")" || t.text == "]" || t.text == "}" || t.text == "++" || t.text == "--";
    return !is_comment(t);
}

// A token that only continues an expression, so a line break before it never ends a statement.
bool continues_expression(const Token& t)
{
    if (t.kind != TokenKind::Punct) return false;
    // "(", "[", "+", "-" and "/" are not in this list, so a line break before them is kept
    // whenever the previous token may end a statement.
    constexpr std::array<std::string_view, 33> continuing = {",", ";", ")", "]", "}", ".", "?.", ":", "?", "=", "==",
        "===", "!=", "!==", "&&", "||", "??", "*", "%", "<", ">", "<=", ">=", "&", "|", "^", "=>", "+=", "-=", "*=",
        "/=", "**", "instanceof"};
    return std::find(continuing.begin(), continuing.end(), t.text) != continuing.end();
}

// left is the text so far, so the test is on the last written character. A space is needed when
// two names or numbers would merge, when "+ +" or "- -" would become "++" or "--", when "/"
// followed by "/" or "*" would start a comment, and when "<!--" or "-->" would form.
bool needs_space(std::string_view left, std::string_view right, const Token& prev)
{
    if (left.empty() || right.empty()) return false;
    unsigned char a = static_cast<unsigned char>(left.back()), b = static_cast<unsigned char>(right.front());
    if (is_ident_char(a) && (is_ident_char(b) || b == '#')) return true;
    if ((a == '+' && b == '+') || (a == '-' && b == '-')) return true;
    if (a == '/' && (b == '/' || b == '*')) return true;
    // "1" followed by ".x" needs a space, or it would read as "1." then "x"; "1.5" or "0x1" before
    // "." needs none, because their text has a dot, an exponent letter or a radix letter.
    if (prev.kind == TokenKind::Number && b == '.' && prev.text.find_first_of(".eExXbBoO") == std::string_view::npos) return true;
    if (a == '<' && right.starts_with("!--")) return true;
    if (left.ends_with("--") && b == '>') return true;
    return false;
}

}

Result<std::vector<Token>> tokenize(std::string_view source) { return Lexer(source).run(); }

Result<std::string> minify(std::string_view source)
{
    auto tokens = TRY(tokenize(source));
    std::string out;
    out.reserve(source.size());
    const Token* prev = nullptr;
    int pending_newlines = 0;
    bool after_line_comment = false;
    for (auto const& t : tokens) {
        // Breaks before a dropped comment are added to the next token's, so in "a // c\nb" the
        // break still separates a and b.
        pending_newlines += t.newlines_before;
        if (is_comment(t)) {
            bool keep = t.text.size() > 2 && t.text[2] == '!';
            if (!keep) continue;
            if (!out.empty() && out.back() != '\n' && pending_newlines) out += '\n';
            out += t.text;
            if (t.kind == TokenKind::LineComment) {
                // A kept line comment must end its line; after_line_comment then stops the next
                // token from adding a second separator.
                out += '\n';
                after_line_comment = true;
            }
            continue;
        }
        if (prev && !after_line_comment) {
            // "a\nb" keeps its line break, and so does "a\n+b", because "+" does not continue an
            // expression; "a,\nb" becomes "a,b", because "," cannot end a statement.
            if (pending_newlines && may_end_statement(*prev) && !continues_expression(t)) out += '\n';
            else if (needs_space(out, t.text, *prev)) out += ' ';
        }
        out += t.text;
        prev = &t;
        pending_newlines = 0;
        after_line_comment = false;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

namespace {

bool is_word(const Token& t, std::string_view w) { return t.kind == TokenKind::Name && t.text == w; }
bool is_punct(const Token& t, std::string_view p) { return t.kind == TokenKind::Punct && t.text == p; }

// A "(" or "[" after these words gets a space, as in "if (" or "return [".
constexpr std::array<std::string_view, 10> keyword_paren = {"if", "for", "while", "switch", "catch", "with", "return", "typeof", "await", "yield"};

class Beautifier {
public:
    Beautifier(const std::vector<Token>& tokens, std::string_view indent) : t_(tokens), indent_(indent) { }

    Result<std::string> run()
    {
        // One step per token, stopping at the first token that would exceed the output limit.
        for (size_t i = 0; i < t_.size() && !too_long_; ++i) step(i);
        if (too_long_) return std::unexpected(output_too_long());
        while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
        return std::move(out_);
    }

private:
    // One frame per open bracket. ternaries counts each "?" in this frame still waiting for its
    // ":", so that ":" can be spaced as an operator.
    struct Frame {
        char kind;         // '{', '(', '['
        bool block;        // a statement block (not an object literal)
        int ternaries = 0; // open "?" awaiting ":"
    };

    // Single characters go in and out through these two and write() adds the rest, so `units_` is always
    // the output's length in UTF-16 units.
    void append(char c)
    {
        out_ += c;
        ++units_;
    }

    void pop()
    {
        out_.pop_back();
        --units_;
    }

    // Trailing spaces are removed first, and output never begins with a line break. With blank
    // set, one empty line is added unless one is already there, so repeated calls never give two
    // empty lines.
    void newline(int blank = 0)
    {
        while (!out_.empty() && out_.back() == ' ') pop();
        if (out_.empty()) return;
        if (out_.back() != '\n') append('\n');
        if (blank > 0 && !(out_.size() >= 2 && out_[out_.size() - 2] == '\n')) append('\n');
        at_line_start_ = true;
    }

    void write(std::string_view text, bool space)
    {
        // Indentation grows with depth, so deep nesting can make the output quadratic in the input: the
        // length is checked before anything is added. Tokens are never white space, so what is written
        // here stays in the result.
        size_t separator = 0, indentation = 0;
        if (at_line_start_) {
            // separator stands for the '\n' written before the indentation, so the limit check
            // covers every byte that is about to be added.
            separator = !out_.empty() && out_.back() != '\n';
            indentation = static_cast<size_t>(level_) * indent_.size();
        } else {
            separator = space && !out_.empty() && out_.back() != ' ';
        }
        size_t text_units = text::utf16_length(text);
        // For example, with 10 units written, an indentation of 8 and a 3-unit token, 21 units
        // must fit within output_limit, or nothing is written and the run stops.
        if (units_ + separator + indentation + text_units > output_limit) {
            too_long_ = true;
            return;
        }
        if (at_line_start_) {
            if (!out_.empty() && out_.back() != '\n') append('\n');
            for (int k = 0; k < level_; ++k) out_ += indent_;
            units_ += indentation;
            at_line_start_ = false;
        } else if (space && !out_.empty() && out_.back() != ' ') {
            append(' ');
        }
        out_ += text;
        units_ += text_units;
    }

    // True at top level or directly inside a "{" that opens a block, where statements are written
    // one per line.
    bool in_block() const { return stack_.empty() || (stack_.back().kind == '{' && stack_.back().block); }

    // Whether "{" opens a block (statement position) rather than an object literal.
    bool opens_block(size_t i) const
    {
        const Token* p = prev_;
        if (!p) return true;
        if (p->kind == TokenKind::Punct) {
            if (p->text == ")" || p->text == ";" || p->text == "{" || p->text == "}" || p->text == "=>") return true;
            // label_like returns false for every index, so a "{" after ":" is always taken as an
            // object literal.
            if (p->text == ":") return !stack_.empty() && stack_.back().kind == '{' && stack_.back().block && stack_.back().ternaries == 0 && label_like(i);
            return false;
        }
        if (p->kind == TokenKind::Name)
            return p->text == "else" || p->text == "try" || p->text == "finally" || p->text == "do" || !is_expression_word(p->text);
        return false;
    }

    bool label_like(size_t) const { return false; }

    static bool is_expression_word(std::string_view w)
    {
        return w == "return" || w == "typeof" || w == "in" || w == "of" || w == "case" || w == "new" || w == "yield" || w == "await"
            || w == "throw" || w == "void" || w == "delete" || w == "instanceof";
    }

    // A "-" at the start, after "(" or "=", or after "return" is unary; after ")", "]", "}", a
    // number, a string or an ordinary name it is binary.
    bool unary_position() const
    {
        if (!prev_) return true;
        if (prev_->kind == TokenKind::Punct)
            return !(prev_->text == ")" || prev_->text == "]" || prev_->text == "}" || prev_->text == "++" || prev_->text == "--");
        if (prev_->kind == TokenKind::Name) return is_expression_word(prev_->text);
        return false;
    }

    void step(size_t i)
    {
        auto const& t = t_[i];
        int nl = t.newlines_before;
        if (is_comment(t)) {
            // With a line break before it, a comment starts a new line, and two or more breaks
            // give one empty line; a line comment always ends its line, and a block comment does
            // so only if the next token starts on a new line.
            if (nl > 0 || !prev_) newline(nl > 1 ? 1 : 0);
            write(t.text, true);
            if (t.kind == TokenKind::LineComment) newline();
            else if (i + 1 < t_.size() && t_[i + 1].newlines_before > 0) newline();
            return;
        }
        // Line breaks where a statement may end are kept, so the meaning cannot change.
        if (prev_ && nl > 0 && !at_line_start_ && may_end_statement(*prev_) && !continues_expression(t)) newline();
        // Two or more source line breaks between tokens become exactly one empty line.
        if (at_line_start_ && nl > 1 && prev_) newline(1);

        // A function declaration gets an empty line before it, as readers expect.
        if (at_line_start_ && prev_ && is_word(t, "function") && (is_punct(*prev_, ";") || is_punct(*prev_, "}")) && in_block()) newline(1);
        if (t.kind == TokenKind::Punct) {
            punct(i, t);
        } else {
            // Non-punctuator tokens get a space before them, except right after an opening
            // bracket, member access, "...", "!", "~", "#", or a unary sign or "++"/"--".
            bool space = true;
            if (prev_ && prev_->kind == TokenKind::Punct) {
                auto p = prev_->text;
                if (p == "(" || p == "[" || p == "." || p == "?." || p == "..." || p == "!" || p == "~" || p == "#")
                    space = false;
                if ((p == "++" || p == "--" || p == "-" || p == "+") && unary_before_) space = false;
            }
            if (prev_ && prev_->kind == TokenKind::Name && (prev_->text == "else" || prev_->text == "do") && stack_.size() == statement_depth_) { }
            write(t.text, space);
            unary_before_ = false;
        }
        prev_ = &t;
    }

    void punct(size_t i, const Token& t)
    {
        auto p = t.text;
        bool unary = unary_position();
        // The block flag is decided before the frame is pushed, since opens_block reads the
        // enclosing frame. An empty "{}" stays on one line: no break is written after "{", and "}"
        // writes none after "{".
        if (p == "{") {
            bool block = opens_block(i);
            write("{", prev_ != nullptr && !(prev_->kind == TokenKind::Punct && (prev_->text == "(" || prev_->text == "[")) && !(prev_->kind == TokenKind::Template));
            stack_.push_back({'{', block});
            ++level_;
            if (i + 1 < t_.size() && is_punct(t_[i + 1], "}")) return;
            newline();
            return;
        }
        if (p == "}") {
            // Only a "{" frame is popped, so a stray "}" leaves open parentheses and brackets on
            // the stack; level_ never falls below zero.
            if (!stack_.empty() && stack_.back().kind == '{') stack_.pop_back();
            level_ = std::max(0, level_ - 1);
            if (!(prev_ && is_punct(*prev_, "{"))) newline();
            write("}", false);
            if (i + 1 < t_.size()) {
                auto const& n = t_[i + 1];
                // "}" stays joined to following punctuation ("});", "},") and to else, catch,
                // finally, or a while on the same line (the end of do…while); otherwise a line
                // break follows, but only in block context.
                bool joins = n.kind == TokenKind::Punct && (n.text == ")" || n.text == "," || n.text == ";" || n.text == "." || n.text == "]" || n.text == "?." || n.text == ":");
                bool keyword = is_word(n, "else") || is_word(n, "catch") || is_word(n, "finally") || (is_word(n, "while") && n.newlines_before == 0);
                if (!joins && !keyword && in_block()) newline();
            }
            return;
        }
        // Later rules override earlier ones: a keyword such as "if" gives a space, most
        // punctuators do too (for example "= ["), except after a unary sign or "++"/"--"; numbers,
        // strings, expression words, declarations, else and do also give a space; "function("
        // never does.
        if (p == "(" || p == "[") {
            bool space = prev_ && prev_->kind == TokenKind::Name
                && std::find(keyword_paren.begin(), keyword_paren.end(), prev_->text) != keyword_paren.end();
            if (prev_ && prev_->kind == TokenKind::Punct && !(prev_->text == ")" || prev_->text == "]" || prev_->text == "(" || prev_->text == "[" || prev_->text == "." || prev_->text == "?." || prev_->text == "!" || prev_->text == "~" || prev_->text == "..."))
                space = !((prev_->text == "-" || prev_->text == "+" || prev_->text == "++" || prev_->text == "--") && unary_before_);
            if (prev_ && (prev_->kind == TokenKind::Number || prev_->kind == TokenKind::String)) space = true;
            if (prev_ && prev_->kind == TokenKind::Name
                && (is_expression_word(prev_->text) || prev_->text == "const" || prev_->text == "let" || prev_->text == "var" || prev_->text == "else" || prev_->text == "do"))
                space = true;
            if (prev_ && prev_->kind == TokenKind::Name && prev_->text == "function") space = false;
            write(p, space);
            // "(" and "[" frames are never blocks, so commas inside them stay on the same line.
            stack_.push_back({p[0], false});
            unary_before_ = false;
            return;
        }
        if (p == ")" || p == "]") {
            // A closer pops the top frame unless that frame is a "{", which keeps braces balanced
            // against their own closers.
            if (!stack_.empty() && stack_.back().kind != '{') stack_.pop_back();
            write(p, false);
            return;
        }
        if (p == ";") {
            write(";", false);
            // Inside parentheses, as in a for header, ";" does not break the line; the next token
            // supplies the space, giving "for (i = 0; i < n; i++)".
            bool in_parens = !stack_.empty() && stack_.back().kind == '(';
            if (!in_parens) newline();
            return;
        }
        if (p == ",") {
            write(",", false);
            // Inside braces each comma ends a line, one member per line; elsewhere a space
            // follows, and write() does not add a second one.
            if (!stack_.empty() && stack_.back().kind == '{') newline();
            else append(' ');
            return;
        }
        if (p == "." || p == "?.") {
            // "1 .x" must not become the number "1."
            write(p, p == "." && prev_ && prev_->kind == TokenKind::Number && prev_->text.find_first_of(".eExXbBoO") == std::string_view::npos);
            return;
        }
        if (p == "?") {
            // The "?" is counted in the innermost frame, or at top level when there is none, so
            // only its matching ":" gets spaces on both sides; other colons (object keys, case)
            // are written tight, as in "a: 1".
            if (!stack_.empty()) ++stack_.back().ternaries;
            else ++top_ternaries_;
            write("?", true);
            return;
        }
        if (p == ":") {
            int& open = stack_.empty() ? top_ternaries_ : stack_.back().ternaries;
            if (open > 0) {
                --open;
                write(":", true);
            } else {
                write(":", false);
            }
            return;
        }
        if (p == "!" || p == "~" || p == "...") {
            // A space comes before these operators except at the start or after "(", "[", "!" or
            // "..."; unary_before_ keeps the operand tight, as in "!x" or "...args".
            write(p, !(prev_ && prev_->kind == TokenKind::Punct && (prev_->text == "(" || prev_->text == "[" || prev_->text == "!" || prev_->text == "...")) && prev_);
            unary_before_ = true;
            return;
        }
        if (p == "++" || p == "--") {
            // Prefix use is written with its operand ("++i"), and postfix use is written tight
            // against what precedes it ("i++").
            if (unary || at_line_start_) {
                bool space = prev_ && !(prev_->kind == TokenKind::Punct && (prev_->text == "(" || prev_->text == "[" || prev_->text == "!"));
                write(p, space);
                unary_before_ = true;
            } else {
                write(p, false);
            }
            return;
        }
        if ((p == "-" || p == "+") && unary) {
            bool space = prev_ && !(prev_->kind == TokenKind::Punct && (prev_->text == "(" || prev_->text == "[" || prev_->text == "!"));
            write(p, space);
            unary_before_ = true;
            return;
        }
        // A space before and none after, as in "@decorator" or "#x".
        if (p == "#" || p == "@") {
            write(p, true);
            unary_before_ = true;
            return;
        }
        // Binary and assignment operators: one space on each side.
        write(p, true);
        unary_before_ = false;
    }

    const std::vector<Token>& t_;
    std::string_view indent_;
    std::string out_;
    // The length of out_ in UTF-16 units, the measure output_limit is compared with.
    size_t units_ = 0;
    bool too_long_ = false;
    std::vector<Frame> stack_;
    const Token* prev_ = nullptr;
    int level_ = 0;
    // Open "?" at top level, where there is no frame to hold the count.
    int top_ternaries_ = 0;
    size_t statement_depth_ = 0;
    bool at_line_start_ = true;
    // Set after a prefix operator so that the operand or bracket that follows is written without a
    // space.
    bool unary_before_ = false;
};

}

// Fails when lexing fails or when the beautified text would exceed output_limit.
Result<std::string> beautify(std::string_view source, std::string_view indent)
{
    auto tokens = TRY(tokenize(source));
    return Beautifier(tokens, indent).run();
}

}
