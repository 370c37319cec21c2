// "sql.format": tokens → statements of nested items (parentheses, CASE blocks) → layout.
#include <algorithm>
#include <array>
#include <memory>

#include "common/text.h"
#include "ops/code/sql_dialects.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

using sql::Dialect;
using sql::Token;
using sql::TokenKind;

// Selected by the "keywordCase" argument and applied through Parser::cased. It applies only to
// matched phrases, CASE and END, and words the dialect calls keywords. Function names and plain
// words keep their source spelling.
enum class KeywordCase { Upper, Lower, Preserve };

// The Parser assigns a role to each item, and Printer::sequence uses that role to decide line
// breaks, indentation and spacing. The phrase table supplies Clause through Else, dialect lookups
// supply Keyword and Function, and Group and Case hold nested items.
enum class Role {
    Clause,   // own line, items on the following lines one level deeper
    Oneline,  // own line, items follow on the same line
    SetOp,    // own line, next clause below
    Join,     // own line at the items' level
    Logical,  // AND / OR leading their lines
    Between,
    When,
    Else,
    Keyword,
    Function, // function or type name glued to its argument list
    Plain,    // names, literals, parameters
    Operator,
    Comma,
    Dot,
    LineComment,
    BlockComment,
    Group,
    Case,
};

// Only Group and Case items have children. For keywords, text is already in its final case, so the
// Printer prints it unchanged.
struct Item {
    Role role;
    std::string text;
    std::vector<Item> children; // Group: between the parentheses; Case: between CASE and END
    std::string close;          // Case: the END keyword as printed
};

// semicolon is set only when a ";" token ended the statement. A trailing statement without one is
// kept with semicolon false.
struct Statement {
    std::vector<Item> items;
    bool semicolon = false;
};

// words holds upper-case words separated by single spaces. Each word is compared with one Word
// token, so any whitespace between the source words still matches, but a comment token between
// them breaks the match.
struct Phrase {
    std::string_view words;
    Role role;
};

