/*
 * Converts between JSON values and two PHP data forms: PHP source literals (array(...) or [...],
 * quoted strings, numbers, true, false, null) and the serialize format (N;, b:, i:, d:, s:, a:).
 * read_php_literal peels an optional "<?php" opener, "?>" closer and "return" before LiteralReader
 * parses, while unserialize_php hands trimmed text to Unserializer. Both readers gather array
 * members in PhpArray, which yields a JSON array when the keys run 0..n-1 in order and an object
 * otherwise. The writers walk the Json recursively and emit object members in JavaScript
 * enumeration order. Both directions share the value count, nesting depth and 2^53-1 integer
 * bounds defined below.
 */
#include "ops/data/php.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

// Each read_value call counts one value, so reading fails on the 100001st value of a document.
constexpr size_t value_limit = 100000;
// Nesting bound shared by both readers and both writers; only arrays and objects count toward it.
constexpr int depth_limit = 100;
// 2^53-1, the largest integer a double holds exactly; integer input or output beyond it fails
// instead of losing precision.
constexpr double max_safe = 9007199254740991.0;
constexpr char too_complex[] = "PHP data is too complex";

constexpr auto is_space = ascii::is_c_space;

std::string_view trim(std::string_view s) { return ascii::trim(s, is_space); }

// The prefix must be lowercase: each input byte has bit 0x20 set before comparing, so "ARRAY("
// matches "array", and the non-letters in "<?php" are unchanged by it.
bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if ((s[i] | 0x20) != prefix[i]) return false;
    return true;
}

// A key that PHP and the serialize format treat as an integer: decimal, no leading zeros, safe.
bool is_integer_key(std::string_view key, int64_t* value = nullptr)
{
    // Examples: "12" gives 12, "-5" gives -5, while "", "-", "007" and "-0" are rejected; at most
    // 16 digits keeps n well inside int64 during the loop.
    size_t i = key.starts_with('-') ? 1 : 0;
    if (i == key.size() || key.size() - i > 16) return false;
    if (key[i] == '0' && (key.size() - i > 1 || i == 1)) return false;
    int64_t n = 0;
    for (size_t j = i; j < key.size(); ++j) {
        if (key[j] < '0' || key[j] > '9') return false;
        n = n * 10 + (key[j] - '0');
    }
    // Sixteen digits can still exceed 2^53-1 (for example 9999999999999999), so the magnitude is
    // checked separately.
    if (static_cast<double>(n) > max_safe) return false;
    if (value) *value = i ? -n : n;
    return true;
}

// Members of a PHP array as they are read: insertion order, replaced in place on a repeated key.
class PhpArray {
public:
    void set(std::string key, Json value)
    {
        // try_emplace keeps the first position of a key, so a repeated key replaces the value but
        // not the place: keys a, b, a end as [a, b] holding the later a.
        auto [it, inserted] = index_.try_emplace(key, members_.size());
        if (!inserted) {
            members_[it->second].second = std::move(value);
            return;
        }
        members_.emplace_back(std::move(key), std::move(value));
    }

    Json finish()
    {
        // A list needs key i to equal the decimal text of i at every position: keys "0","1","2"
        // give an array, "1","0" give an object because order counts, and no members give an empty
        // array.
        bool list = true;
        for (size_t i = 0; i < members_.size() && list; ++i)
            list = members_[i].first == std::to_string(i);
        if (list) {
            JsonArray items;
            items.reserve(members_.size());
            for (auto& member : members_) items.push_back(std::move(member.second));
            return Json(std::move(items));
        }
        JsonObject object;
        object.reserve(members_.size());
        for (auto& member : members_) object.append(std::move(member.first), std::move(member.second));
        return Json(std::move(object));
    }

private:
    std::vector<std::pair<std::string, Json>> members_;
    std::unordered_map<std::string, size_t> index_;
};

// Recursive-descent reader over PHP literal text; pos_ is the cursor into s_ and values_ counts
// values read for value_limit.
class LiteralReader {
public:
    explicit LiteralReader(std::string_view text) : s_(text) { }

