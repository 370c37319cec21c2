/*
 * Splits a command line into words in one left-to-right pass with index i, building the current
 * word until an unquoted blank or the end of input. Each branch handles one leading character: a
 * backslash escape, a single-quoted run, a double-quoted run, a refused character, a blank or
 * plain text. Adjacent pieces join into one word, so a'b'"c" gives abc. Any refusal returns an
 * error, and the words gathered so far are discarded.
 */
#include "ops/code/shell.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

constexpr char trailing_escape[] = "Trailing shell escape";
constexpr char expansion[] = "Shell expansion is not supported; use literal values";
constexpr char operators[] = "Shell operators are not supported; quote the URL";
constexpr char unclosed[] = "Unclosed shell quote";

constexpr auto is_blank = ascii::is_c_space;
bool is_operator(char c) { return c == ';' || c == '|' || c == '&' || c == '<' || c == '>'; }

}

Result<std::vector<std::string>> split_shell_words(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    // An empty quoted string is still a word, so "started" is tracked apart from the text.
    bool started = false;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == '\\') {
            // A backslash as the final character has nothing to escape.
            if (i + 1 == n) return fail(trailing_escape);
            // Backslash-newline is a line continuation: both characters vanish and do not start a
            // word, so "a\<newline>b" gives ab.
            if (text[i + 1] != '\n') {
                word += text[i + 1];
                started = true;
            }
            i += 2;
        } else if (c == '\'') {
            // Single quotes honour no escapes: everything up to the next quote is taken verbatim,
            // so 'a\b' gives a\b.
            auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return fail(unclosed);
            word.append(text.substr(i + 1, close - i - 1));
            started = true;
            i = close + 1;
        } else if (c == '"') {
            started = true;
            for (++i;; ++i) {
                if (i == n) return fail(unclosed);
                char d = text[i];
                if (d == '"') break;
                // Expansion characters are refused even inside double quotes, where the shell
                // would still expand them.
                if (d == '$' || d == '`') return fail(expansion);
                if (d != '\\') {
                    word += d;
                    continue;
                }
                if (i + 1 == n) return fail(trailing_escape);
                char next = text[++i];
                if (next == '\n') continue;
                // Inside double quotes a backslash only escapes the characters that are special there.
                if (next != '$' && next != '`' && next != '"' && next != '\\') word += '\\';
                // Example: "a\nb" in double quotes keeps the backslash and yields a, \, n, b,
                // while "a\$b" yields a$b.
                word += next;
            }
            // Steps past the closing double quote found by the break.
            ++i;
        } else if (c == '$' || c == '`') {
            return fail(expansion);
        } else if (is_operator(c)) {
            return fail(operators);
        } else if (is_blank(c)) {
            // Runs of blanks produce no empty words, because started is false after the first
            // blank.
            if (started) words.push_back(std::move(word));
            word.clear();
            started = false;
            ++i;
        } else {
            word += c;
            started = true;
            ++i;
        }
    }
    if (started) words.push_back(std::move(word));
    return words;
}

}