// Multi-word phrases first where they share a first word, so the longest one wins.
constexpr std::array phrases = {
    Phrase {"SELECT DISTINCT", Role::Clause}, Phrase {"SELECT ALL", Role::Clause},
    Phrase {"SELECT AS STRUCT", Role::Clause}, Phrase {"SELECT AS VALUE", Role::Clause}, Phrase {"SELECT", Role::Clause},
    Phrase {"FROM", Role::Clause}, Phrase {"WHERE", Role::Clause}, Phrase {"GROUP BY", Role::Clause},
    Phrase {"HAVING", Role::Clause}, Phrase {"ORDER BY", Role::Clause}, Phrase {"LIMIT", Role::Clause},
    Phrase {"OFFSET", Role::Clause}, Phrase {"FETCH FIRST", Role::Clause}, Phrase {"FETCH NEXT", Role::Clause},
    Phrase {"WITH RECURSIVE", Role::Clause}, Phrase {"WITH TIME ZONE", Role::Keyword},
    Phrase {"WITHOUT TIME ZONE", Role::Keyword}, Phrase {"WITH", Role::Clause},
    Phrase {"INSERT IGNORE INTO", Role::Clause}, Phrase {"INSERT INTO", Role::Clause}, Phrase {"INSERT", Role::Clause},
    Phrase {"REPLACE INTO", Role::Clause}, Phrase {"VALUES", Role::Clause}, Phrase {"SET", Role::Clause},
    Phrase {"RETURNING", Role::Clause}, Phrase {"WINDOW", Role::Clause}, Phrase {"PARTITION BY", Role::Clause},
    Phrase {"QUALIFY", Role::Clause}, Phrase {"ON CONFLICT", Role::Clause},
    Phrase {"ON DUPLICATE KEY UPDATE", Role::Clause},
    Phrase {"UPDATE", Role::Oneline}, Phrase {"DELETE FROM", Role::Oneline}, Phrase {"DELETE", Role::Oneline},
    Phrase {"CREATE OR REPLACE TABLE", Role::Oneline}, Phrase {"CREATE TEMPORARY TABLE", Role::Oneline},
    Phrase {"CREATE TEMP TABLE", Role::Oneline}, Phrase {"CREATE TABLE", Role::Oneline},
    Phrase {"CREATE OR REPLACE VIEW", Role::Oneline}, Phrase {"CREATE MATERIALIZED VIEW", Role::Oneline},
    Phrase {"CREATE VIEW", Role::Oneline}, Phrase {"ALTER TABLE", Role::Oneline}, Phrase {"DROP TABLE", Role::Oneline},
    Phrase {"TRUNCATE TABLE", Role::Oneline}, Phrase {"ADD COLUMN", Role::Oneline},
    Phrase {"DROP COLUMN", Role::Oneline}, Phrase {"ALTER COLUMN", Role::Oneline},
    Phrase {"RENAME COLUMN", Role::Oneline}, Phrase {"RENAME TO", Role::Oneline},
    Phrase {"UNION ALL", Role::SetOp}, Phrase {"UNION DISTINCT", Role::SetOp}, Phrase {"UNION", Role::SetOp},
    Phrase {"INTERSECT ALL", Role::SetOp}, Phrase {"INTERSECT DISTINCT", Role::SetOp}, Phrase {"INTERSECT", Role::SetOp},
    Phrase {"EXCEPT ALL", Role::SetOp}, Phrase {"EXCEPT DISTINCT", Role::SetOp}, Phrase {"EXCEPT", Role::SetOp},
    Phrase {"MINUS", Role::SetOp},
    Phrase {"LEFT OUTER JOIN", Role::Join}, Phrase {"RIGHT OUTER JOIN", Role::Join},
    Phrase {"FULL OUTER JOIN", Role::Join}, Phrase {"NATURAL LEFT OUTER JOIN", Role::Join},
    Phrase {"NATURAL RIGHT OUTER JOIN", Role::Join}, Phrase {"NATURAL FULL OUTER JOIN", Role::Join},
    Phrase {"NATURAL LEFT JOIN", Role::Join}, Phrase {"NATURAL RIGHT JOIN", Role::Join},
    Phrase {"NATURAL FULL JOIN", Role::Join}, Phrase {"NATURAL INNER JOIN", Role::Join},
    Phrase {"NATURAL JOIN", Role::Join}, Phrase {"LEFT JOIN", Role::Join}, Phrase {"RIGHT JOIN", Role::Join},
    Phrase {"FULL JOIN", Role::Join}, Phrase {"INNER JOIN", Role::Join}, Phrase {"CROSS JOIN", Role::Join},
    Phrase {"CROSS APPLY", Role::Join}, Phrase {"OUTER APPLY", Role::Join}, Phrase {"LEFT SEMI JOIN", Role::Join},
    Phrase {"LEFT ANTI JOIN", Role::Join}, Phrase {"STRAIGHT_JOIN", Role::Join}, Phrase {"JOIN", Role::Join},
    Phrase {"AND", Role::Logical}, Phrase {"OR", Role::Logical}, Phrase {"XOR", Role::Logical},
    Phrase {"BETWEEN", Role::Between}, Phrase {"WHEN", Role::When}, Phrase {"ELSE", Role::Else},
};

// Deep enough for any real query; keeps the printer's recursion bounded on adversarial input.
constexpr size_t max_depth = 400;