    Result<Json> read_document()
    {
        auto value = TRY(read_value(0));
        skip_space();
        // One optional semicolon after the value, as in "return [...];", then only whitespace may
        // follow.
        if (pos_ < s_.size() && s_[pos_] == ';') ++pos_;
        skip_space();
        if (pos_ < s_.size()) return fail("Unexpected PHP input at " + std::to_string(pos_));
        return value;
    }

private:
    void skip_space()
    {
        while (pos_ < s_.size() && is_space(s_[pos_]))
            ++pos_;
    }

    // The byte after the word must not continue an identifier, so "nullx" is not null; bytes at or
    // above 0x80 count as identifier bytes.
    bool word_at(std::string_view word) const
    {
        if (!starts_with_nocase(s_.substr(pos_), word)) return false;
        size_t end = pos_ + word.size();
        if (end >= s_.size()) return true;
        char c = s_[end];
        return !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80);
    }

    Result<Json> read_value(int depth)
    {
        if (++values_ > value_limit) return fail(too_complex);
        skip_space();
        if (pos_ >= s_.size()) return unsupported();
        char c = s_[pos_];
        if (c == '[') {
            ++pos_;
            // depth rises only on entering an array, and read_array checks it against depth_limit.
            return read_array(']', depth + 1);
        }
        // "array" must be followed by optional whitespace and "("; otherwise pos_ is left
        // unchanged and the text falls through, so "arrayx" ends as unsupported.
        if (starts_with_nocase(s_.substr(pos_), "array")) {
            size_t p = pos_ + 5;
            while (p < s_.size() && is_space(s_[p]))
                ++p;
            if (p < s_.size() && s_[p] == '(') {
                pos_ = p + 1;
                return read_array(')', depth + 1);
            }
        }
        if (c == '\'') return Json(TRY(read_single()));
        if (c == '"') return Json(TRY(read_double()));
        if (word_at("true")) return pos_ += 4, Json(true);
        if (word_at("false")) return pos_ += 5, Json(false);
        if (word_at("null")) return pos_ += 4, Json(nullptr);
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return read_number();
        return unsupported();
    }

    std::unexpected<Error> unsupported() const { return fail("Only PHP data literals are supported at " + std::to_string(pos_)); }

    Result<Json> read_number()
    {
        size_t start = pos_, p = pos_;
        auto digit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
        // Grammar: optional sign, digits, optional fraction, optional exponent; "+" is accepted
        // and strtod reads it.
        if (s_[p] == '+' || s_[p] == '-') ++p;
        size_t int_start = p;
        while (digit(p))
            ++p;
        size_t int_digits = p - int_start, frac_digits = 0;
        bool fraction = false, exponent = false;
        // A dot starts a fraction only after digits or before one: "1." and ".5" are numbers,
        // while a lone "." ends as unsupported.
        if (p < s_.size() && s_[p] == '.' && (int_digits > 0 || digit(p + 1))) {
            fraction = true;
            ++p;
            while (digit(p))
                ++p, ++frac_digits;
        }
        if (int_digits == 0 && frac_digits == 0) return unsupported();
        // The exponent is taken only when digits follow, so in "1e" the "e" is left for the
        // caller, which then fails on it.
        if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
            size_t q = p + 1;
            if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
            if (digit(q)) {
                exponent = true;
                while (digit(q))
                    ++q;
                p = q;
            }
        }
        pos_ = p;
        std::string text(s_.substr(start, p - start));
        double value;
        // Integers with a leading zero are octal, as in PHP: "017" gives 15, "-017" gives -15,
        // "089" fails on the 8; a lone "0" has one digit and stays decimal.
        if (!fraction && !exponent && int_digits > 1 && s_[int_start] == '0') {
            value = 0;
            for (size_t i = int_start; i < p; ++i) {
                if (s_[i] > '7') return fail("Invalid PHP octal integer");
                value = value * 8 + (s_[i] - '0');
            }
            if (s_[start] == '-') value = -value;
        } else {
            value = std::strtod(text.c_str(), nullptr);
        }
        // Plain integers must stay within max_safe; values with a fraction or exponent need only
        // be finite, so "1e20" passes and "1e400" fails.
        if (!std::isfinite(value) || (!fraction && !exponent && std::fabs(value) > max_safe))
            return fail("PHP number exceeds JSON precision");
        return Json(value);
    }

    Result<std::string> read_single()
    {
        std::string out;
        ++pos_;
        while (true) {
            if (pos_ >= s_.size()) return fail("Unterminated PHP string");
            char c = s_[pos_++];
            if (c == '\'') return out;
            if (c == '\\') {
                if (pos_ >= s_.size()) return fail("Unterminated PHP string");
                char next = s_[pos_];
                if (next == '\\' || next == '\'') {
                    out += next;
                    ++pos_;
                    continue;
                }
            }
            out += c;
        }
    }

    Result<std::string> read_double()
    {
        std::string out;
        // Set when a \x or octal escape may have written an arbitrary byte; only such strings are
        // passed through decode_utf8 before returning.
        bool raw = false;
        ++pos_;
        auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        };
        while (true) {
            if (pos_ >= s_.size()) return fail("Unterminated PHP string");
            char c = s_[pos_++];
            if (c == '"') break;
            // An unescaped "$" fails outright, because variables inside double quotes are not
            // evaluated here.
            if (c == '$') return fail("PHP interpolation is not supported");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return fail("Unterminated PHP string");
            char e = s_[pos_++];
            switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '$': out += '$'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'e': out += '\x1B'; break;
            case 'f': out += '\f'; break;
            case 'x': {
                int value = 0, digits = 0;
                // One or two hex digits are taken: "\x41" gives 'A', and "\x4G" gives byte 4
                // followed by 'G'.
                while (digits < 2 && pos_ < s_.size() && hex(s_[pos_]) >= 0)
                    value = value * 16 + hex(s_[pos_++]), ++digits;
                if (digits == 0) return fail("Invalid PHP hex escape");
                out += static_cast<char>(value);
                raw = true;
                break;
            }
            case 'u': {
                if (pos_ >= s_.size() || s_[pos_] != '{') return fail("Invalid PHP Unicode escape");
                size_t p = pos_ + 1;
                uint64_t value = 0;
                while (p < s_.size() && hex(s_[p]) >= 0 && value <= 0x10FFFF)
                    value = value * 16 + static_cast<uint64_t>(hex(s_[p++]));
                if (p == pos_ + 1 || p >= s_.size() || s_[p] != '}' || value > 0x10FFFF) return fail("Invalid PHP Unicode escape");
                if (value >= 0xD800 && value <= 0xDFFF) return fail("Invalid PHP Unicode scalar");
                text::append_code_point(out, static_cast<uint32_t>(value));
                pos_ = p + 1;
                break;
            }
            default:
                // Up to three octal digits; "\101" gives 'A', and "\777" (511) is masked to byte
                // 255.
                if (e >= '0' && e <= '7') {
                    int value = e - '0', digits = 1;
                    while (digits < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7')
                        value = value * 8 + (s_[pos_++] - '0'), ++digits;
                    out += static_cast<char>(value & 0xFF);
                    raw = true;
                    break;
                }
                // Unknown escapes such as "\q" keep both the backslash and the character.
                out += '\\';
                out += e;
                break;
            }
        }
        if (raw) return decode_utf8(out);
        return out;
    }

    Result<Json> read_array(char close, int depth)
    {
        if (depth > depth_limit) return fail(too_complex);
        PhpArray array;
        // next_key is the automatic index PHP would assign next: one past the largest non-negative
        // integer key so far, so ['x', 3 => 'y', 'z'] gets keys 0, 3, 4 and becomes an object.
        int64_t next_key = 0;
        while (true) {
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == close) {
                ++pos_;
                return array.finish();
            }
            Json first = TRY(read_value(depth));
            skip_space();
            std::string key;
            // Keys convert like PHP array keys: strings as they are, null to "", true and false to
            // "1" and "0", numbers truncated so 1.7 becomes "1"; arrays as keys fail.
            if (s_.substr(pos_, 2) == "=>") {
                pos_ += 2;
                switch (first.type()) {
                case Json::Type::String: key = first.as_string(); break;
                case Json::Type::Null: key = ""; break;
                case Json::Type::Bool: key = first.as_bool() ? "1" : "0"; break;
                case Json::Type::Number: key = json::number_to_string(std::trunc(first.as_number())); break;
                default: return fail("Invalid PHP array key");
                }
                first = TRY(read_value(depth));
                skip_space();
            } else {
                key = std::to_string(next_key);
            }
            int64_t n;
            // Negative keys never raise next_key, since n starts below it; the string key "5"
            // raises it just as 5 does.
            if (is_integer_key(key, &n) && n >= next_key) next_key = n + 1;
            array.set(std::move(key), std::move(first));
            // After a comma the loop looks for the closing bracket first, so a trailing comma as
            // in [1, 2,] is accepted.
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            // Without a comma only the closing bracket may follow; the loop's top then consumes it
            // and finishes the array.
            if (pos_ < s_.size() && s_[pos_] == close) continue;
            return fail("Expected , at " + std::to_string(pos_));
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t values_ = 0;
};

