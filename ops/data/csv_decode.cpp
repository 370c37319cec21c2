/*
 * Turns CSV text into the JSON text of an array: read_rows splits the input into rows of cells,
 * and rows_text writes them out, as objects keyed by the first row or as plain arrays when header
 * is false. guess_line_break picks the row separator once, before any reading. typed_cell and
 * append_typed decide for each cell whether the dynamic flag makes it null, a boolean, a number or
 * text. Cells point into the input and into Rows::unquoted, so both must outlive every use of the
 * rows.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ops/data/csv.h"
#include "ops/operation.h"
#include "ops/support/decimal.h"
#include "ops/support/output_limit.h"

namespace larkspan::ops {

namespace {

// The row separator, guessed the way common CSV readers do: LF when no CR occurs or LF comes
// first, CR LF when most CRs are followed by LF, else CR.
std::string_view guess_line_break(std::string_view input)
{
    // Only the first MiB is examined, so the cost of guessing stays bounded on large inputs.
    input = input.substr(0, 1024 * 1024);
    size_t first_cr = input.find('\r'), first_lf = input.find('\n');
    if (first_cr == std::string_view::npos) return "\n";
    if (first_lf != std::string_view::npos && first_lf < first_cr) return "\n";
    // pieces counts the CRs plus one, and followed counts the CRs directly before an LF: three CRs
    // with two of them followed give 4 and 2, and 2 * 2 >= 4 picks CR LF.
    size_t pieces = 1, followed = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] != '\r') continue;
        ++pieces;
        if (i + 1 < input.size() && input[i + 1] == '\n') ++followed;
    }
    return followed * 2 >= pieces ? "\r\n" : "\r";
}

// Cells point into the input; only a quoted cell with doubled quotes needs a text of its own, kept in
// `unquoted` (a deque, so earlier texts stay where they are).
using Row = std::vector<std::string_view>;

struct Rows {
    std::vector<Row> rows;
    std::deque<std::string> unquoted;
};

Result<Rows> read_rows(std::string_view input, char delimiter)
{
    std::string_view newline = guess_line_break(input);
    Rows result;
    auto& rows = result.rows;
    Row row;
    size_t width = 0; // cells of the last row, reserved for the next one
    size_t i = 0, n = input.size();
    bool row_has_content = false; // false while the current line is still completely empty
    auto at_newline = [&](size_t p) { return input.substr(p, newline.size()) == newline; };
    // end_row drops a line that had no content, so blank lines yield no row. It also reserves the
    // last row's width for the next row.
    auto end_row = [&] {
        if (row_has_content) {
            width = row.size();
            rows.push_back(std::move(row));
        }
        row = Row();
        row.reserve(width);
        row_has_content = false;
    };
    // Checking the separator's first byte before calling at_newline keeps the substring comparison
    // off most bytes of an unquoted field.
    char line_start = newline[0];
    // The loop also runs with i == n, so empty input gets one empty, contentless field that
    // end_row then drops. Input that ends right after a separator or a delimiter breaks out below
    // instead.
    while (i <= n) {
        // Start of a field.
        std::string_view field;
        // Only a quote at the very start of a field opens a quoted field; a quote anywhere else
        // stays part of an unquoted cell. A quoted field may span delimiters and row separators,
        // since only the next lone quote ends it.
        if (i < n && input[i] == '"') {
            row_has_content = true;
            size_t p = i + 1;
            std::string* doubled = nullptr; // the text so far once a doubled quote is met
            while (true) {
                size_t quote = input.find('"', p);
                if (quote == std::string_view::npos) return fail("Quoted field unterminated");
                // A doubled quote keeps one quote: for "a""b" the text collects a" and then b,
                // giving a"b.
                if (quote + 1 < n && input[quote + 1] == '"') {
                    if (!doubled) doubled = &result.unquoted.emplace_back();
                    doubled->append(input.substr(p, quote + 1 - p));
                    p = quote + 2;
                    continue;
                }
                if (doubled) {
                    doubled->append(input.substr(p, quote - p));
                    field = *doubled;
                } else {
                    field = input.substr(i + 1, quote - i - 1);
                }
                size_t after = quote + 1;
                // Spaces after the closing quote are skipped. After them only the end, a delimiter
                // or a row separator may follow, so "a"x fails.
                while (after < n && input[after] == ' ' && input[after] != delimiter)
                    ++after;
                if (after >= n || input[after] == delimiter || at_newline(after)) {
                    i = after;
                    break;
                }
                return fail("Trailing quote on quoted field is malformed");
            }
        } else {
            size_t p = i;
            while (p < n) {
                char c = input[p];
                if (c == delimiter || (c == line_start && at_newline(p))) break;
                ++p;
            }
            field = input.substr(i, p - i);
            // An empty unquoted field alone does not make the line count as content, while a
            // quoted one, even "", does.
            if (p > i) row_has_content = true;
            i = p;
        }
        row.push_back(field);
        if (i >= n) {
            end_row();
            break;
        }
        // A delimiter marks content even between empty cells, so a line holding just "," becomes a
        // row of two empty cells. A delimiter at the very end adds the trailing empty cell here,
        // because the loop stops.
        if (input[i] == delimiter) {
            row_has_content = true;
            ++i;
            if (i == n) {
                row.emplace_back();
                end_row();
                break;
            }
            continue;
        }
        // Otherwise the field stopped at the row separator. A separator at the very end finishes
        // the input without starting another row.
        i += newline.size();
        end_row();
        if (i == n) break;
    }
    return result;
}

// With dynamic off, every cell stays a string. With it on, an empty cell becomes null and exact
// true and false become booleans. A cell of an optional sign, digits with an optional point (at
// least one digit on either side) and an optional exponent with digits becomes a number: "-.5"
// gives -0.5 and "1e3" gives 1000, while "1e", "." and "+" stay text.
Json typed_cell(std::string_view cell, bool dynamic)
{
    if (!dynamic) return Json(cell);
    if (cell.empty()) return Json(nullptr);
    if (cell == "true") return Json(true);
    if (cell == "false") return Json(false);
    size_t i = 0, n = cell.size();
    if (cell[0] == '+' || cell[0] == '-') ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && cell[i] >= '0' && cell[i] <= '9')
        ++i, ++int_digits;
    bool point = false;
    if (i < n && cell[i] == '.') {
        point = true;
        ++i;
        while (i < n && cell[i] >= '0' && cell[i] <= '9')
            ++i, ++frac_digits;
    }
    if (int_digits == 0 && (frac_digits == 0 || !point)) return Json(cell);
    if (i < n && (cell[i] == 'e' || cell[i] == 'E')) {
        ++i;
        if (i < n && (cell[i] == '+' || cell[i] == '-')) ++i;
        size_t digits = i;
        while (i < n && cell[i] >= '0' && cell[i] <= '9')
            ++i;
        if (i == digits) return Json(cell);
    }
    if (i != n) return Json(cell);
    double value = decimal_value(cell);
    // Values that are not finite, or whose magnitude reaches 9007199254740991, stay text, so
    // 12345678901234567890 keeps all its digits as a string.
    if (!std::isfinite(value) || std::fabs(value) >= 9007199254740991.0) return Json(cell);
    return Json(value);
}

// Writes a cell as typed_cell would type it, straight into JSON text.
void append_typed(std::string& out, std::string_view cell, bool dynamic)
{
    if (!dynamic) {
        json::append_quoted(out, cell);
        return;
    }
    // Anything typed_cell keeps as text is written quoted from the original cell.
    Json typed = typed_cell(cell, true);
    switch (typed.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += typed.as_bool() ? "true" : "false"; break;
    case Json::Type::Number: json::append_number(out, typed.as_number()); break;
    default: json::append_quoted(out, cell); break;
    }
}

// The JSON text of the decoded rows, written directly (two-space indentation, members in the
// order a JavaScript object enumerates them) so large files need no intermediate values. Every row
// repeats the header names, so the text is measured as it grows.
Result<std::string> rows_text(const std::vector<Row>& rows, const Row* names, bool dynamic)
{
    // With names, the first row is the header and is not written, so a header alone gives [].
    size_t first = names ? 1 : 0;
    if (rows.size() <= first) return "[]";
    std::vector<size_t> order;
    std::vector<std::string> quoted_names;
    if (names) {
        // Columns are ordered like JavaScript object keys: for headers b,2,a,10 the order is 2,
        // 10, b, a. The index values are distinct because csv_decode refuses duplicate headers.
        std::vector<std::pair<uint64_t, size_t>> indices;
        for (size_t c = 0; c < names->size(); ++c)
            if (json::is_array_index((*names)[c])) indices.emplace_back(std::stoull(std::string((*names)[c])), c);
        std::sort(indices.begin(), indices.end());
        for (auto const& entry : indices) order.push_back(entry.second);
        for (size_t c = 0; c < names->size(); ++c)
            if (!json::is_array_index((*names)[c])) order.push_back(c);
        // Each name is quoted once here instead of once per row.
        for (auto const& name : *names) {
            std::string quoted;
            json::append_quoted(quoted, name);
            quoted_names.push_back(std::move(quoted));
        }
    }
    std::string out = "[";
    // The reservation guesses 64 bytes per row but never exceeds output_limit.
    out.reserve(std::min(rows.size() * 64, output_limit));
    OutputMeter meter;
    for (size_t r = first; r < rows.size(); ++r) {
        out += r == first ? "\n  " : ",\n  ";
        auto const& row = rows[r];
        if (row.empty()) {
            out += names ? "{}" : "[]";
            continue;
        }
        out += names ? '{' : '[';
        for (size_t k = 0; k < row.size(); ++k) {
            out += k == 0 ? "\n    " : ",\n    ";
            // k walks the output order, while c is the header column that also indexes the cell in
            // the row; without names the two are the same.
            size_t c = names ? order[k] : k;
            if (names) {
                out += quoted_names[c];
                out += ": ";
            }
            append_typed(out, row[c], dynamic);
        }
        out += names ? "\n  }" : "\n  ]";
        // Checking after each row stops a too long result before the rest is built.
        if (meter.over(out)) return std::unexpected(output_too_long());
    }
    out += "\n]";
    if (meter.over(out)) return std::unexpected(output_too_long());
    return out;
}

}

Result<Json> csv_decode(const Args& args)
{
    // delimiter_of only accepts one-character strings, so the first char is the delimiter.
    char delimiter = TRY(csv::delimiter_of(args))[0];
    auto read = TRY(read_rows(args.text(), delimiter));
    auto const& rows = read.rows;
    bool dynamic = args.flag("dynamic");
    auto const* header = args.get("header");
    // Only a boolean false header turns names off. Rows then become arrays, and their widths may
    // differ.
    if (header && header->is_bool() && !header->as_bool()) return Json(TRY(rows_text(rows, nullptr, dynamic)));
    if (rows.empty()) return Json("[]");
    auto const& names = rows.front();
    // Names are compared by content, so two equal header cells fail whether they were quoted or
    // not.
    std::unordered_set<std::string_view> unique(names.begin(), names.end());
    if (unique.size() != names.size()) return fail("CSV headers must be unique");
    // Each data row must match the header width exactly, since rows_text reaches every cell
    // through the header's column order.
    for (size_t r = 1; r < rows.size(); ++r)
        if (rows[r].size() != names.size()) return fail("CSV row has a different number of columns from its header");
    return Json(TRY(rows_text(rows, &names, dynamic)));
}

}
