/*
 * Turns a JSON array into CSV text. An array of arrays gives one row per inner array. An array of
 * objects gives a header of every key seen, then one row per object with its cells placed by
 * column. append_cell writes each cell, quoting only where needed unless the quote flag is set,
 * and rows are joined by CR LF with no line break after the last. Output size is checked after
 * each row, and for objects also up front from the counts of rows and columns alone.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ops/data/csv.h"
#include "ops/operation.h"
#include "ops/support/output_limit.h"

namespace larkspan::ops {

namespace {

std::string cell_text(const Json& value)
{
    // Arrays and objects go into a cell as their JSON text.
    if (value.is_array() || value.is_object()) return value.stringify();
    return to_string(value);
}

void append_cell(std::string& out, const Json* value, char delimiter, bool quote_all)
{
    // A missing or null value leaves the cell empty.
    if (!value || value->is_null()) return;
    std::string text = cell_text(*value);
    // Quoting is triggered by a line break, a quote, the delimiter, the three-byte sequence
    // searched for here, or a space at either end. Inside quotes each quote is doubled, so say
    // "hi" becomes "say ""hi""".
    bool quote = quote_all || text.find_first_of("\r\n\"") != std::string::npos || text.find(delimiter) != std::string::npos
        || text.find("\xEF\xBB\xBF") != std::string::npos || (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Keys in the order a JavaScript object enumerates them: array indices ascending, then the rest.
std::vector<const std::string*> ordered_keys(const JsonObject& object)
{
    // Keys that are array indices sort by numeric value, so 10 comes after 2; all other keys
    // follow in the object's own iteration order.
    std::vector<std::pair<uint64_t, const std::string*>> indices;
    std::vector<const std::string*> keys;
    for (auto const& [key, value] : object) {
        if (json::is_array_index(key)) indices.emplace_back(std::stoull(key), &key);
    }
    std::sort(indices.begin(), indices.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto const& entry : indices) keys.push_back(entry.second);
    for (auto const& [key, value] : object)
        if (!json::is_array_index(key)) keys.push_back(&key);
    return keys;
}

}

Result<Json> csv_encode(const Args& args)
{
    auto value = TRY(Json::parse(args.text()));
    if (!value.is_array()) return fail("Expected an array of objects or rows");
    auto const& items = value.as_array();
    bool arrays = false, objects = false;
    for (auto const& item : items) {
        if (item.is_array()) arrays = true;
        else if (item.is_object()) objects = true;
        else return fail("Expected an array of objects or rows");
    }
    if (arrays && objects) return fail("CSV rows must use a consistent shape");
    char delimiter = TRY(csv::delimiter_of(args))[0];
    bool quote_all = args.flag("quote");
    std::string out;
    // An empty input array takes this path too and yields empty text. Inner arrays may differ in
    // length.
    if (!objects) {
        OutputMeter meter;
        bool first_row = true;
        for (auto const& item : items) {
            if (!first_row) out += "\r\n";
            first_row = false;
            bool first = true;
            for (auto const& cell : item.as_array()) {
                if (!first) out += delimiter;
                first = false;
                append_cell(out, &cell, delimiter, quote_all);
            }
            if (meter.over(out)) return std::unexpected(output_too_long());
        }
        return Json(std::move(out));
    }
    // Column names point into the parsed value, which outlives them.
    std::vector<std::string_view> columns;
    std::unordered_map<std::string_view, size_t> column_of;
    // Columns are the union of all keys in first-seen order, with each object contributing its
    // keys in ordered_keys order.
    for (auto const& item : items)
        for (auto const* key : ordered_keys(item.as_object()))
            if (column_of.try_emplace(*key, columns.size()).second) columns.push_back(*key);
    auto const* header = args.get("header");
    // Only a boolean false header leaves the header row out.
    bool with_header = !(header && header->is_bool() && !header->as_bool());

    // Every row has a delimiter between each two columns and a line break before it, whatever its cells:
    // objects that each bring a new key make that grow with rows times columns, so it is checked first.
    size_t rows = items.size() + (with_header ? 1 : 0);
    // That floor is rows * (columns - 1) delimiters plus a two-byte CR LF between rows: 1000 rows
    // and 501 columns need 501998 bytes before any cell text.
    if (rows > 0 && columns.size() > 1 && (rows * (columns.size() - 1) + 2 * (rows - 1)) > output_limit)
        return std::unexpected(output_too_long());

    OutputMeter meter;
    bool first_row = true;
    if (with_header) {
        bool first = true;
        for (auto column : columns) {
            if (!first) out += delimiter;
            first = false;
            Json name(column);
            append_cell(out, &name, delimiter, quote_all);
        }
        first_row = false;
        if (meter.over(out)) return std::unexpected(output_too_long());
    }
    // cells is reused for every object and reset to null each time, so keys an object lacks become
    // empty cells. Every key was registered above, so the find below always succeeds.
    std::vector<const Json*> cells(columns.size());
    for (auto const& item : items) {
        if (!first_row) out += "\r\n";
        first_row = false;
        std::fill(cells.begin(), cells.end(), nullptr);
        for (auto const& [key, value] : item.as_object()) cells[column_of.find(key)->second] = &value;
        bool first = true;
        for (auto const* cell : cells) {
            if (!first) out += delimiter;
            first = false;
            append_cell(out, cell, delimiter, quote_all);
        }
        if (meter.over(out)) return std::unexpected(output_too_long());
    }
    return Json(std::move(out));
}

}