// Members in the order a JavaScript object enumerates them.
std::vector<const JsonMember*> ordered_members(const JsonObject& object)
{
    std::vector<std::pair<uint64_t, const JsonMember*>> indices;
    std::vector<const JsonMember*> members;
    for (auto const& member : object)
        if (json::is_array_index(member.first)) indices.emplace_back(std::stoull(member.first), &member);
    std::sort(indices.begin(), indices.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto const& entry : indices) members.push_back(entry.second);
    for (auto const& member : object)
        if (!json::is_array_index(member.first)) members.push_back(&member);
    return members;
}

void append_php_string(std::string& out, std::string_view s)
{
    // Escapes only backslash and single quote, the two escapes read_single understands, so the
    // string reads back unchanged.
    out += '\'';
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
}

// Writes short-bracket form, two spaces of indent per level; every object key is written quoted,
// even "1", which still reads back as key "1".
Result<void> write_literal(std::string& out, const Json& value, int depth)
{
    switch (value.type()) {
    case Json::Type::Null: out += "null"; return {};
    case Json::Type::Bool: out += value.as_bool() ? "true" : "false"; return {};
    case Json::Type::Number: json::append_number(out, value.as_number()); return {};
    case Json::Type::String: append_php_string(out, value.as_string()); return {};
    default: break;
    }
    // Scalars are written before this check, so only containers count toward the depth limit.
    if (depth >= depth_limit) return fail(too_complex);
    bool empty = value.is_array() ? value.as_array().empty() : value.as_object().empty();
    // Empty arrays and empty objects are both written as "[]", so an empty object reads back as an
    // empty array.
    if (empty) {
        out += "[]";
        return {};
    }
    // At depth 0 members are indented two spaces and the closing bracket sits at column 0, the
    // parent's indent.
    std::string indent(static_cast<size_t>(depth) * 2 + 2, ' ');
    out += "[\n";
    bool first = true;
    if (value.is_array()) {
        for (auto const& item : value.as_array()) {
            if (!first) out += ",\n";
            first = false;
            out += indent;
            TRY(write_literal(out, item, depth + 1));
        }
    } else {
        for (auto const* member : ordered_members(value.as_object())) {
            if (!first) out += ",\n";
            first = false;
            out += indent;
            append_php_string(out, member->first);
            out += " => ";
            TRY(write_literal(out, member->second, depth + 1));
        }
    }
    out += '\n';
    out.append(indent.size() - 2, ' ');
    out += ']';
    return {};
}

