/*
 * Checks the Json value against JavaScript's JSON.parse and JSON.stringify, and against a
 * reference parser and writer in the reference namespace. The reference Parser walks one
 * string_view with a single position. Each parse step returns false after storing a message in
 * error_, and parse_document turns that into a Result. The reference writer passes one output
 * string from stringify through write to write_members, append_quoted and append_number. The tests
 * use fixed tables, a 256 KiB thread for very deep documents, random documents from DocumentMaker
 * compared with identical, and checks of the text helpers against ICU.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unicode/ustring.h>

#include "common/json.h"
#include "common/text.h"

using namespace larkspan;

namespace {

// The recursive parser and writer the value had before they became iterative, kept word for word (less
// the old depth limit) as the oracle for the differential checks below.
namespace reference {

// Meant for one parse. pos_ only moves forward, except when a surrogate pair is tried and rewound,
// and error_ keeps the message of the failure that stopped the parse.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) { }

    // Any byte left after the value and the trailing whitespace is refused, as "[1] x" is at
    // position 4.
    Result<Json> parse_document()
    {
        skip_whitespace();
        Json value;
        if (!parse_value(value, 0)) return fail(error_);
        skip_whitespace();
        if (pos_ < text_.size()) return fail(message_at("Unexpected non-whitespace character after JSON", pos_));
        return value;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    std::string error_;

    // Only space, tab, line feed and carriage return count, so text that starts with a no-break
    // space is refused.
    void skip_whitespace()
    {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Position and line/column in UTF-16 units, as JavaScript reports them.
    std::string message_at(std::string_view what, size_t byte_pos) const
    {
        std::string_view before = text_.substr(0, byte_pos);
        size_t line_start = before.rfind('\n');
        size_t line = std::count(before.begin(), before.end(), '\n') + 1;
        size_t column = text::utf16_length(line_start == std::string_view::npos ? before : before.substr(line_start + 1)) + 1;
        return std::string(what) + " in JSON at position " + std::to_string(text::utf16_length(before)) + " (line "
            + std::to_string(line) + " column " + std::to_string(column) + ")";
    }

    // Always returns false, so callers can return error(...) directly.
    bool error(std::string message)
    {
        error_ = std::move(message);
        return false;
    }

    bool unexpected()
    {
        if (pos_ >= text_.size()) return error("Unexpected end of JSON input");
        size_t p = pos_;
        uint32_t cp = text::next_code_point(text_, p);
        std::string token;
        text::append_code_point(token, cp);
        return error(message_at("Unexpected token '" + token + "'", pos_));
    }

    // Dispatch is by the first byte. Anything that cannot start an object, array, string or
    // literal goes to parse_number, which is where NaN, Infinity and stray letters are refused.
    // depth is only passed on, never compared.
    bool parse_value(Json& out, int depth)
    {
        if (pos_ >= text_.size()) return unexpected();
        switch (text_[pos_]) {
        case '{': return parse_object(out, depth);
        case '[': return parse_array(out, depth);
        case '"': {
            std::string s;
            if (!parse_string(s)) return false;
            out = Json(std::move(s));
            return true;
        }
        case 't': return parse_literal("true", Json(true), out);
        case 'f': return parse_literal("false", Json(false), out);
        case 'n': return parse_literal("null", Json(nullptr), out);
        default: return parse_number(out);
        }
    }

    // pos_ advances over each matching byte, so the error names the first wrong one: "[tru]"
    // reports ']' at position 4.
    bool parse_literal(std::string_view word, Json value, Json& out)
    {
        for (size_t i = 0; i < word.size(); ++i, ++pos_)
            if (pos_ >= text_.size() || text_[pos_] != word[i]) return unexpected();
        out = std::move(value);
        return true;
    }

    // Returns true when at least one digit was consumed.
    bool digits()
    {
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        return pos_ > start;
    }

    // Accepts an optional minus, then a lone 0 or a run starting with 1 to 9, then an optional
    // fraction and exponent. After a leading 0 the scan stops, so "01" reads 0 and the leftover 1
    // fails at document level.
    bool parse_number(Json& out)
    {
        size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        if (pos_ >= text_.size()) return unexpected();
        if (text_[pos_] == '0') {
            ++pos_;
        } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
            digits();
        } else {
            // pos_ > start means a minus was taken and more text follows, as in "-x". A lone "-"
            // reaches the end first and gets the end-of-input message.
            if (pos_ > start && pos_ < text_.size()) return error(message_at("No number after minus sign", pos_));
            return unexpected();
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) {
                // This message carries a position but no line and column: "[1." reports position
                // 3.
                if (pos_ >= text_.size()) return error("Unterminated fractional number in JSON at position " + std::to_string(text::utf16_length(text_.substr(0, pos_))));
                return unexpected();
            }
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) {
                if (pos_ >= text_.size()) return error(message_at("Exponent part is missing a number", pos_));
                return unexpected();
            }
        }
        double value = 0;
        // The span already matched the grammar above, so from_chars can only fail on range, as
        // with 1e400 or 1e-400.
        auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves the value alone; strtod gives the infinity or zero JavaScript would.
            std::string copy(text_.substr(start, pos_ - start));
            value = std::strtod(copy.c_str(), nullptr);
        }
        out = Json(value);
        return true;
    }

    // A result of -1 marks a byte that is not a hex digit.
    static int hex_value(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(uint32_t& unit)
    {
        if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return error(message_at("Bad Unicode escape", pos_));
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(text_[pos_ + i]);
            if (h < 0) return error(message_at("Bad Unicode escape", pos_ - 2));
            unit = unit * 16 + h;
        }
        pos_ += 4;
        return true;
    }

    bool parse_string(std::string& out)
    {
        size_t open = pos_++;
        while (true) {
            // Copy the plain run in one go.
            size_t run = pos_;
            while (pos_ < text_.size()) {
                auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            out.append(text_.data() + run, pos_ - run);
            if (pos_ >= text_.size()) return error(message_at("Unterminated string", open));
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') return error(message_at("Bad control character in string literal", pos_));
            if (++pos_ >= text_.size()) return error(message_at("Unterminated string", open));
            switch (text_[pos_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t unit = 0;
                if (!read_hex4(unit)) return false;
                // Join a surrogate pair; a lone surrogate is kept as JavaScript keeps it.
                if (unit >= 0xD800 && unit <= 0xDBFF && pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
                    size_t save = pos_;
                    pos_ += 2;
                    uint32_t low = 0;
                    if (read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                        // Each surrogate contributes ten bits above 0x10000.
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        pos_ = save;
                        error_.clear();
                    }
                }
                text::append_code_point(out, unit);
                break;
            }
            default: return error(message_at("Bad escaped character", pos_ - 1));
            }
        }
    }

    // The empty case is handled before the loop, because the loop always expects a value after '['
    // or ','. That is why "[1,]" fails on ']'.
    bool parse_array(Json& out, int depth)
    {
        ++pos_;
        JsonArray items;
        skip_whitespace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            out = Json(std::move(items));
            return true;
        }
        while (true) {
            skip_whitespace();
            // The element is parsed straight into its slot. On failure the partial array is
            // dropped along with the error.
            items.emplace_back();
            if (!parse_value(items.back(), depth + 1)) return false;
            skip_whitespace();
            if (pos_ >= text_.size()) return unexpected();
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == ']') {
                ++pos_;
                out = Json(std::move(items));
                return true;
            }
            return error(message_at("Expected ',' or ']' after array element", pos_));
        }
    }

    // Members are gathered in parallel keys and values vectors and become a JsonObject only at the
    // closing brace.
    bool parse_object(Json& out, int depth)
    {
        ++pos_;
        JsonObject object;
        // Kept off the stack so deeply nested documents do not exhaust it. Large objects get an
        // index so repeated keys are found without a quadratic scan.
        struct Members {
            std::unordered_map<std::string, size_t> index;
            std::vector<std::string> keys;
            JsonArray values;
        };
        auto members = std::make_unique<Members>();
        auto& [index, keys, values] = *members;
        skip_whitespace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            out = Json(std::move(object));
            return true;
        }
        while (true) {
            skip_whitespace();
            if (pos_ >= text_.size()) return unexpected();
            // The first member gets a different message from later ones, as in "{,}" compared with
            // a comma right before the brace.
            if (text_[pos_] != '"') return error(message_at(keys.empty() ? "Expected property name or '}'" : "Expected double-quoted property name", pos_));
            std::string key;
            if (!parse_string(key)) return false;
            skip_whitespace();
            if (pos_ >= text_.size()) return unexpected();
            if (text_[pos_] != ':') return error(message_at("Expected ':' after property name", pos_));
            ++pos_;
            skip_whitespace();
            Json value;
            if (!parse_value(value, depth + 1)) return false;

            // A repeated key keeps its first position and takes the last value.
            size_t found = keys.size();
            // Below 16 keys a linear scan finds a repeat. From then on the index is built once
            // from the keys so far and kept current. A new key is entered with keys.size(), the
            // slot push_back is about to fill. Example: keys a, b, a with values 1, 2, 3 leave
            // keys [a, b] and values [3, 2].
            if (keys.size() < 16) {
                for (size_t i = 0; i < keys.size(); ++i)
                    if (keys[i] == key) found = i;
            } else {
                if (index.empty())
                    for (size_t i = 0; i < keys.size(); ++i)
                        index.emplace(keys[i], i);
                auto it = index.find(key);
                if (it != index.end()) found = it->second;
                else index.emplace(key, keys.size());
            }
            if (found < keys.size()) {
                values[found] = std::move(value);
            } else {
                keys.push_back(std::move(key));
                values.push_back(std::move(value));
            }

            skip_whitespace();
            if (pos_ >= text_.size()) return unexpected();
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == '}') {
                ++pos_;
                object.reserve(keys.size());
                for (size_t i = 0; i < keys.size(); ++i)
                    object.append(std::move(keys[i]), std::move(values[i]));
                out = Json(std::move(object));
                return true;
            }
            return error(message_at("Expected ',' or '}' after property value", pos_));
        }
    }
};

Result<Json> parse(std::string_view text) { return Parser(text).parse_document(); }

// Spells NaN and the infinities as Number's toString does, although write only passes finite
// values. Both zeros print as 0.
void append_number(std::string& out, double n)
{
    if (std::isnan(n)) {
        out += "NaN";
        return;
    }
    if (std::isinf(n)) {
        out += n < 0 ? "-Infinity" : "Infinity";
        return;
    }
    if (n == 0) {
        out += '0';
        return;
    }
    if (n < 0) {
        out += '-';
        n = -n;
    }
    // Shortest round-trip digits, then laid out by Number::toString's rules.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, n, std::chars_format::scientific);
    (void)ec;
    *end = '\0'; // the exponent is read with atoi below, which needs the terminator
    // digits drops the point, so "1.5e+300" becomes 15 with k = 2, and atoi reads the exponent
    // 300.
    char digits[24];
    int k = 0;
    char* p = buf;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    int exponent = std::atoi(p + 1);
    int point = exponent + 1; // position of the decimal point relative to the digits
    // Whole numbers up to 21 digits are padded with zeros: 1e20 has point 21 and prints 1 and
    // twenty zeros. A point inside the digits splits them. A point from -5 to 0 gets a "0."
    // prefix: 1e-6 has point -5 and prints 0.000001. Everything else, such as 1e21, 1e-7 and
    // 1.5e300, uses exponent form with a sign.
    if (k <= point && point <= 21) {
        out.append(digits, k);
        out.append(point - k, '0');
    } else if (0 < point && point <= 21) {
        out.append(digits, point);
        out += '.';
        out.append(digits + point, k - point);
    } else if (-6 < point && point <= 0) {
        out += "0.";
        out.append(-point, '0');
        out.append(digits, k);
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, k - 1);
        }
        out += 'e';
        out += point - 1 < 0 ? '-' : '+';
        out += std::to_string(std::abs(point - 1));
    }
}
void append_quoted(std::string& out, std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        const char* escape = nullptr;
        switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default: break;
        }
        if (escape) {
            out.append(s.data() + run, i - run);
            out += escape;
            run = ++i;
        } else if (c < 0x20) {
            out.append(s.data() + run, i - run);
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            run = ++i;
        } else if (c == 0xED && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
            // A lone surrogate (WTF-8) is written as an escape, as JSON.stringify does.
            out.append(s.data() + run, i - run);
            // The unit is rebuilt from the low six bits of the two continuation bytes under
            // 0xD000, then written as four lowercase hex digits.
            uint32_t unit = 0xD000 | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(unit >> shift) & 15];
            i += 3;
            run = i;
        } else {
            ++i;
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// Starts a line and indents it with gap repeated depth times.
void newline(std::string& out, std::string_view gap, int depth)
{
    out += '\n';
    for (int i = 0; i < depth; ++i)
        out.append(gap);
}

void write(const Json& value, std::string& out, std::string_view gap, int depth);

// A first pass looks for any array-index key, so objects without one are written in stored order
// and need no extra vector.
void write_members(const JsonObject& object, std::string& out, std::string_view gap, int depth)
{
    // Array-index keys come first in ascending order, as JavaScript enumerates them.
    std::vector<const JsonMember*> order;
    bool has_index = false;
    for (auto const& m : object)
        if (json::is_array_index(m.first)) {
            has_index = true;
            break;
        }
    if (has_index) {
        order.reserve(object.size());
        for (auto const& m : object)
            if (json::is_array_index(m.first)) order.push_back(&m);
        // Shorter keys come first, then the rest in text order. For the decimal strings that pass
        // is_array_index this is numeric order, so 2 precedes 10. Keys it rejects, such as 01, -1,
        // 4294967295 and 1.5, follow in stored order.
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
            return a->first.size() != b->first.size() ? a->first.size() < b->first.size() : a->first < b->first;
        });
        for (auto const& m : object)
            if (!json::is_array_index(m.first)) order.push_back(&m);
    }
    bool first = true;
    // A comma precedes every member but the first. With a gap, each member starts on its own line
    // one level in, and the colon is followed by a space.
    auto emit = [&](const JsonMember& m) {
        if (!first) out += ',';
        first = false;
        if (!gap.empty()) newline(out, gap, depth + 1);
        append_quoted(out, m.first);
        out += gap.empty() ? ":" : ": ";
        write(m.second, out, gap, depth + 1);
    };
    if (has_index)
        for (auto* m : order)
            emit(*m);
    else
        for (auto const& m : object)
            emit(m);
}

// Non-finite numbers are written as null, which is why 1e400 round-trips to null. Empty containers
// stay [] and {} even with a gap.
void write(const Json& value, std::string& out, std::string_view gap, int depth)
{
    switch (value.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += value.as_bool() ? "true" : "false"; break;
    case Json::Type::Number:
        if (std::isfinite(value.as_number())) append_number(out, value.as_number());
        else out += "null";
        break;
    case Json::Type::String: append_quoted(out, value.as_string()); break;
    case Json::Type::Array: {
        auto const& items = value.as_array();
        if (items.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            if (!gap.empty()) newline(out, gap, depth + 1);
            write(items[i], out, gap, depth + 1);
        }
        if (!gap.empty()) newline(out, gap, depth);
        out += ']';
        break;
    }
    case Json::Type::Object: {
        auto const& object = value.as_object();
        if (object.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        write_members(object, out, gap, depth);
        if (!gap.empty()) newline(out, gap, depth);
        out += '}';
        break;
    }
    }
}

std::string stringify(const Json& value, std::string_view gap = {})
{
    std::string out;
    // The gap is cut to ten characters before writing starts.
    write(value, out, gap.substr(0, 10), 0);
    return out;
}

}


struct RoundTrip {
    const char* name;
    std::string input;
    std::string compact;   // JSON.stringify(JSON.parse(input)) as node writes it
    std::string indented;  // JSON.stringify(JSON.parse(input), null, 2)
};

// Expected texts were produced once by node 20 from the inputs.
const RoundTrip round_trips[] = {
    {"numbers", "[1e21,1e-7,0.1,0.30000000000000004,5e-324,-0,1e400,-1e400,123456789012345680000,1.5e300,0.000001,2e-7,100,1E2,-0.0,0e10,9007199254740993,1.7976931348623157e308,2.2250738585072014e-308,1e20,123e-20,-1.5E+3,0.1e1,1.0]",
        "[1e+21,1e-7,0.1,0.30000000000000004,5e-324,0,null,null,123456789012345680000,1.5e+300,0.000001,2e-7,100,100,0,0,9007199254740992,1.7976931348623157e+308,2.2250738585072014e-308,100000000000000000000,1.23e-18,-1500,1,1]",
        "[\n  1e+21,\n  1e-7,\n  0.1,\n  0.30000000000000004,\n  5e-324,\n  0,\n  null,\n  null,\n  123456789012345680000,\n  1.5e+300,\n  0.000001,\n  2e-7,\n  100,\n  100,\n  0,\n  0,\n  9007199254740992,\n  1.7976931348623157e+308,\n  2.2250738585072014e-308,\n  100000000000000000000,\n  1.23e-18,\n  -1500,\n  1,\n  1\n]"},
    {"top-level numbers", "-12.5e-3",
        "-0.0125",
        "-0.0125"},
    {"top-level string", "\"str\"",
        "\"str\"",
        "\"str\""},
    {"top-level null", " null ",
        "null",
        "null"},
    {"index keys first", "{\"b\":1,\"a\":2,\"10\":3,\"2\":4,\"01\":5,\"-1\":6,\"4294967294\":7,\"4294967295\":8,\"1.5\":9,\"0\":10,\" 1\":11}",
        "{\"0\":10,\"2\":4,\"10\":3,\"4294967294\":7,\"b\":1,\"a\":2,\"01\":5,\"-1\":6,\"4294967295\":8,\"1.5\":9,\" 1\":11}",
        "{\n  \"0\": 10,\n  \"2\": 4,\n  \"10\": 3,\n  \"4294967294\": 7,\n  \"b\": 1,\n  \"a\": 2,\n  \"01\": 5,\n  \"-1\": 6,\n  \"4294967295\": 8,\n  \"1.5\": 9,\n  \" 1\": 11\n}"},
    {"duplicate keys", "{\"a\":1,\"b\":2,\"a\":3}",
        "{\"a\":3,\"b\":2}",
        "{\n  \"a\": 3,\n  \"b\": 2\n}"},
    {"duplicate index keys", "{\"x\":1,\"5\":2,\"x\":3,\"5\":4,\"3\":5}",
        "{\"3\":5,\"5\":4,\"x\":3}",
        "{\n  \"3\": 5,\n  \"5\": 4,\n  \"x\": 3\n}"},
    {"many keys with duplicates", "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k18\":18,\"k19\":19,\"k3\":\"again\",\"k18\":null,\"k0\":[]}",
        "{\"k0\":[],\"k1\":1,\"k2\":2,\"k3\":\"again\",\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k18\":null,\"k19\":19}",
        "{\n  \"k0\": [],\n  \"k1\": 1,\n  \"k2\": 2,\n  \"k3\": \"again\",\n  \"k4\": 4,\n  \"k5\": 5,\n  \"k6\": 6,\n  \"k7\": 7,\n  \"k8\": 8,\n  \"k9\": 9,\n  \"k10\": 10,\n  \"k11\": 11,\n  \"k12\": 12,\n  \"k13\": 13,\n  \"k14\": 14,\n  \"k15\": 15,\n  \"k16\": 16,\n  \"k17\": 17,\n  \"k18\": null,\n  \"k19\": 19\n}"},
    {"escapes", "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\\\/\\u007f\\u2028\\u2029\\u00e9\\ud83d\\ude00\"",
        "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f" "\u2028\u2029é😀\"",
        "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f" "\u2028\u2029é😀\""},
    {"raw non-ASCII", "[\"日本語\",\"é\",\"😀\",\"\x7f" "\"]",
        "[\"日本語\",\"é\",\"😀\",\"\x7f" "\"]",
        "[\n  \"日本語\",\n  \"é\",\n  \"😀\",\n  \"\x7f" "\"\n]"},
    {"lone surrogates", "[\"\\ud800\",\"\\udc00x\",\"\\ud83d\\ude00\",\"\\udbff\\udfff\",\"\\ude00\\ud83d\",\"a\\ud800\\ud800b\",\"\\uD800\\u0041\"]",
        "[\"\\ud800\",\"\\udc00x\",\"😀\",\"\U0010ffff\",\"\\ude00\\ud83d\",\"a\\ud800\\ud800b\",\"\\ud800A\"]",
        "[\n  \"\\ud800\",\n  \"\\udc00x\",\n  \"😀\",\n  \"\U0010ffff\",\n  \"\\ude00\\ud83d\",\n  \"a\\ud800\\ud800b\",\n  \"\\ud800A\"\n]"},
    {"escaped key equals plain key", "{\"\\u0061\":1,\"a\\\"b\":2,\"a\":3}",
        "{\"a\":3,\"a\\\"b\":2}",
        "{\n  \"a\": 3,\n  \"a\\\"b\": 2\n}"},
    {"__proto__ member", "{\"__proto__\":1,\"a\":{\"__proto__\":[]}}",
        "{\"__proto__\":1,\"a\":{\"__proto__\":[]}}",
        "{\n  \"__proto__\": 1,\n  \"a\": {\n    \"__proto__\": []\n  }\n}"},
    {"empty containers", "{\"a\":[],\"b\":{},\"c\":[[]],\"d\":[{}],\"e\":\"\"}",
        "{\"a\":[],\"b\":{},\"c\":[[]],\"d\":[{}],\"e\":\"\"}",
        "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    []\n  ],\n  \"d\": [\n    {}\n  ],\n  \"e\": \"\"\n}"},
    {"whitespace", " \t\n\r[ 1 ,\n 2 ]\r\n",
        "[1,2]",
        "[\n  1,\n  2\n]"},
    {"nested mix", "{\"a\":[1,{\"b\":[true,false,null]},\"x\"],\"0\":{\"1\":{\"2\":[]}}}",
        "{\"0\":{\"1\":{\"2\":[]}},\"a\":[1,{\"b\":[true,false,null]},\"x\"]}",
        "{\n  \"0\": {\n    \"1\": {\n      \"2\": []\n    }\n  },\n  \"a\": [\n    1,\n    {\n      \"b\": [\n        true,\n        false,\n        null\n      ]\n    },\n    \"x\"\n  ]\n}"},
};

// The compact text is parsed and written once more and must not change, so the writer's output is
// stable under a second pass.
TEST(Json, RoundTripsLikeJavaScript)
{
    for (auto const& c : round_trips) {
        SCOPED_TRACE(c.name);
        auto parsed = Json::parse(c.input);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->stringify(), c.compact);
        EXPECT_EQ(parsed->stringify("  "), c.indented);
        // What was written reads back to the same text.
        auto again = Json::parse(c.compact);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->stringify(), c.compact);
    }
}

TEST(Json, IndentationGaps)
{
    auto value = Json::parse(R"({"a":[1,{"b":2}],"c":{}})");
    ASSERT_TRUE(value);
    // A tab gap indents each level by one tab, and the empty object keeps {} without a line break.
    EXPECT_EQ(value->stringify("\t"), "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": 2\n\t\t}\n\t],\n\t\"c\": {}\n}");
    // A gap longer than ten characters is cut to ten, as JSON.stringify(v, null, 12) does.
    EXPECT_EQ(value->stringify("            "), "{\n          \"a\": [\n                    1,\n                    {\n                              \"b\": 2\n                    }\n          ],\n          \"c\": {}\n}");
}

TEST(Json, RefusesWhatJavaScriptRefuses)
{
    // node's JSON.parse throws on every one of these.
    const std::string inputs[] = {
        "",
        " ",
        "{",
        "[",
        "[1,]",
        "{\"a\":1,}",
        "01",
        "1.",
        "-",
        "+1",
        ".5",
        "1e",
        "1e+",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"a\nb\"",
        "[1] x",
        "{'a':1}",
        "NaN",
        "Infinity",
        "tru",
        "nul",
        "{\"a\" 1}",
        "{\"a\":}",
        "{1:2}",
        "[1 2]",
        "\"abc",
        "\"\\",
        "-01",
        "1.e5",
        "\u00a0 1",
    };
    // Only refusal and a non-empty message are checked here; the exact wording is checked in
    // ParseErrorsSayWhere.
    for (auto const& input : inputs) {
        SCOPED_TRACE(input.substr(0, 40));
        auto parsed = Json::parse(input);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().message.empty());
    }
}

// Positions and columns count UTF-16 units, so rows with multi-byte characters report numbers
// below their byte offsets. Rows without line and column match the messages built without
// message_at, such as end of input and the unterminated fraction.
TEST(Json, ParseErrorsSayWhere)
{
    struct {
        const char* input;
        const char* message;
    } table[] = {
        {"", "Unexpected end of JSON input"},
        {"[1,]", "Unexpected token ']' in JSON at position 3 (line 1 column 4)"},
        {"{\n  \"a\": 1,\n  \"b\" 2}", "Expected ':' after property name in JSON at position 18 (line 3 column 7)"},
        {"[\"\xC3\xA9\xF0\x9F\x98\x80\" x]", "Expected ',' or ']' after array element in JSON at position 7 (line 1 column 8)"},
        {"-x", "No number after minus sign in JSON at position 1 (line 1 column 2)"},
        {"[1.", "Unterminated fractional number in JSON at position 3"},
        {"[1.x]", "Unexpected token 'x' in JSON at position 3 (line 1 column 4)"},
        {"[1e+", "Exponent part is missing a number in JSON at position 4 (line 1 column 5)"},
        {"\"\\u12", "Bad Unicode escape in JSON at position 5 (line 1 column 6)"},
        {"\"\\u12G4\"", "Bad Unicode escape in JSON at position 1 (line 1 column 2)"},
        {"[\"\\ud800\\u12\"]", "Bad Unicode escape in JSON at position 8 (line 1 column 9)"},
        {"\"\\x\"", "Bad escaped character in JSON at position 2 (line 1 column 3)"},
        {"\"a\x01\"", "Bad control character in string literal in JSON at position 2 (line 1 column 3)"},
        {"[\n\"abc", "Unterminated string in JSON at position 2 (line 2 column 1)"},
        {"{,}", "Expected property name or '}' in JSON at position 1 (line 1 column 2)"},
        {"{\"a\":1,}", "Expected double-quoted property name in JSON at position 7 (line 1 column 8)"},
        {"{\"a\":1 \"b\"}", "Expected ',' or '}' after property value in JSON at position 7 (line 1 column 8)"},
        {"[1] x", "Unexpected non-whitespace character after JSON in JSON at position 4 (line 1 column 5)"},
        {"[tru]", "Unexpected token ']' in JSON at position 4 (line 1 column 5)"},
        {"{\"a\":[{\"b\":nul", "Unexpected end of JSON input"},
        {"[\"\xF0\x9F\x98\x80\",\xF0\x9F\x98\x80]", "Unexpected token '\xF0\x9F\x98\x80' in JSON at position 6 (line 1 column 7)"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.input);
        auto parsed = Json::parse(row.input);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, row.message);
    }
}

// Runs `body` on a thread whose stack is only `bytes` long.
void run_on_small_stack(size_t bytes, std::function<void()> body)
{
    // ASSERT in this void function returns early on failure. body is passed by address and stays
    // valid because the thread is joined before the function returns.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto start = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, start, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The innermost container of a chain of single-member containers.
Json& innermost(Json& value)
{
    // Follows the first element of each array and the last member of each object down to an empty
    // container or a scalar. It returns a reference so the caller can replace that value.
    Json* at = &value;
    while (true) {
        if (at->is_array() && !at->as_array().empty()) at = &at->as_array()[0];
        else if (at->is_object() && !at->as_object().empty()) at = &std::prev(at->as_object().end())->second;
        else return *at;
    }
}

TEST(Json, DeepDocumentsOnASmallStack)
{
    // Parsing, writing, copying, comparing and freeing all keep their own stacks: 100,000 levels fit in
    // a 256 KiB thread stack, where recursion would need tens of MiB.
    constexpr size_t depth = 100000;
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    // objects alternates an object with key k and an array, ending in null. The closers are built
    // from the end with the same parity, so each one matches its opener. Compact writing adds
    // nothing, so stringify must give back the exact text.
    std::string objects;
    for (size_t i = 0; i < depth; ++i)
        objects += i % 2 ? "[" : "{\"k\":";
    objects += "null";
    for (size_t i = depth; i-- > 0;)
        objects += i % 2 ? ']' : '}';

    run_on_small_stack(256 * 1024, [&] {
        for (auto const* text : {&arrays, &objects}) {
            auto parsed = Json::parse(*text);
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(parsed->stringify(), *text);
            Json copy = *parsed;
            EXPECT_TRUE(copy == *parsed);
            // Changing only the deepest value must make the copy unequal. That shows comparison
            // reaches the bottom and the copy does not share it with the parsed value.
            innermost(copy) = Json(1);
            EXPECT_FALSE(copy == *parsed);
            copy = *parsed;
            EXPECT_TRUE(copy == *parsed);
        }

        // A deep document cut off after a comma must fail with the end-of-input message rather
        // than exhausting the stack.
        auto unterminated = Json::parse(std::string(depth, '[') + "1,");
        ASSERT_FALSE(unterminated);
        EXPECT_EQ(unterminated.error().message, "Unexpected end of JSON input");

        // Built in code and freed by assignment.
        Json built = Json::array();
        for (size_t i = 0; i < depth; ++i) {
            JsonArray wrapper;
            wrapper.push_back(std::move(built));
            built = Json(std::move(wrapper));
        }
        // Each of the depth wrappers adds two brackets around the innermost [], hence 2 * depth +
        // 2.
        EXPECT_EQ(built.stringify().size(), 2 * depth + 2);
        // Assigning null frees the whole chain in one step.
        built = nullptr;
        EXPECT_TRUE(built.is_null());

        // Indented output grows with the square of the depth, so it is checked at 5,000 levels.
        constexpr size_t levels = 5000;
        auto nested = Json::parse(std::string(levels, '[') + std::string(levels, ']'));
        ASSERT_TRUE(nested);
        std::string expected;
        // Each outer array opens with [ and a line indented one tab deeper. The innermost is []
        // with no break, and closers follow in reverse, each one tab shallower.
        for (size_t i = 0; i + 1 < levels; ++i) {
            expected += "[\n";
            expected.append(i + 1, '\t');
        }
        expected += "[]";
        for (size_t i = levels - 1; i-- > 0;) {
            expected += '\n';
            expected.append(i, '\t');
            expected += ']';
        }
        // Comparing with == inside EXPECT_TRUE means a failure does not print two strings of
        // several megabytes.
        EXPECT_TRUE(nested->stringify("\t") == expected);
    });
}

TEST(Json, CopiesAreDeepAndAssignmentsMayAlias)
{
    const std::string text = R"({"a":[1,{"b":[2,3]}],"c":"x"})";
    Json original = Json::parse(text).value();
    Json copy = original;
    // Changing a nested member of the copy must leave the original's text untouched.
    copy.as_object().find("a")->as_array()[1].as_object().set("b", Json("changed"));
    EXPECT_EQ(original.stringify(), text);
    EXPECT_EQ(copy.stringify(), R"({"a":[1,{"b":"changed"}],"c":"x"})");

    // A value takes one of its own members, by move and by copy.
    Json moved = original;
    // The source is a member of the destination itself, so assignment must take it before
    // releasing the old contents.
    moved = std::move(moved.as_object().find("a")->as_array()[1]);
    EXPECT_EQ(moved.stringify(), R"({"b":[2,3]})");
    Json copied = original;
    copied = copied.as_object().find("a")->as_array()[1];
    EXPECT_EQ(copied.stringify(), R"({"b":[2,3]})");
    Json& self = copied;
    // Self-assignment through a reference must leave the value intact.
    copied = self;
    EXPECT_EQ(copied.stringify(), R"({"b":[2,3]})");

    // Objects compare as sets of members, at every level.
    EXPECT_TRUE(Json::parse(R"([{"a":1,"b":{"c":[],"d":null}}])").value() == Json::parse(R"([{"b":{"d":null,"c":[]},"a":1}])").value());
    // Member order does not matter, but [] and {} differ, array length counts and keys must match.
    EXPECT_FALSE(Json::parse(R"([{"a":1,"b":{"c":[],"d":null}}])").value() == Json::parse(R"([{"a":1,"b":{"c":{},"d":null}}])").value());
    EXPECT_FALSE(Json::parse(R"({"a":[1,2]})").value() == Json::parse(R"({"a":[1,2,3]})").value());
    EXPECT_FALSE(Json::parse(R"({"a":1})").value() == Json::parse(R"({"b":1})").value());
}

// Random documents: every kind of number, escape and key spelling, repeated keys in small and large
// objects, and assorted whitespace.
class DocumentMaker {
public:
    // The same seed always yields the same documents, so a failing round can be reproduced.
    explicit DocumentMaker(uint32_t seed) : random_(seed) { }

    std::string document()
    {
        std::string out;
        value(out, 0);
        return out;
    }

    // A truncation, or one byte replaced, inserted or removed.
    std::string mutate(std::string text)
    {
        // Draws the byte from a fixed set; sizeof bytes - 1 leaves out the terminating zero. Empty
        // text comes back unchanged.
        static const char bytes[] = "\"\\,:[]{}u0-+.eE \n\x01\xED\xA0\xFFtn";
        if (text.empty()) return text;
        size_t at = pick(text.size());
        char byte = bytes[pick(sizeof bytes - 1)];
        switch (pick(4)) {
        case 0: text.resize(at); break;
        case 1: text[at] = byte; break;
        case 2: text.insert(text.begin() + at, byte); break;
        default: text.erase(at, 1); break;
        }
        return text;
    }

private:
    std::mt19937 random_;

    // Returns a value from 0 to n - 1, so n must not be zero.
    size_t pick(size_t n) { return random_() % n; }

    void space(std::string& out)
    {
        static const char* spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n", "                    "};
        out += spaces[pick(std::size(spaces))];
    }

    void value(std::string& out, int depth)
    {
        space(out);
        // Deeper than four levels only cases 0 to 3 remain, all of them scalars, so nesting stops
        // there.
        switch (pick(depth > 4 ? 4 : 7)) {
        case 0:
        case 1: number(out); break;
        case 2: string(out); break;
        case 3: out += std::array{"true", "false", "null"}[pick(3)]; break;
        case 4:
        case 5: {
            out += '[';
            for (size_t i = 0, n = pick(6); i < n; ++i) {
                if (i) out += ',';
                value(out, depth + 1);
            }
            space(out);
            out += ']';
            break;
        }
        default: {
            static const char* keys[] = {"a", "b", "\\u0061", "0", "10", "01", "4294967295", "x\\\"y", "long key past sixteen bytes", "é", "\\ud800"};
            out += '{';
            // One object in five is large: 10 to 49 members named k0 to k29. Repeats are certain
            // past 30 members, and these objects reach the parser's 16-key index. Small objects
            // draw from keys that include an escaped spelling of a, index and non-index numerals,
            // and a quote inside a key.
            bool large = pick(5) == 0;
            for (size_t i = 0, n = large ? 10 + pick(40) : pick(6); i < n; ++i) {
                if (i) out += ',';
                space(out);
                out += '"';
                if (large) out += "k" + std::to_string(pick(30));
                else out += keys[pick(std::size(keys))];
                out += "\":";
                value(out, depth + 1);
            }
            space(out);
            out += '}';
            break;
        }
        }
        space(out);
    }

    void number(std::string& out)
    {
        static const char* special[] = {"-0", "0", "-0.0e-0", "1e400", "-1e400", "1e-400", "5e-324", "2.4703282292062327e-324",
            "1.7976931348623157e308", "1.7976931348623159e308", "9007199254740993", "9007199254740992e-22", "4503599627370497.5",
            "0.1", "1E+2", "1e22", "1e23", "1e-22", "123456789012345678901234567890", "0.0000000000000000000000000001",
            "18446744073709551615", "18446744073709551616", "0e99999999999"};
        // One number in six is a fixed spelling from special. The rest get an optional sign, an
        // integer part, an optional fraction and an optional exponent below 400.
        if (pick(6) == 0) {
            out += special[pick(std::size(special))];
            return;
        }
        if (pick(3) == 0) out += '-';
        if (pick(8) == 0) {
            out += '0';
        } else {
            out += static_cast<char>('1' + pick(9));
            for (size_t i = 0, n = pick(pick(2) ? 4 : 22); i < n; ++i)
                out += static_cast<char>('0' + pick(10));
        }
        if (pick(2)) {
            out += '.';
            for (size_t i = 0, n = 1 + pick(pick(2) ? 3 : 25); i < n; ++i)
                out += static_cast<char>('0' + pick(10));
        }
        if (pick(3) == 0) {
            out += pick(2) ? 'e' : 'E';
            if (pick(2)) out += pick(2) ? '+' : '-';
            out += std::to_string(pick(pick(2) ? 30 : 400));
        }
    }

    void string(std::string& out)
    {
        static const char* pieces[] = {"a", "key", " ", "é", "日本", "😀", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9",
            "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\uD83D", "\\u0000", "\\t", "\\ud800\\u0041", "\\ud800\\ud800",
            "\\ud800\\u12", "a longer run of plain text well past sixteen bytes", "\x7f", "\xED\xA0\x80", "\xFF"};
        out += '"';
        // Up to five pieces are joined. Some are escapes that fail to parse and some are raw bytes
        // the parser copies unchecked, so those paths are compared too.
        for (size_t i = 0, n = pick(6); i < n; ++i)
            out += pieces[pick(std::size(pieces))];
        out += '"';
    }
};

// Same types, member order, strings, and numbers bit for bit (so 0 and -0 differ).
bool identical(const Json& a, const Json& b)
{
    // Unlike ==, which treats objects as sets, this walks members in order and compares numbers by
    // their bytes.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return a.as_bool() == b.as_bool();
    case Json::Type::Number: {
        double x = a.as_number(), y = b.as_number();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::Type::String: return a.as_string() == b.as_string();
    case Json::Type::Array:
        return std::equal(a.as_array().begin(), a.as_array().end(), b.as_array().begin(), b.as_array().end(), identical);
    case Json::Type::Object:
        return std::equal(a.as_object().begin(), a.as_object().end(), b.as_object().begin(), b.as_object().end(),
                          [](auto const& x, auto const& y) { return x.first == y.first && identical(x.second, y.second); });
    }
    return false;
}

TEST(Json, AgreesWithTheRecursiveOriginal)
{
    DocumentMaker maker(0x5EED);
    int refused = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string text = maker.document();
        // Odd rounds are mutated, so about half the texts reach error paths. A refusal must then
        // match in its message as well as its outcome.
        if (round % 2) text = maker.mutate(text);
        SCOPED_TRACE(testing::PrintToString(text));
        auto ours = Json::parse(text);
        auto theirs = reference::parse(text);
        // The streamed message comes from whichever side failed.
        ASSERT_EQ(ours.has_value(), theirs.has_value()) << (ours ? theirs.error().message : ours.error().message);
        if (!ours) {
            ASSERT_EQ(ours.error().message, theirs.error().message);
            ++refused;
            continue;
        }
        ASSERT_TRUE(identical(*ours, *theirs));
        ASSERT_EQ(ours->stringify(), reference::stringify(*theirs));
        ASSERT_EQ(ours->stringify("  "), reference::stringify(*theirs, "  "));
    }
    EXPECT_GT(refused, 1000); // the mutations reach the error paths
}

// Long texts with escapes are decoded into a buffer sized once and handed to the value; the next escaped
// text, short or long, key or value, must not see what the last one left behind.
TEST(Json, LongEscapedStringsAgreeWithTheOriginal)
{
    std::string line;
    for (int i = 0; i < 600; ++i)
        line += "line " + std::to_string(i) + "\\n\\t\\\"\\u00e9\\ud83d\\ude00 ";
    const std::string long_text = "\"" + line + "\"";
    // tail_text's only escape comes after 5000 plain bytes.
    const std::string tail_text = "\"" + std::string(5000, 'x') + "\\n\"";
    const std::string cases[] = {
        "[" + long_text + "]",
        "[" + long_text + ",\"a\\nb\"," + long_text + "," + tail_text + ",\"\\u0041\"]",
        "{" + long_text + ":" + long_text + ",\"k\\n\":" + tail_text + "}",
        "[" + long_text.substr(0, long_text.size() - 1),             // unterminated
        "[" + long_text.substr(0, 3000) + "\x01\"]",                 // control character inside
        "[" + long_text.substr(0, 3000) + "\\x\"]",                 // bad escape
        "[\"" + std::string(5000, 'y') + "\\",                       // ends on a backslash
    };
    for (auto const& text : cases) {
        SCOPED_TRACE(text.substr(0, 60) + " ... " + text.substr(text.size() - std::min<size_t>(text.size(), 20)));
        auto ours = Json::parse(text);
        auto theirs = reference::parse(text);
        ASSERT_EQ(ours.has_value(), theirs.has_value()) << (ours ? theirs.error().message : ours.error().message);
        if (!ours) {
            EXPECT_EQ(ours.error().message, theirs.error().message);
            continue;
        }
        EXPECT_TRUE(identical(*ours, *theirs));
        EXPECT_EQ(ours->stringify(), reference::stringify(*theirs));
    }
}

// The parser reserves for each container the size last seen in the same place. Siblings that grow, shrink,
// repeat keys or pass the reservation cap must still come out exactly as the original reads them.
TEST(Json, SiblingsOfChangingSizeAgreeWithTheOriginal)
{
    // With repeat the keys cycle through k0, k1 and k2, so any object with more than three members
    // repeats keys.
    auto object_of = [](size_t n, bool repeat) {
        std::string out = "{";
        for (size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += "\"k" + std::to_string(repeat ? i % 3 : i) + "\":[" + std::to_string(i) + "]";
        }
        return out + "}";
    };
    auto array_of = [](size_t n) {
        std::string out = "[";
        for (size_t i = 0; i < n; ++i)
            out += (i ? ",\"" : "\"") + std::string(i % 20, 'x') + "\"";
        return out + "]";
    };
    struct Case {
        const char* name;
        std::vector<size_t> sizes; // one sibling of each size, in this order
    };
    const Case cases[] = {
        {"growing", {0, 1, 2, 5, 9, 17, 40}},
        {"shrinking", {40, 17, 9, 5, 2, 1, 0}},
        {"past the reservation cap", {300, 1, 300, 257, 256, 255}},
        {"alternating", {1, 30, 1, 30, 2, 29}},
    };
    for (auto const& c : cases) {
        for (bool repeat : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (repeat ? ", repeated keys" : ""));
            std::string text = "[";
            for (size_t i = 0; i < c.sizes.size(); ++i) {
                if (i) text += ',';
                // Each sibling holds an object and a list of size sizes[i], plus a nested object
                // of the mirrored size. Containers in the same place therefore change size from
                // one sibling to the next.
                text += "{\"record\":" + object_of(c.sizes[i], repeat) + ",\"list\":" + array_of(c.sizes[i]) + ",\"nested\":["
                    + object_of(c.sizes[c.sizes.size() - 1 - i], repeat) + "]}";
            }
            text += "]";
            auto ours = Json::parse(text);
            auto theirs = reference::parse(text);
            ASSERT_TRUE(ours && theirs);
            ASSERT_TRUE(identical(*ours, *theirs));
            EXPECT_EQ(ours->stringify(), reference::stringify(*theirs));
        }
    }
}

TEST(Json, NumbersReadAndWrittenLikeTheOriginal)
{
    // Random doubles in the spellings a writer produces, and integers near 2^53 either side.
    std::mt19937_64 random(42);
    for (int round = 0; round < 20000; ++round) {
        double n;
        uint64_t bits = random();
        std::memcpy(&n, &bits, sizeof n);
        if (!std::isfinite(n)) continue;
        // A quarter of the rounds use a 53-bit integer scaled by 2^-40 to 2^39. Another quarter
        // use integers within 32 of 2^53, negative on every other such round.
        if (round % 4 == 0) n = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 80) - 40);
        if (round % 4 == 1) n = static_cast<double>((int64_t(1) << 53) + static_cast<int64_t>(random() % 64) - 32) * (round % 8 == 1 ? -1 : 1);
        char buffer[64];
        for (auto format : {std::chars_format::general, std::chars_format::scientific, std::chars_format::fixed}) {
            // round % 20 sets the precision, 0 to 19, for all three formats. Spellings that do not
            // fit the buffer are skipped.
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n, format, round % 20);
            if (ec != std::errc()) continue;
            std::string text(buffer, end);
            SCOPED_TRACE(text);
            auto ours = Json::parse(text);
            auto theirs = reference::parse(text);
            ASSERT_TRUE(ours && theirs);
            ASSERT_TRUE(identical(*ours, *theirs));
            std::string written;
            // Compares only the number writers, on the parsed double.
            json::append_number(written, ours->as_number());
            std::string expected;
            reference::append_number(expected, theirs->as_number());
            ASSERT_EQ(written, expected);
        }
    }
}

TEST(Json, NumbersBuiltInCode)
{
    // Negative zero writes as 0 and non-finite values as null, while number_to_string spells them
    // out.
    EXPECT_EQ(Json(-0.0).stringify(), "0");
    EXPECT_EQ(Json(NAN).stringify(), "null");
    EXPECT_EQ(Json(-INFINITY).stringify(), "null");
    EXPECT_EQ(Json(0.1 + 0.2).stringify(), "0.30000000000000004");
    EXPECT_EQ(json::number_to_string(NAN), "NaN");
    EXPECT_EQ(json::number_to_string(-INFINITY), "-Infinity");
    // A parsed 1e400 stays infinite so that checks can refuse it.
    auto big = Json::parse("[1e400,-1e400,1e-400]");
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf(big->as_array()[0].as_number()));
    EXPECT_LT(big->as_array()[1].as_number(), 0);
    // 1e-400 underflows to zero instead of failing.
    EXPECT_EQ(big->as_array()[2].as_number(), 0);
}

TEST(Text, Utf16Length)
{
    // Each of these two characters is one UTF-16 unit, and a character outside the BMP counts as
    // two.
    EXPECT_EQ(text::utf16_length("ᴍ↓"), 2u);
    EXPECT_EQ(text::utf16_length("😀a"), 3u);
    EXPECT_EQ(text::utf16_length("\xED\xA0\x80"), 1u);  // a lone surrogate
    EXPECT_EQ(text::utf16_length(""), 0u);
}

TEST(Text, DecodesLikeTextDecoder)
{
    // Expected texts from node's TextDecoder, which replaces the maximal valid prefix once.
    struct {
        const char* bytes;
        const char* text;
    } table[] = {
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xC0\x80", "\uFFFD\uFFFD"},
        {"a\xF4\x90\x80\x80", "a\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE2\x82" "A", "\uFFFD" "A"},
        {"\xFF" "a", "\uFFFD" "a"},
        {"ok é", "ok é"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(text::decode_utf8_lossy(row.bytes), row.text);
    }
}


TEST(Text, ValidatesUtf8LikeIcu)
{
    // Each case at several offsets, so sequences start, end and straddle the 16-byte blocks.
    const char* table[] = {"é", "中文", "👋", "\xC3", "\xE4\xB8", "\xF0\x9F\x91", "\xED\xA0\x80", "\xED\x9F\xBF",
        "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF",
        "\xF5\x80\x80\x80", "\xFF", "\x80", "\xC3\xA9\xA9", "\xE4\xB8" "a", "\xEF\xBF\xBD"};
    // Preflights with no destination. Only the two invalid-character codes count as invalid, so
    // the buffer-overflow status that preflighting reports is taken as valid.
    auto icu_valid = [](const std::string& bytes) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
        return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
    };
    for (const char* piece : table) {
        for (size_t before : {0, 1, 13, 14, 15, 16, 31}) {
            for (size_t after : {0, 1, 17}) {
                std::string bytes = std::string(before, 'a') + piece + std::string(after, 'b');
                SCOPED_TRACE(testing::Message() << piece << " at " << before << " + " << after);
                EXPECT_EQ(text::is_valid_utf8(bytes), icu_valid(bytes));
            }
        }
    }
    // Random mixes of valid characters with a byte flipped now and then, checked against ICU.
    std::mt19937 rng(7);
    const char* pieces[] = {"a", "bc ", "é", "中", "👋", "\xF4\x8F\xBF\xBF", "\n"};
    int invalid = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        for (int k = rng() % 60; k > 0; --k)
            bytes += pieces[rng() % std::size(pieces)];
        // Half the time one byte is overwritten with a random value, which may or may not break
        // the text.
        if (!bytes.empty() && rng() % 2) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        bool expected = icu_valid(bytes);
        invalid += !expected;
        ASSERT_EQ(text::is_valid_utf8(bytes), expected) << testing::PrintToString(bytes);
    }
    EXPECT_GT(invalid, 300); // the flips really made invalid inputs
}

}
