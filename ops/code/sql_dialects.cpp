/*
 * Tokenizes SQL text for seven dialects and holds each dialect's reserved-word and function-name
 * lists. A Dialect picks a Rules set of lexical switches. Reader walks the source once with a
 * position p_, and for each token next tries comments, prefixed and quoted strings, quoted names,
 * dollar quotes, parameters, numbers, words, punctuation and operators in that fixed order, so an
 * earlier branch wins over a later one. Tokens hold views into the source, their offset and
 * whether a newline preceded them. Word sets are built once from space-separated tables indexed by
 * the Dialect value, and errors carry a line and column from position_of.
 */
#include "ops/code/sql_dialects.h"

#include <array>
#include <unordered_set>
#include <vector>

#include "common/text.h"

namespace larkspan::ops::sql {

namespace {

// rules_of fills these fields by position, so adding or reordering a field means editing each row
// there.
struct Rules {
    bool backslash_escapes;     // '\'' inside strings
    bool double_quote_strings;  // "..." is a string, not a name
    bool backtick_names;
    bool bracket_names;
    bool hash_comments;
    bool dollar_quotes;         // $tag$ ... $tag$
    bool question_parameters;   // ?
    bool dollar_parameters;     // $1
    bool colon_parameters;      // :name
    bool at_names;              // @name, @@name
    bool raw_strings;           // r'..', b'..', '''..''', """.."""
    bool escape_strings;        // E'..'
};

// Example: the PostgreSql row turns on only dollar_quotes, dollar_parameters and escape_strings. A
// value outside the switch gets all switches off.
Rules rules_of(Dialect d)
{
    switch (d) {
    case Dialect::Sql: return {false, false, false, false, false, false, true, false, false, false, false, false};
    case Dialect::PostgreSql: return {false, false, false, false, false, true, false, true, false, false, false, true};
    case Dialect::MySql: return {true, true, true, false, true, false, true, false, false, true, false, false};
    case Dialect::Sqlite: return {false, false, true, true, false, false, true, true, true, true, false, false};
    case Dialect::TransactSql: return {false, false, false, true, false, false, false, false, false, true, false, false};
    case Dialect::BigQuery: return {true, true, true, false, true, false, true, false, false, true, true, false};
    case Dialect::Snowflake: return {true, false, false, false, false, true, true, false, true, false, false, false};
    }
    return {};
}

// Bytes from 0x80 up count as letters, so UTF-8 names stay one word. is_word_char also takes '$',
// so a$b is one word.
bool is_word_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// next takes the first entry that matches, so each longer operator sits before its own prefixes,
// e.g. "<=>" before "<=" and "->>" before "->".
constexpr std::array<std::string_view, 40> operators = {
    "<=>", "->>", "#>>", "!~*", "<<=", ">>=", "!==", "::", "||", "<=", ">=", "<>", "!=", "==", "->", "=>", "<<",
    ">>", "&&", "~~", "!~", "~*", "@>", "<@", "#>", "?|", "?&", ":=", "**", "+=", "-=", "*=", "/=", "%=", "&=",
    "|=", "^=", "#-", "@@", "!!"};
// Single-character fallback, tried only after none of the longer operators match.
constexpr std::string_view single_operators = "+-*/%=<>!~^&|@#?:";

// Reserved words (written in the chosen keyword case) and the function and type names that take their
// argument list without a space, per dialect in the order of `Dialect`.
struct WordTable {
    std::string_view keywords;
    std::string_view functions;
};

// Rows are picked by static_cast<size_t>(Dialect) in word_sets, so they must stay in the enum's
// order, one row per dialect.
constexpr WordTable word_tables[] = {
    // sql
    {"all alter and any as asc at authorization begin both by call check collate column commit constraint create cross cube current current_user cursor day declare default delete desc describe distinct drop each else end escape except exec execute exists false fetch filter for foreign from full function grant group having hour identity in inner inout insert intersect into is join language lateral leading left like limit local match minute month natural not null of offset on only open or order outer over overlaps partition precision primary procedure range real recursive references return returns revoke right rollback rollup row rows savepoint second select session_user set similar some start table tablesample then to trailing trigger true union unique unknown unnest update user using value values when where window with within without year",
     "abs array avg bigint binary blob boolean cast ceil ceiling char char_length character character_length coalesce convert corr count covar_pop cume_dist current_date current_time current_timestamp date dec decimal dense_rank double exp extract float floor grouping int integer interval ln localtime localtimestamp lower max min mod nchar nullif numeric octet_length percent_rank percentile_cont position power rank round row_number smallint sqrt substring sum time timestamp trim upper varbinary varchar"},
    // postgresql
    {"key add all alter analyze and any as asc authorization begin binary both call check collate collation column commit constraint create cross day declare default deferrable desc distinct do drop else end except execute exists explain false fetch filter for foreign from full grant group having hour ilike in inner inout intersect into is isnull join lateral leading like limit minute month natural not null offset on only or order outer over overlaps placing primary references rename returning revoke rollback row savepoint second select set show similar some table tablesample then to trailing true truncate union unique update using values when where window with within without year",
     "abs array array_agg ascii avg bigint bit bit_length bool boolean cast ceil ceiling char char_length character character_length coalesce concat concat_ws convert corr count covar_pop cume_dist current_date current_time current_timestamp current_user date_part date_trunc dec decimal dense_rank div double enum exp extract first_value float floor format greatest grouping int integer interval json json_object jsonb lag last_value lead least left length ln localtime localtimestamp log log10 lower lpad ltrim max md5 min mod nchar ntile now nth_value nullif numeric octet_length percent_rank percentile_cont position power precision rank real regexp_replace repeat replace right round row_number rpad rtrim session_user sign smallint split_part sqrt stddev string string_agg substr substring sum text time timestamp timestamptz to_char to_date to_number trim unnest upper user uuid varchar variance xml zone"},
    // mysql
    {"add all alter analyze and as asc both by call cascade check collate column commit constraint continue create cross cube cursor declare delete desc describe distinct drop each else elseif end except execute exists explain false fetch for foreign from function generated grant group having in index inner inout insert intersect into join key lateral leading limit natural not null of offset on or order outer over partition primary procedure range recursive references rename repeat replace restrict return revoke rollback row rows savepoint select set show table then to trailing trigger true truncate union unique update usage using values when where while window with",
     "abs ascii avg bigint binary bit bit_length blob bool boolean cast ceil ceiling char char_length character character_length coalesce collation concat concat_ws convert count cume_dist current_date current_time current_timestamp current_user database date date_add date_format date_sub datediff datetime day dayofweek dec decimal default dense_rank div double enum exp extract first_value float float4 float8 floor format greatest group_concat grouping hour if ifnull instr int int2 int4 int8 integer interval is isnull json_extract json_object lag last_value lead least left length like ln localtime localtimestamp log log10 lower lpad ltrim match max md5 mediumint min minute mod month ntile now nth_value nullif numeric octet_length percent_rank position power precision quarter rank real regexp regexp_replace regexp_substr right rlike round row_number rpad rtrim schema second session_user set sign smallint sqrt stddev substr substring sum sysdate text time timestamp tinyint trim upper uuid varbinary varchar variance year"},
    // sqlite
    {"action add after all alter always analyze and as asc autoincrement begin by cascade check collate column commit constraint create cross current current_date current_time current_timestamp database default deferrable deferred delete desc distinct do drop each else end escape except exclude exists explain filter first following for foreign from full generated group having if immediate in index inner insert intersect into is isnull join key last left limit match materialized natural not null nulls of offset on only open or order outer over partition preceding primary range recursive references regexp rename restrict returning right rollback row rows savepoint select set table temp temporary then to transaction trigger unbounded union unique update using values view when where window with without",
     "abs any array avg blob cast ceil ceiling char character coalesce count cume_dist date datetime decimal dense_rank exp first_value floor format glob group_concat ifnull iif instr int integer json json_extract json_object lag last_value lead length like ln log log10 lower ltrim max min mod nchar ntile nth_value nullif numeric nvarchar percent_rank power rank real replace round row_number rtrim sign sqrt substr substring sum text time trim typeof upper varchar"},
    // transactsql
    {"add aggregate all alter and any as asc authorization begin break by cascade check collate column commit constraint contains continue create cross current current_date current_time cursor database declare default delete desc distinct drop else end escape except exec execute exists fetch for foreign from full function grant group having if in index inner insert intersect into is join key language like not null of offset on open or order outer over percent primary procedure references restrict return revoke role rollback schema select sequence set some table tablesample then to top transaction trigger truncate union unique update user values view when where while window with",
     "abs ascii avg binary bit cast ceiling char character coalesce concat concat_ws convert count count_big cume_dist current_timestamp current_user datalength date dateadd datediff datename datepart datetime2 day dec decimal dense_rank double exp first_value float floor format getdate greatest grouping identity iif int integer isnull isnumeric json lag last_value lead least left len log log10 lower ltrim max min month nchar ntile nullif numeric nvarchar percent_rank percentile_cont power precision rank real replace right round row_number rtrim session_user sign smallint sqrt string_agg substring sum time timestamp trim try_cast upper varbinary varchar year"},
    // bigquery
    {"all and any as asc assert at begin break by call cascade collate contains continue create cross cube current declare default delete desc distinct drop else end enum escape except exclude exists false fetch following for from full grant group grouping having in inner inout insert intersect into is join language lateral like limit natural not null nulls of offset on or order outer over partition preceding qualify range recursive repeat restrict return returns revoke rollup rows select set table tablesample then to true unbounded union unnest update using values when where while window with within",
     "abs array array_agg ascii avg bigint bool boolean bytes cast ceil ceiling char_length character_length coalesce concat corr count covar_pop cume_dist current_date current_time current_timestamp current_user date date_add date_diff date_sub date_trunc datediff datetime day dayofweek decimal dense_rank div exp extract first first_value float floor format geography greatest group_concat hour if ifnull instr int int64 integer interval json_extract lag last last_value lead least left length ln log log10 lower lpad ltrim max md5 min minute mod month ntile now nth_value nullif numeric nvl octet_length percent_rank percentile_cont position power quarter rank regexp_replace regexp_substr replace right round row_number rpad rtrim second session_user sign smallint some sqrt stddev string string_agg struct substr substring sum time timestamp tinyint top trim unique upper variance year"},
    // snowflake
    {"add all alter and any as begin by call check column commit constraint create cross current database delete distinct drop else end except exists explain false fetch following for from full grant group having in inner insert intersect into is join lateral limit natural not null of offset on or order qualify revoke rollback row rows schema select set some start table tablesample then to trigger true truncate union unique update using values view when where with",
     "abs array array_agg ascii avg bigint binary bit_length boolean cast ceil char character coalesce collate collation concat concat_ws contains corr count covar_pop cume_dist current_date current_time current_timestamp current_user date date_part date_trunc dateadd datediff datetime day dayofweek decimal dense_rank double exp extract filter first_value float float4 float8 floor geography greatest grouping hour ifnull ilike int integer lag last_value lead least left len length like listagg ln localtime localtimestamp log lower lpad ltrim max md5 median min minute mod month ntile nth_value nullif numeric nvl object octet_length percent_rank percentile_cont position power quarter rank real regexp regexp_replace regexp_substr repeat replace right rlike round row_number rpad rtrim second sign smallint split_part sqrt stddev string substr substring sum sysdate text time timestamp tinyint to_char to_date to_number trim try_cast typeof upper varbinary varchar variant variance year"},
};

// Cuts at single spaces, so "as asc" gives {"as", "asc"}. The views point into the static literals
// above, which outlive the sets.
std::unordered_set<std::string_view> split_words(std::string_view list)
{
    std::unordered_set<std::string_view> words;
    size_t start = 0;
    while (start < list.size()) {
        auto end = list.find(' ', start);
        if (end == std::string_view::npos) end = list.size();
        words.insert(list.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

struct WordSets {
    std::unordered_set<std::string_view> keywords, functions;
};

// The static vector is built on the first call only. C++ makes that initialisation happen once
// even with concurrent callers. d must be one of the seven Dialect values.
const WordSets& word_sets(Dialect d)
{
    static const auto sets = [] {
        std::vector<WordSets> all;
        for (auto const& table : word_tables)
            all.push_back({split_words(table.keywords), split_words(table.functions)});
        return all;
    }();
    return sets[static_cast<size_t>(d)];
}

}

// Lookups are exact, so callers must lowercase first: "SELECT" is not found, "select" is.
bool is_keyword(Dialect d, std::string_view lower_word) { return word_sets(d).keywords.contains(lower_word); }
bool is_function(Dialect d, std::string_view lower_word) { return word_sets(d).functions.contains(lower_word); }

namespace {

}

// Matching is exact and case-sensitive, so "MySQL" gives nullopt.
std::optional<Dialect> dialect_named(std::string_view name)
{
    if (name == "sql") return Dialect::Sql;
    if (name == "postgresql") return Dialect::PostgreSql;
    if (name == "mysql") return Dialect::MySql;
    if (name == "sqlite") return Dialect::Sqlite;
    if (name == "transactsql") return Dialect::TransactSql;
    if (name == "bigquery") return Dialect::BigQuery;
    if (name == "snowflake") return Dialect::Snowflake;
    return std::nullopt;
}

std::string position_of(std::string_view source, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < source.size(); ++i) {
        if (source[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Single-use: p_ starts at 0 and only moves forward, so run is meant to be called once per Reader.
class Reader {
public:
    Reader(std::string_view s, Dialect d) : s_(s), r_(rules_of(d)) { }

    Result<std::vector<Token>> run()
    {
        std::vector<Token> out;
        bool newline = false;
        while (true) {
            // newline records any \n in the gap before a token, including the gap before the first
            // one.
            while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\f' || s_[p_] == '\v')) {
                if (s_[p_] == '\n') newline = true;
                ++p_;
            }
            if (p_ >= s_.size()) break;
            size_t start = p_;
            // next sees the tokens so far, because whether + or - starts a number depends on the
            // token before it.
            auto kind = TRY(next(out));
            out.push_back({kind, s_.substr(start, p_ - start), start, newline});
            newline = false;
        }
        return out;
    }

private:
    Error unexpected(size_t at) const
    {
        std::string shown;
        size_t end = at;
        for (int n = 0; n < 10 && end < s_.size() && s_[end] != '\n' && s_[end] != '\r'; ++n)
            text::next_code_point(s_, end);
        shown = s_.substr(at, end - at);
        return Error {"Parse error: Unexpected \"" + shown + "\" at " + position_of(s_, at) + "."};
    }

    bool starts(std::string_view what) const { return s_.substr(p_, what.size()) == what; }
    char at(size_t k) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }

    // A quoted run closed by `close`, where a doubled `close` stands for itself.
    bool quoted(char close, bool backslash)
    {
        // p_ is on the opening quote here. On failure p_ is left unchanged, and callers report the
        // error at the token start.
        size_t q = p_ + 1;
        while (q < s_.size()) {
            char c = s_[q];
            // A backslash skips the next character, so \' does not close the string. Stepping past
            // the end just ends the loop with a failure.
            if (backslash && c == '\\') {
                q += 2;
                continue;
            }
            if (c == close) {
                // Example: 'it''s' is one string, and only a single closer ends the run.
                if (q + 1 < s_.size() && s_[q + 1] == close) {
                    q += 2;
                    continue;
                }
                p_ = q + 1;
                return true;
            }
            ++q;
        }
        return false;
    }

    // A sign right after a value is a binary operator. "a -1" gives Word, Operator, Number, but "=
    // -1" gives Operator, then Number "-1".
    bool value_before(const std::vector<Token>& out) const
    {
        if (out.empty()) return false;
        auto const& t = out.back();
        switch (t.kind) {
        case TokenKind::Word: case TokenKind::QuotedName: case TokenKind::String: case TokenKind::Number:
        case TokenKind::Parameter: case TokenKind::Close:
            return true;
        default:
            return false;
        }
    }

    // Returns false without moving p_ when the text is not a number, so the caller can fall
    // through to the word branch. A sign was already vetted by next.
    bool number()
    {
        size_t q = p_;
        if (s_[q] == '-' || s_[q] == '+') ++q;
        if (s_.substr(q, 2) == "0x" || s_.substr(q, 2) == "0X") {
            size_t h = q + 2;
            while (h < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[h]))) ++h;
            // Hex needs at least one digit and no word character after it. "0x1F" is a Number,
            // while "0xZ" falls through to the decimal scan, fails on the x and becomes a Word.
            if (h > q + 2 && (h >= s_.size() || !is_word_char(static_cast<unsigned char>(s_[h])))) {
                p_ = h;
                return true;
            }
        }
        size_t digits = q;
        while (q < s_.size() && is_digit(s_[q])) ++q;
        bool any = q > digits;
        if (q < s_.size() && s_[q] == '.') {
            size_t f = q + 1;
            while (f < s_.size() && is_digit(s_[f])) ++f;
            // "1." and ".5" are numbers, but a lone "." leaves any false.
            if (f > q + 1 || any) {
                any = any || f > q + 1;
                q = f;
            }
        }
        if (!any) return false;
        if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
            size_t e = q + 1;
            if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
            // An exponent is taken only when digits follow. In "1e", q stays after the 1, and the
            // check below turns the whole run into a Word.
            if (e < s_.size() && is_digit(s_[e])) {
                while (e < s_.size() && is_digit(s_[e])) ++e;
                q = e;
            }
        }
        // 1abc is a name in several dialects, not a number followed by a name.
        if (q < s_.size() && is_word_char(static_cast<unsigned char>(s_[q])) && s_[q] != '$') return false;
        p_ = q;
        return true;
    }

    Result<TokenKind> next(const std::vector<Token>& out)
    {
        size_t start = p_;
        char c = s_[p_];
        // The comment stops before the newline, and before the \r of a CRLF, so the whitespace
        // loop in run still sees the line break and sets newline on the next token.
        if (starts("--") || (r_.hash_comments && c == '#')) {
            while (p_ < s_.size() && s_[p_] != '\n') ++p_;
            if (p_ > start && s_[p_ - 1] == '\r') --p_;
            return TokenKind::LineComment;
        }
        if (starts("/*")) {
            auto end = s_.find("*/", p_ + 2);
            if (end == std::string_view::npos) return std::unexpected(unexpected(start));
            p_ = end + 2;
            return TokenKind::BlockComment;
        }
        if (r_.raw_strings) {
            // Optional r/b prefixes, then a triple-quoted or a plain quoted string.
            size_t q = p_;
            bool raw = false;
            // Takes up to two prefix letters in any mix (r, b, rb, br, even bb). Any r makes the
            // string raw, so backslashes are not escapes.
            while (q < s_.size() && q - p_ < 2 && (s_[q] == 'r' || s_[q] == 'R' || s_[q] == 'b' || s_[q] == 'B')) {
                if (s_[q] == 'r' || s_[q] == 'R') raw = true;
                ++q;
            }
            if (q < s_.size() && (s_[q] == '\'' || s_[q] == '"')) {
                char quote = s_[q];
                std::string triple(3, quote);
                // Triple-quoted strings are handled here even without a prefix, and a doubled
                // quote inside does not end them.
                if (s_.substr(q, 3) == triple) {
                    size_t r = q + 3;
                    while (r < s_.size()) {
                        if (!raw && s_[r] == '\\') {
                            r += 2;
                            continue;
                        }
                        if (s_.substr(r, 3) == triple) break;
                        ++r;
                    }
                    if (r >= s_.size()) return std::unexpected(unexpected(start));
                    p_ = r + 3;
                    return TokenKind::String;
                }
                // Only a prefixed single-quoted string is taken here. An unprefixed one falls
                // through to the plain quote branches below.
                if (q > p_) {
                    p_ = q;
                    if (!quoted(quote, !raw)) return std::unexpected(unexpected(start));
                    return TokenKind::String;
                }
            }
        }
        // Prefixed strings: N'', X'', B'', E'', U&''.
        if ((c == 'N' || c == 'n' || c == 'X' || c == 'x' || c == 'B' || c == 'b') && at(1) == '\'') {
            ++p_;
            if (!quoted('\'', r_.backslash_escapes)) return std::unexpected(unexpected(start));
            return TokenKind::String;
        }
        // E'' strings take backslash escapes even where the dialect's plain strings do not.
        if (r_.escape_strings && (c == 'E' || c == 'e') && at(1) == '\'') {
            ++p_;
            if (!quoted('\'', true)) return std::unexpected(unexpected(start));
            return TokenKind::String;
        }
        // U& followed by a single quote gives a String, and followed by a double quote gives a
        // QuotedName. Neither takes backslash escapes.
        if ((c == 'U' || c == 'u') && at(1) == '&' && (at(2) == '\'' || at(2) == '"')) {
            p_ += 2;
            if (!quoted(s_[p_], false)) return std::unexpected(unexpected(start));
            return s_[start + 2] == '\'' ? TokenKind::String : TokenKind::QuotedName;
        }
        if (c == '\'') {
            if (!quoted('\'', r_.backslash_escapes)) return std::unexpected(unexpected(start));
            return TokenKind::String;
        }
        if (c == '"') {
            // Backslash escapes apply in double quotes only when they are strings and the dialect
            // takes backslashes.
            if (!quoted('"', r_.double_quote_strings && r_.backslash_escapes)) return std::unexpected(unexpected(start));
            return r_.double_quote_strings ? TokenKind::String : TokenKind::QuotedName;
        }
        if (c == '`' && r_.backtick_names) {
            if (!quoted('`', false)) return std::unexpected(unexpected(start));
            return TokenKind::QuotedName;
        }
        if (c == '[' && r_.bracket_names) {
            // Bracket names have no escape or doubling: the first ] ends them.
            auto end = s_.find(']', p_);
            if (end == std::string_view::npos) return std::unexpected(unexpected(start));
            p_ = end + 1;
            return TokenKind::QuotedName;
        }
        if (c == '$' && r_.dollar_quotes) {
            size_t q = p_ + 1;
            while (q < s_.size() && is_word_char(static_cast<unsigned char>(s_[q])) && s_[q] != '$') ++q;
            // The tag may be empty ($$) but must not start with a digit, so $1 stays a parameter.
            // Example: $fn$ body $fn$ is one String.
            if (q < s_.size() && s_[q] == '$' && (q == p_ + 1 || !is_digit(s_[p_ + 1]))) {
                auto tag = s_.substr(p_, q - p_ + 1);
                auto end = s_.find(tag, q + 1);
                if (end == std::string_view::npos) return std::unexpected(unexpected(start));
                p_ = end + tag.size();
                return TokenKind::String;
            }
        }
        if (c == '$' && r_.dollar_parameters && is_digit(at(1))) {
            ++p_;
            while (p_ < s_.size() && is_digit(s_[p_])) ++p_;
            return TokenKind::Parameter;
        }
        // ?| and ?& are left to the operator table. ?2 takes its digits as a numbered parameter.
        if (c == '?' && r_.question_parameters && !(at(1) == '|' || at(1) == '&')) {
            ++p_;
            while (p_ < s_.size() && is_digit(s_[p_])) ++p_;
            return TokenKind::Parameter;
        }
        // Covers :name (but not the :: cast), and @name, @@name or @"name" where at_names is set.
        // $name counts only where both colon_parameters and at_names are on, which of these rows
        // means Sqlite alone.
        if ((c == ':' && r_.colon_parameters && at(1) != ':' && is_word_start(static_cast<unsigned char>(at(1))))
            || ((c == '@' || (c == '$' && r_.colon_parameters)) && r_.at_names
                && (is_word_start(static_cast<unsigned char>(at(1))) || at(1) == '@' || at(1) == '"' || at(1) == '`'))) {
            ++p_;
            // The guard above needed a character after the first, so this read is in range. A
            // second @ is taken for @@name.
            if (s_[p_] == '@') ++p_;
            if (p_ < s_.size() && (s_[p_] == '"' || s_[p_] == '`')) {
                if (!quoted(s_[p_], false)) return std::unexpected(unexpected(start));
                return TokenKind::Parameter;
            }
            while (p_ < s_.size() && is_word_char(static_cast<unsigned char>(s_[p_]))) ++p_;
            return TokenKind::Parameter;
        }
        // A leading sign counts only when no value precedes it. If number() refuses, a digit start
        // falls to the word branch, so 1abc becomes a Word.
        if (is_digit(c) || (c == '.' && is_digit(at(1)))
            || ((c == '-' || c == '+') && (is_digit(at(1)) || (at(1) == '.' && is_digit(at(2)))) && !value_before(out))) {
            if (number()) return TokenKind::Number;
        }
        // # starts a word only in dialects where it does not begin a comment.
        if (is_word_start(static_cast<unsigned char>(c)) || is_digit(c) || (c == '#' && !r_.hash_comments && is_word_start(static_cast<unsigned char>(at(1))))) {
            ++p_;
            while (p_ < s_.size() && is_word_char(static_cast<unsigned char>(s_[p_]))) ++p_;
            return TokenKind::Word;
        }
        switch (c) {
        case ',': ++p_; return TokenKind::Comma;
        case '(': ++p_; return TokenKind::Open;
        case ')': ++p_; return TokenKind::Close;
        case ';': ++p_; return TokenKind::Semicolon;
        case '.': ++p_; return TokenKind::Dot;
        default: break;
        }
        // Operators are tried in list order, and the first prefix match wins.
        for (auto op : operators) {
            if (starts(op)) {
                p_ += op.size();
                return TokenKind::Operator;
            }
        }
        if (single_operators.find(c) != std::string_view::npos) {
            ++p_;
            return TokenKind::Operator;
        }
        // Brackets and braces become operators in dialects without bracket names.
        if (c == '[' || c == ']' || c == '{' || c == '}') {
            ++p_;
            return TokenKind::Operator;
        }
        // Any other character, such as a lone backslash, fails here.
        return std::unexpected(unexpected(start));
    }

    // Token texts are views into s_, so the source must outlive the returned tokens.
    std::string_view s_;
    Rules r_;
    size_t p_ = 0;
};

}

// Returns either every token of the source or the first error, and never a partial list.
Result<std::vector<Token>> tokenize(std::string_view source, Dialect dialect)
{
    return Reader(source, dialect).run();
}

}