// ---- serialize ----

void append_serialized_string(std::string& out, std::string_view s)
{
    // The length is the byte count of s, which is what Unserializer reads a string by.
    out += "s:" + std::to_string(s.size()) + ":\"";
    out += s;
    out += "\";";
}

void append_serialized_key(std::string& out, std::string_view key)
{
    // Integer-like keys become i: entries: "7" gives i:7;, while "07" stays s:2:"07";.
    if (is_integer_key(key)) out += "i:" + std::string(key) + ";";
    else append_serialized_string(out, key);
}

Result<void> serialize(std::string& out, const Json& value, int depth)
{
    switch (value.type()) {
    case Json::Type::Null: out += "N;"; return {};
    case Json::Type::Bool: out += value.as_bool() ? "b:1;" : "b:0;"; return {};
    case Json::Type::Number: {
        double n = value.as_number();
        // Finite whole numbers become integers (3.0 gives i:3;), anything else a double (2.5 gives
        // d:2.5;); non-finite values also take the d: path.
        if (std::isfinite(n) && n == std::trunc(n)) {
            if (std::fabs(n) > max_safe) return fail("PHP integer exceeds JSON precision");
            out += "i:" + std::to_string(static_cast<int64_t>(n)) + ";";
        } else {
            out += "d:";
            json::append_number(out, n);
            out += ';';
        }
        return {};
    }
    case Json::Type::String: append_serialized_string(out, value.as_string()); return {};
    default: break;
    }
    if (depth >= depth_limit) return fail(too_complex);
    if (value.is_array()) {
        auto const& items = value.as_array();
        // Arrays are written with explicit keys i:0; through i:n-1; followed by each item.
        out += "a:" + std::to_string(items.size()) + ":{";
        for (size_t i = 0; i < items.size(); ++i) {
            out += "i:" + std::to_string(i) + ";";
            TRY(serialize(out, items[i], depth + 1));
        }
    } else {
        auto const& object = value.as_object();
        out += "a:" + std::to_string(object.size()) + ":{";
        for (auto const* member : ordered_members(object)) {
            append_serialized_key(out, member->first);
            TRY(serialize(out, member->second, depth + 1));
        }
    }
    out += '}';
    return {};
}