// Each byte is cast to unsigned char before std::toupper, because passing a negative char value is
// undefined behavior.
std::string upper(std::string_view s)
{
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string lower(std::string_view s)
{
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Turns the flat token list into statements whose parentheses and CASE…END blocks become nested
// items. The source is kept only to compute positions for error messages.
class Parser {
public:
    Parser(std::string_view source, std::vector<Token> tokens, Dialect dialect, KeywordCase kc)
        : source_(source), tokens_(std::move(tokens)), dialect_(dialect), case_(kc)
    {
    }

    // Tokens are read in a single pass. Example: "SELECT (a, CASE WHEN b THEN 1 END)" pushes a
    // Group, then a Case on top of it. END pops the Case into the Group's children, and ")" pops
    // the Group into the statement.
    Result<std::vector<Statement>> run()
    {
        std::vector<Statement> statements;
        // Open containers: the statement's items at the bottom, then one per "(" or CASE.
        struct Open {
            Item item;
            size_t offset;
        };
        std::vector<Open> stack;
        Statement current;
        // Must be called again after every push or pop, because the innermost container changes
        // and a pushed vector may reallocate. A reference held across a push would dangle.
        auto items = [&]() -> std::vector<Item>& { return stack.empty() ? current.items : stack.back().item.children; };

        for (size_t i = 0; i < tokens_.size(); ++i) {
            auto const& t = tokens_[i];
            switch (t.kind) {
            case TokenKind::Semicolon:
                // A ";" inside an open parenthesis or CASE is an error instead of a statement
                // split. For example, "SELECT (1;" fails at the ";".
                if (!stack.empty()) return unexpected(t);
                current.semicolon = true;
                statements.push_back(std::move(current));
                current = {};
                continue;
            case TokenKind::Open:
                // Groups and CASE blocks share one stack, so together they count toward max_depth.
                // The Printer recurses once per level, through group or case_block into sequence.
                if (stack.size() >= max_depth) return fail("Parse error: Expressions are nested too deeply at " + sql::position_of(source_, t.offset) + ".");
                stack.push_back({Item {Role::Group, "(", {}, {}}, t.offset});
                continue;
            case TokenKind::Close: {
                // A ")" while a CASE is innermost is an error. For example, "(CASE WHEN a THEN b)"
                // fails at ")".
                if (stack.empty() || stack.back().item.role != Role::Group) return unexpected(t);
                auto group = std::move(stack.back().item);
                // The pop has to happen before items() is called, so that the finished group is
                // appended to its parent container rather than to itself.
                stack.pop_back();
                items().push_back(std::move(group));
                continue;
            }
            case TokenKind::Comma: items().push_back({Role::Comma, ",", {}, {}}); continue;
            case TokenKind::Dot: items().push_back({Role::Dot, ".", {}, {}}); continue;
            case TokenKind::LineComment: items().push_back({Role::LineComment, std::string(t.text), {}, {}}); continue;
            case TokenKind::BlockComment: items().push_back({Role::BlockComment, std::string(t.text), {}, {}}); continue;
            case TokenKind::Operator: items().push_back({Role::Operator, std::string(t.text), {}, {}}); continue;
            // Only Word tokens go on to the word handling below. String, Number, Parameter and
            // QuotedName tokens become Plain items through the default branch.
            case TokenKind::Word: break;
            default: items().push_back({Role::Plain, std::string(t.text), {}, {}}); continue;
            }

            auto word = upper(t.text);
            // A word after "." is part of a qualified name such as t.order. It keeps its spelling
            // and is never matched against phrases or keywords.
            bool after_dot = !items().empty() && items().back().role == Role::Dot;
            if (after_dot) {
                items().push_back({Role::Plain, std::string(t.text), {}, {}});
                continue;
            }
            if (word == "CASE") {
                if (stack.size() >= max_depth) return fail("Parse error: Expressions are nested too deeply at " + sql::position_of(source_, t.offset) + ".");
                stack.push_back({Item {Role::Case, cased(t.text), {}, {}}, t.offset});
                continue;
            }
            // END closes a CASE only when the CASE is the innermost container. With a "(" still
            // open inside the CASE, END falls through and is treated as an ordinary word.
            if (word == "END" && !stack.empty() && stack.back().item.role == Role::Case) {
                auto block = std::move(stack.back().item);
                block.close = cased(t.text);
                stack.pop_back();
                items().push_back(std::move(block));
                continue;
            }
            size_t used = 0;
            auto role = match_phrase(i, used);
            if (role) {
                std::string text;
                // Joins the source spellings with single spaces, so "group\n   by" becomes "GROUP
                // BY" in upper mode and "group by" in preserve mode.
                for (size_t k = 0; k < used; ++k) {
                    if (k) text += ' ';
                    text += tokens_[i + k].text;
                }
                items().push_back({*role, cased(text), {}, {}});
                // Every phrase has at least one word, so used is at least 1. For "ORDER BY", used
                // is 2: this line adds 1 and the loop's ++i adds the other.
                i += used - 1;
                continue;
            }
            // Only a word directly followed by a "(" token can be a Function. The function check
            // runs before the keyword check, so a word in both lists becomes a Function when it is
            // called.
            bool call = i + 1 < tokens_.size() && tokens_[i + 1].kind == TokenKind::Open;
            auto low = lower(t.text);
            if (call && sql::is_function(dialect_, low))
                items().push_back({Role::Function, std::string(t.text), {}, {}});
            else if (sql::is_keyword(dialect_, low))
                items().push_back({Role::Keyword, cased(t.text), {}, {}});
            else
                items().push_back({Role::Plain, std::string(t.text), {}, {}});
        }
        // Only the innermost unclosed container is reported, at the offset of its "(" or CASE.
        if (!stack.empty()) {
            auto what = stack.back().item.role == Role::Group ? std::string("\"(\"") : std::string("CASE");
            return fail("Parse error: Unclosed " + what + " at " + sql::position_of(source_, stack.back().offset) + ".");
        }
        // A statement left over without ";" is kept. After a final ";", the fresh empty statement
        // is dropped.
        if (!current.items.empty()) statements.push_back(std::move(current));
        return statements;
    }

private:
    std::unexpected<Error> unexpected(const Token& t) const
    {
        return fail("Parse error: Unexpected \"" + std::string(t.text) + "\" at " + sql::position_of(source_, t.offset) + ".");
    }

    // The return after the switch is reached only for a value outside the three enumerators.
    std::string cased(std::string_view text) const
    {
        switch (case_) {
        case KeywordCase::Upper: return upper(text);
        case KeywordCase::Lower: return lower(text);
        case KeywordCase::Preserve: return std::string(text);
        }
        return std::string(text);
    }

    // Tries the table in order and takes the first full match, which is why longer phrases come
    // before shorter ones with the same first words. If "UNION" came before "UNION ALL", the input
    // "UNION ALL" would match with used 1 and leave ALL as a separate word. "WITH TIME ZONE" is
    // listed before "WITH", so "TIMESTAMP WITH TIME ZONE" becomes a Keyword instead of opening a
    // clause.
    std::optional<Role> match_phrase(size_t i, size_t& used) const
    {
        for (auto const& phrase : phrases) {
            size_t k = 0, pos = 0;
            bool ok = true;
            while (pos < phrase.words.size()) {
                auto end = phrase.words.find(' ', pos);
                if (end == std::string_view::npos) end = phrase.words.size();
                auto want = phrase.words.substr(pos, end - pos);
                if (i + k >= tokens_.size() || tokens_[i + k].kind != TokenKind::Word || upper(tokens_[i + k].text) != want) {
                    ok = false;
                    break;
                }
                ++k;
                // Skips the separating space. After the last word, end equals the phrase size, so
                // pos goes past the size and the loop ends.
                pos = end + 1;
            }
            // T-SQL has TOP and OFFSET … FETCH instead of LIMIT.
            if (ok && dialect_ == Dialect::TransactSql && phrase.words == "LIMIT") ok = false;
            if (ok) {
                used = k;
                return phrase.role;
            }
        }
        return std::nullopt;
    }

    std::string_view source_;
    std::vector<Token> tokens_;
    Dialect dialect_;
    KeywordCase case_;
};

// Parentheses whose content fits in this many characters stay on one line.
constexpr size_t inline_width = 50;

// Writes one statement into out_. In inline mode it serves as a trial: any request for a line
// break sets failed_, so a successful trial shows the content fits on one line.
class Printer {
public:
    explicit Printer(bool inline_mode = false) : inline_(inline_mode) { }

    std::string& out() { return out_; }
    bool failed() const { return failed_; }

    void statement(const Statement& s)
    {
        sequence(s.items, 0, false);
        if (s.semicolon) out_ += ';';
    }

    // Lays out a run of items whose clause keywords start at `base`.
    void sequence(const std::vector<Item>& items, int base, bool in_case)
    {
        // level is the indentation for continuation lines, such as after commas, AND/OR and joins.
        // Inside a CASE it starts one level below the CASE keyword.
        int level = in_case ? base + 1 : base;
        bool between = false;
        const Item* prev = nullptr;
        for (auto const& item : items) {
            if (failed_) return;
            switch (item.role) {
            // Example: "SELECT a, b FROM t" prints as SELECT, then "  a,", then "  b", then FROM,
            // then "  t", each on its own line.
            case Role::Clause:
                newline(base);
                put(item.text, false);
                newline(base + 1);
                level = base + 1;
                break;
            case Role::Oneline:
                newline(base);
                put(item.text, false);
                level = base;
                break;
            case Role::SetOp:
                newline(base);
                put(item.text, false);
                newline(base);
                level = base;
                break;
            // A join breaks at the current item level. After FROM that level is one deeper than
            // the clause, so JOIN lines up with the table names.
            case Role::Join:
                newline(level);
                put(item.text, false);
                break;
            case Role::Logical:
                // The flag lets the AND of "x BETWEEN 1 AND 2" stay on the same line. It resets
                // after one AND/OR, so the next AND starts a new line again.
                if (between) {
                    put(item.text, true);
                    between = false;
                } else {
                    newline(level);
                    put(item.text, false);
                }
                break;
            case Role::Between:
                put(item.text, true);
                between = true;
                break;
            case Role::When:
            case Role::Else:
                // A WHEN or ELSE outside a CASE block stays on the current line.
                if (in_case) newline(base + 1);
                put(item.text, true);
                break;
            case Role::Comma:
                put(",", false);
                // In inline mode a comma is followed by the next item's normal space, which gives
                // "a, b".
                if (!inline_) newline(level);
                break;
            case Role::LineComment:
                put(item.text, true);
                // The line break after a line comment keeps the next code out of the comment. In a
                // trial it sets failed_, so a parenthesis containing a line comment is never put
                // on one line.
                newline(level);
                break;
            case Role::Group:
                // A parenthesis directly after a known function name or a dot is printed without a
                // space, as in "count(x)". A name the dialect does not list as a function is
                // Plain, so it prints "myfn (x)".
                group(item, level, prev && (prev->role == Role::Function || prev->role == Role::Dot));
                break;
            case Role::Case:
                case_block(item, level);
                break;
            case Role::Dot:
                put(".", false);
                break;
            case Role::Operator:
                // "::" gets no space before it, and the default branch gives the following item no
                // space after it, which yields "x::int". An operator after a dot is also glued, as
                // in "t.*".
                put(item.text, !(item.text == "::" || (prev && prev->role == Role::Dot)));
                break;
            default: {
                bool space = !(prev && (prev->role == Role::Dot || (prev->role == Role::Operator && prev->text == "::")));
                put(item.text, space);
                break;
            }
            }
            // Points into the const items vector, which does not change during the loop, so the
            // pointer stays valid.
            prev = &item;
        }
    }

private:
    // First tries the children in a one-line trial printer. They stay inline if the trial avoided
    // line breaks and is under inline_width UTF-16 units: "(1, 2, 3)" stays, while "(SELECT a FROM
    // t)" fails at the clause break. Failed content goes on its own lines one level deeper, with
    // ")" at the group's level. Inside a trial, nested groups print inline directly.
    void group(const Item& g, int level, bool glued)
    {
        if (!inline_ && !g.children.empty()) {
            Printer trial(true);
            trial.sequence(g.children, 0, false);
            if (!trial.failed() && text::utf16_length(trial.out()) < inline_width) {
                put("(" + trial.out() + ")", !glued);
                return;
            }
            put("(", !glued);
            newline(level + 1);
            sequence(g.children, level + 1, false);
            newline(level);
            put(")", false);
            return;
        }
        put("(", !glued);
        no_space_ = true;
        sequence(g.children, level + 1, false);
        put(")", false);
    }

    // The CASE keyword continues the current line, its WHEN/ELSE lines go one level deeper, and
    // END sits on its own line at the CASE's level. Inside a trial, a WHEN forces failure.
    void case_block(const Item& c, int level)
    {
        put(c.text, true);
        sequence(c.children, level, true);
        newline(level);
        put(c.close, true);
    }

    // Sets only the pending indentation; the spaces are written by the next put. Repeated calls
    // without output between them add no blank lines, and the last level requested wins. Trailing
    // spaces are stripped before the break.
    void newline(int level)
    {
        if (inline_) {
            failed_ = true;
            return;
        }
        if (!line_empty_) {
            while (!out_.empty() && out_.back() == ' ') out_.pop_back();
            out_ += '\n';
            line_empty_ = true;
        }
        pending_ = level;
    }

    void put(std::string_view text, bool space)
    {
        if (failed_) return;
        // At the start of a line, the pending level is written as two spaces per level. For
        // example, level 2 gives four spaces.
        if (line_empty_) {
            if (!out_.empty() && out_.back() != '\n') out_ += '\n';
            out_.append(static_cast<size_t>(pending_) * 2, ' ');
            line_empty_ = false;
            first_ = false;
        } else if (space && !no_space_ && !first_) {
            out_ += ' ';
        }
        first_ = false;
        no_space_ = text == "(";
        out_ += text;
        // Each UTF-16 unit takes at most three UTF-8 bytes, so more than 200 bytes means at least
        // 67 units, which can never fit under 50. Stopping here limits the work done by nested
        // trials.
        if (inline_ && out_.size() > inline_width * 4) failed_ = true;
    }

    std::string out_;
    bool inline_;
    bool failed_ = false;
    bool line_empty_ = true;
    bool first_ = true;
    bool no_space_ = false;
    int pending_ = 0;
};

}

Result<Json> sql_format(const Args& args)
{
    auto const& source = args.text();
    // The limit is measured in UTF-16 units, the same measure the group width check uses.
    if (text::utf16_length(source) > 100000) return fail("SQL formatting is limited to 100,000 characters");
    auto dialect = sql::dialect_named(args.string("dialect", "sql"));
    if (!dialect) return fail("Unsupported SQL dialect");
    auto case_name = args.string("keywordCase", "upper");
    KeywordCase kc;
    if (case_name == "upper") kc = KeywordCase::Upper;
    else if (case_name == "lower") kc = KeywordCase::Lower;
    else if (case_name == "preserve") kc = KeywordCase::Preserve;
    else return fail("Invalid keyword case");

    auto tokens = TRY(sql::tokenize(source, *dialect));
    // Parse errors and tokenizer errors are both returned to the caller without any output.
    auto statements = TRY(Parser(source, std::move(tokens), *dialect, kc).run());
    std::string out;
    for (auto const& s : statements) {
        // A fresh Printer for each statement keeps indentation and spacing state from carrying
        // over between statements.
        Printer printer;
        printer.statement(s);
        auto& text = printer.out();
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
        if (text.empty()) continue;
        // Statements are separated by one blank line. Statements that print nothing add no
        // separator.
        if (!out.empty()) out += "\n\n";
        out += text;
    }
    return Json(std::move(out));
}

}
