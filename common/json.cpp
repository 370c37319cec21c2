#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "common/text.h"

namespace larkspan {

JsonObject::JsonObject(std::initializer_list<JsonMember> members)
{
    for (auto const& m : members)
        set(m.first, m.second);
}

const Json* JsonObject::find(std::string_view key) const
{
    for (auto const& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

Json* JsonObject::find(std::string_view key)
{
    for (auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

void JsonObject::set(std::string key, Json value)
{
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members_.emplace_back(std::move(key), std::move(value));
}

void JsonObject::append(std::string key, Json value) { members_.emplace_back(std::move(key), std::move(value)); }

bool JsonObject::erase(std::string_view key)
{
    auto it = std::find_if(members_.begin(), members_.end(), [&](auto const& m) { return m.first == key; });
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
}

bool JsonObject::operator==(const JsonObject& other) const
{
    if (size() != other.size()) return false;
    for (auto const& [key, value] : members_) {
        auto const* theirs = other.find(key);
        if (!theirs || !(*theirs == value)) return false;
    }
    return true;
}

bool Json::operator==(const Json& other) const
{
    if (type() != other.type()) return false;
    switch (type()) {
    case Type::Null: return true;
    case Type::Bool: return as_bool() == other.as_bool();
    case Type::Number: return as_number() == other.as_number();
    case Type::String: return as_string() == other.as_string();
    case Type::Array: return as_array() == other.as_array();
    case Type::Object: return as_object() == other.as_object();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) { }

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

    bool parse_literal(std::string_view word, Json value, Json& out)
    {
        for (size_t i = 0; i < word.size(); ++i, ++pos_)
            if (pos_ >= text_.size() || text_[pos_] != word[i]) return unexpected();
        out = std::move(value);
        return true;
    }

    bool digits()
    {
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        return pos_ > start;
    }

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
            if (pos_ > start && pos_ < text_.size()) return error(message_at("No number after minus sign", pos_));
            return unexpected();
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) {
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
        auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves the value alone; strtod gives the infinity or zero JavaScript would.
            std::string copy(text_.substr(start, pos_ - start));
            value = std::strtod(copy.c_str(), nullptr);
        }
        out = Json(value);
        return true;
    }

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

    bool parse_array(Json& out, int depth)
    {
        if (depth >= Json::max_depth) return error(message_at("Maximum nesting depth exceeded", pos_));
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

    bool parse_object(Json& out, int depth)
    {
        if (depth >= Json::max_depth) return error(message_at("Maximum nesting depth exceeded", pos_));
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

}

Result<Json> Json::parse(std::string_view text) { return Parser(text).parse_document(); }

// ---------------------------------------------------------------------------------------------
// Serialising

namespace json {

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
    char digits[24];
    int k = 0;
    char* p = buf;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    int exponent = std::atoi(p + 1);
    int point = exponent + 1; // position of the decimal point relative to the digits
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

std::string number_to_string(double n)
{
    std::string s;
    append_number(s, n);
    return s;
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

bool is_array_index(std::string_view key)
{
    if (key.empty() || key.size() > 10) return false;
    if (key.size() > 1 && key[0] == '0') return false;
    uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v < 4294967295ULL;
}

}

namespace {

void newline(std::string& out, std::string_view gap, int depth)
{
    out += '\n';
    for (int i = 0; i < depth; ++i)
        out.append(gap);
}

void write(const Json& value, std::string& out, std::string_view gap, int depth);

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
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
            return a->first.size() != b->first.size() ? a->first.size() < b->first.size() : a->first < b->first;
        });
        for (auto const& m : object)
            if (!json::is_array_index(m.first)) order.push_back(&m);
    }
    bool first = true;
    auto emit = [&](const JsonMember& m) {
        if (!first) out += ',';
        first = false;
        if (!gap.empty()) newline(out, gap, depth + 1);
        json::append_quoted(out, m.first);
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

void write(const Json& value, std::string& out, std::string_view gap, int depth)
{
    switch (value.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += value.as_bool() ? "true" : "false"; break;
    case Json::Type::Number:
        if (std::isfinite(value.as_number())) json::append_number(out, value.as_number());
        else out += "null";
        break;
    case Json::Type::String: json::append_quoted(out, value.as_string()); break;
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

}

void Json::stringify_to(std::string& out, std::string_view gap) const { write(*this, out, gap.substr(0, 10), 0); }

std::string Json::stringify(std::string_view gap) const
{
    std::string out;
    stringify_to(out, gap);
    return out;
}

}