// ---- unserialize ----

class Unserializer {
public:
    explicit Unserializer(std::string_view bytes) : s_(bytes) { }

    // The whole input must be consumed; a valid value followed by more bytes fails.
    Result<Json> read_document()
    {
        auto value = TRY(read_value(0));
        if (pos_ != s_.size()) return fail("Trailing serialized PHP data");
        return value;
    }

private:
    Result<void> expect(char c)
    {
        if (pos_ >= s_.size()) return fail("Truncated PHP data");
        if (s_[pos_] != c) return fail("Invalid serialized PHP delimiter");
        ++pos_;
        return {};
    }

    // The text up to the next delimiter, which must be `end`.
    Result<std::string_view> token(char end)
    {
        // Scanning stops at the first of ; : { } " and that byte must be `end`: at "5:" with end
        // ':' the token is "5".
        size_t start = pos_;
        while (pos_ < s_.size() && std::string_view(";:{}\"").find(s_[pos_]) == std::string_view::npos)
            ++pos_;
        std::string_view text = s_.substr(start, pos_ - start);
        TRY(expect(end));
        return text;
    }

    Result<size_t> length(char end)
    {
        auto text = TRY(token(end));
        // Digits only, at most 16; an empty length or a sign fails.
        if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789") != std::string_view::npos)
            return fail("Invalid PHP length");
        size_t n = std::stoull(std::string(text));
        // A length larger than the whole input cannot be satisfied, and capping it keeps pos_ + n
        // from overflowing later.
        if (n > s_.size()) return fail("Invalid PHP length");
        return n;
    }

    Result<Json> number(char type)
    {
        auto text = TRY(token(';'));
        size_t i = 0, n = text.size();
        auto digits = [&] {
            size_t from = i;
            while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
            return i - from;
        };
        bool ok;
        // Integers allow only a leading '-' then digits, so "i:+1;" fails; doubles allow a sign,
        // fraction and exponent, so "d:.5;" passes and "d:1e;" fails, as do INF and NAN.
        if (type == 'i') {
            if (i < n && text[i] == '-') ++i;
            ok = digits() > 0 && i == n;
        } else {
            if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
            size_t whole = digits(), fraction = 0;
            if (i < n && text[i] == '.') {
                ++i;
                fraction = digits();
            }
            ok = whole + fraction > 0;
            if (ok && i < n && (text[i] == 'e' || text[i] == 'E')) {
                ++i;
                if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
                ok = digits() > 0;
            }
            ok = ok && i == n;
        }
        if (!ok) return fail("Invalid or imprecise PHP number");
        double value = std::strtod(std::string(text).c_str(), nullptr);
        // Integers beyond max_safe fail; doubles need only be finite.
        if (!std::isfinite(value) || (type == 'i' && std::fabs(value) > max_safe)) return fail("Invalid or imprecise PHP number");
        return Json(value);
    }

