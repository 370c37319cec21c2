/*
 * Gives operation arguments JavaScript's conversions of JSON values: whitespace trimming, string
 * to number, ToString, ToNumber and truthiness, and the Args accessors built on them.
 * string_to_number trims ECMAScript whitespace, sends 0x, 0o and 0b prefixes to parse_radix, and
 * otherwise checks a decimal literal before handing it to strtod. Args keeps the argument object
 * and looks at its "text" member once, either pointing at an existing string or holding its
 * converted text.
 */
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"
#include "ops/support/text.h"

namespace larkspan::ops {

// ECMAScript StrWhiteSpaceChar: WhiteSpace and LineTerminator.
bool is_js_space(uint32_t cp)
{
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Bytes of leading whitespace, decoded one code point at a time because several of the spaces are
// multibyte; U+00A0 is two bytes.
size_t js_space_prefix(std::string_view s)
{
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!is_js_space(text::next_code_point(s, next))) break;
        pos = next;
    }
    return pos;
}

// Steps back from end over at most three continuation bytes (10xxxxxx) to the start of the last
// code point; end must be above zero.
size_t previous_boundary(std::string_view s, size_t end)
{
    size_t back = end - 1;
    while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80 && end - back < 4)
        --back;
    return back;
}

size_t js_space_suffix(std::string_view s)
{
    size_t end = s.size();
    while (end > 0) {
        size_t back = previous_boundary(s, end);
        size_t probe = back;
        // The code point must decode back exactly to end; otherwise the bytes before end were not
        // one whole character and trimming stops.
        if (!is_js_space(text::next_code_point(s, probe)) || probe != end) break;
        end = back;
    }
    return s.size() - end;
}

std::string_view trim_js_space(std::string_view s)
{
    s.remove_prefix(js_space_prefix(s));
    s.remove_suffix(js_space_suffix(s));
    return s;
}

namespace {

// Radix 2, 8 or 16. The digits are rewritten as hexadecimal and read by strtod, so a long
// value is rounded once, to the nearest double, as ToNumber requires.
double parse_radix(std::string_view digits, int radix)
{
    if (digits.empty()) return NAN;
    // Each digit becomes this many bits; "17" in radix 8 becomes 001 111.
    const int bits = radix == 16 ? 4 : radix == 8 ? 3 : 1;
    std::string binary;
    binary.reserve(digits.size() * bits);
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
        if (d >= radix) return NAN;
        for (int b = bits - 1; b >= 0; --b)
            binary += static_cast<char>('0' + ((d >> b) & 1));
    }
    // Pads on the left to whole nibbles: "001111" becomes "00001111", read as "0x0f", 15.
    binary.insert(0, (4 - binary.size() % 4) % 4, '0');
    std::string hex = "0x";
    for (size_t i = 0; i < binary.size(); i += 4)
        hex += "0123456789abcdef"[(binary[i] - '0') * 8 + (binary[i + 1] - '0') * 4 + (binary[i + 2] - '0') * 2 + (binary[i + 3] - '0')];
    return std::strtod(hex.c_str(), nullptr);
}

}

double string_to_number(std::string_view input)
{
    std::string_view s = trim_js_space(input);
    if (s.empty()) return 0;
    // A prefix needs at least one digit after it: "0x" alone goes to the decimal check and gives
    // NaN, as does a signed "-0x10".
    if (s.size() > 2 && s[0] == '0') {
        char p = s[1] | 0x20;
        if (p == 'x') return parse_radix(s.substr(2), 16);
        if (p == 'o') return parse_radix(s.substr(2), 8);
        if (p == 'b') return parse_radix(s.substr(2), 2);
    }
    // StrDecimalLiteral: optional sign, then Infinity or digits with optional fraction and exponent.
    std::string_view rest = s;
    bool negative = ascii::take_sign(rest);
    // Only this exact spelling; "inf" or "INFINITY" have no digits and give NaN.
    if (rest == "Infinity") return negative ? -INFINITY : INFINITY;
    size_t j = 0, int_digits = 0, frac_digits = 0;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9')
        ++j, ++int_digits;
    if (j < rest.size() && rest[j] == '.') {
        ++j;
        while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9')
            ++j, ++frac_digits;
    }
    // "." or "+" alone is NaN, while "5." and ".5" are accepted.
    if (int_digits + frac_digits == 0) return NAN;
    if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
        size_t k = j + 1;
        if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
        size_t exp_start = k;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9')
            ++k;
        if (k == exp_start) return NAN;
        j = k;
    }
    if (j != rest.size()) return NAN;
    // strtod needs a terminated string; the checked trimmed text goes in whole, sign included.
    std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
}

std::string to_string(const Json& value)
{
    switch (value.type()) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return value.as_bool() ? "true" : "false";
    case Json::Type::Number: return json::number_to_string(value.as_number());
    case Json::Type::String: return value.as_string();
    case Json::Type::Array: {
        // Array.prototype.join: null elements give the empty string.
        std::string out;
        bool first = true;
        for (auto const& item : value.as_array()) {
            if (!first) out += ',';
            first = false;
            if (!item.is_null()) out += to_string(item);
        }
        return out;
    }
    case Json::Type::Object: return "[object Object]";
    }
    return {};
}

double to_number(const Json& value)
{
    switch (value.type()) {
    case Json::Type::Null: return 0;
    case Json::Type::Bool: return value.as_bool() ? 1 : 0;
    case Json::Type::Number: return value.as_number();
    case Json::Type::String: return string_to_number(value.as_string());
    // Arrays convert through their joined text: [5] gives 5, [] gives 0, [1,2] gives NaN.
    case Json::Type::Array: return string_to_number(to_string(value));
    case Json::Type::Object: return NAN;
    }
    return NAN;
}

bool truthy(const Json& value)
{
    switch (value.type()) {
    case Json::Type::Null: return false;
    case Json::Type::Bool: return value.as_bool();
    // NaN and both zeros are false.
    case Json::Type::Number: return value.as_number() != 0 && !std::isnan(value.as_number());
    case Json::Type::String: return !value.as_string().empty();
    default: return true;
    }
}

Args::Args(const Json& value)
    : value_(value)
{
    auto const* text = value.get("text");
    if (text && text->is_string())
        text_source_ = &text->as_string();
    else if (text && !text->is_null())
        text_ = to_string(*text);
}

bool Args::flag(std::string_view key) const
{
    auto const* member = get(key);
    return member && truthy(*member);
}

// Only string members count; any other type gives an empty view rather than its converted text.
std::string_view Args::choice(std::string_view key) const
{
    auto const* member = get(key);
    return member && member->is_string() ? std::string_view(member->as_string()) : std::string_view();
}

// Null counts as missing here, so {"k": null} gives the fallback, not "null".
std::string Args::string(std::string_view key, std::string_view fallback) const
{
    auto const* member = get(key);
    if (!member || member->is_null()) return std::string(fallback);
    return to_string(*member);
}

// Only a missing key gives the fallback; null converts to 0 and must lie in range. "3" gives 3,
// while 2.5 or "abc" fail.
Result<int64_t> Args::integer(std::string_view key, int64_t low, int64_t high, int64_t fallback) const
{
    auto const* member = get(key);
    if (!member) return fallback;
    double n = to_number(*member);
    if (std::isnan(n) || n != std::floor(n) || n < static_cast<double>(low) || n > static_cast<double>(high))
        return fail("Expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int64_t>(n);
}

Result<std::string> decode_utf8(std::string_view bytes)
{
    return textutil::strict_utf8(std::string(bytes));
}

}