    Result<Json> read_value(int depth)
    {
        if (++values_ > value_limit) return fail(too_complex);
        if (pos_ >= s_.size()) return fail("Truncated PHP data");
        // Each value starts with a one-byte type; all but N are followed by ':'.
        char type = s_[pos_++];
        if (type == 'N') {
            TRY(expect(';'));
            return Json(nullptr);
        }
        // Any other type byte, such as those for objects or references, fails here.
        if (std::string_view("bidsa").find(type) == std::string_view::npos) return fail("PHP objects and references are not supported");
        TRY(expect(':'));
        switch (type) {
        case 'b': {
            auto text = TRY(token(';'));
            if (text != "0" && text != "1") return fail("Invalid PHP boolean");
            return Json(text == "1");
        }
        case 'i':
        case 'd':
            return number(type);
        case 's': {
            size_t n = TRY(length(':'));
            TRY(expect('"'));
            // The string body is read by its byte count rather than by token, so it may hold ';',
            // ':' or '"' freely.
            if (pos_ + n > s_.size()) return fail("Truncated PHP string");
            auto text = TRY(decode_utf8(s_.substr(pos_, n)));
            pos_ += n;
            TRY(expect('"'));
            TRY(expect(';'));
            return Json(std::move(text));
        }
        default: break;
        }
        if (depth + 1 > depth_limit) return fail(too_complex);
        size_t count = TRY(length(':'));
        TRY(expect('{'));
        PhpArray array;
        for (size_t i = 0; i < count; ++i) {
            // Keys must begin with s, i or d; when the input has already ended, read_value reports
            // it as truncated.
            if (pos_ < s_.size() && s_[pos_] != 's' && s_[pos_] != 'i' && s_[pos_] != 'd') return fail("Invalid PHP key");
            Json key = TRY(read_value(depth + 1));
            // Numeric keys become their number_to_string text so PhpArray can compare them with
            // the decimal positions when deciding between array and object.
            std::string name = key.is_string() ? key.as_string() : json::number_to_string(key.as_number());
            array.set(std::move(name), TRY(read_value(depth + 1)));
        }
        TRY(expect('}'));
        return array.finish();
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t values_ = 0;
};

}

Result<Json> read_php_literal(std::string_view input)
{
    // Removes a case-insensitive "<?php" opener, a trailing "?>" and a "return" followed by
    // whitespace, in that order; "return" must be lowercase, and spaces before "?>" are skipped
    // later by read_document.
    std::string_view text = trim(input);
    if (starts_with_nocase(text, "<?php")) {
        text.remove_prefix(5);
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    }
    if (text.ends_with("?>")) text.remove_suffix(2);
    if (text.starts_with("return") && text.size() > 6 && is_space(text[6])) {
        text.remove_prefix(6);
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    }
    return LiteralReader(text).read_document();
}

// Output follows write_literal's layout and fails only past the depth limit.
Result<std::string> write_php_literal(const Json& value)
{
    std::string out;
    TRY(write_literal(out, value, 0));
    return out;
}

// Fails on integers beyond max_safe or nesting past the depth limit.
Result<std::string> serialize_php(const Json& value)
{
    std::string out;
    TRY(serialize(out, value, 0));
    return out;
}

Result<Json> unserialize_php(std::string_view text)
{
    // Surrounding whitespace is trimmed first; inside the data, read_document requires every byte
    // to be consumed.
    return Unserializer(trim(text)).read_document();
}

}
