/*
 * Decodes and encodes HTML character references against generated tables, both searched by binary
 * search. Decoding copies the text between ampersands and hands each ampersand to
 * decode_reference. That function tries a numeric reference, then the longest named match, and
 * otherwise leaves the ampersand as written. Encoding walks code points and writes markup
 * characters, most controls and everything from U+00A0 up as a preferred name, when naming is
 * asked for and a name exists, or else as an uppercase hexadecimal reference.
 */
#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "ops/support/html_entities_table.h"
#include "ops/support/html_references.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

using html::named_reference_count;
using html::named_references;
using html::preferred_name_count;
using html::preferred_names;

// Code points 0x80-0x9F in a numeric reference mean their windows-1252 characters; zero keeps the code point.
constexpr uint16_t c1_replacements[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

constexpr size_t longest_name = 40;

// Relies on named_references being sorted by name. Returns null unless an entry equals `name`
// exactly, so a prefix of a longer name does not match.
const html::NamedReference* find_named(std::string_view name)
{
    auto* end = named_references + named_reference_count;
    auto* it = std::lower_bound(named_references, end, name,
        [](const html::NamedReference& r, std::string_view n) { return r.name < n; });
    return it != end && it->name == name ? it : nullptr;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using ascii::hex_value;

// Reads a character reference at `i` (just after "&"). On success appends the character(s),
// advances `i` and returns true; otherwise leaves both alone so the "&" stays as written.
bool decode_reference(std::string_view s, size_t& i, std::string& out, bool in_attribute)
{
    if (i < s.size() && s[i] == '#') {
        size_t j = i + 1;
        bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        size_t digits_start = j;
        uint32_t value = 0;
        for (; j < s.size(); ++j) {
            int d = hex ? hex_value(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
            if (d < 0) break;
            // Saturate: anything past U+10FFFF is replaced anyway.
            value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + d;
        }
        // "&#" or "&#x" with no digit after it is not a reference, so the ampersand is kept.
        if (j == digits_start) return false;
        if (j < s.size() && s[j] == ';') ++j;
        // Zero, values past U+10FFFF and surrogate code points all decode to U+FFFD. Code points
        // in the C1 range take their table entry only when that entry is nonzero.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        else if (value >= 0x80 && value <= 0x9F && c1_replacements[value - 0x80]) value = c1_replacements[value - 0x80];
        text::append_code_point(out, value);
        i = j;
        return true;
    }
    // The longest name in the table that the following characters spell.
    size_t run = 0;
    // The run is capped at longest_name characters, which also caps the number of lookups in the
    // loop below.
    while (i + run < s.size() && run < longest_name && is_alnum(s[i + run]))
        ++run;
    if (run == 0) return false;
    // The name with its ";" is tried first and wins over any shorter legacy name.
    if (i + run < s.size() && s[i + run] == ';') {
        if (auto* r = find_named(s.substr(i, run + 1))) {
            out += r->value;
            i += run + 1;
            return true;
        }
    }
    // Without a ";" match, shorter prefixes are tried longest first. If "notit;" were absent but
    // "not" present without ";", the lookups would run "notit", "noti" and "not", and "it;" would
    // stay as text.
    for (size_t len = run; len > 0; --len) {
        if (auto* r = find_named(s.substr(i, len))) {
            // Attribute values such as "?a=1&copy=2" keep a legacy name that runs into more characters.
            if (in_attribute && i + len < s.size() && (is_alnum(s[i + len]) || s[i + len] == '=')) return false;
            out += r->value;
            i += len;
            return true;
        }
    }
    return false;
}

std::string decode(std::string_view s, bool in_attribute = false)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        i = amp + 1;
        // A failed reference writes the ampersand and resumes just after it, so the characters
        // that followed are copied unchanged on the next pass.
        if (!decode_reference(s, i, out, in_attribute)) out += '&';
    }
    return out;
}

std::string_view preferred_name(uint32_t cp)
{
    auto* end = preferred_names + preferred_name_count;
    auto* it = std::lower_bound(preferred_names, end, cp,
        [](const html::PreferredName& p, uint32_t c) { return p.code_point < c; });
    return it != end && it->code_point == cp ? it->reference : std::string_view();
}

bool always_encoded(uint32_t cp)
{
    return cp == '"' || cp == '&' || cp == '\'' || cp == '<' || cp == '>' || cp == '`';
}

bool numerically_encoded(uint32_t cp)
{
    // Every code point from U+00A0 up is encoded. So are C0 controls other than newline and
    // carriage return, DEL, and five C1 code points.
    if (cp >= 0xA0) return true;
    if (cp >= 0x01 && cp <= 0x1F) return cp != '\n' && cp != '\r';
    return cp == 0x7F || cp == 0x81 || cp == 0x8D || cp == 0x8F || cp == 0x90 || cp == 0x9D;
}

void append_numeric(std::string& out, uint32_t cp)
{
    char buf[16];
    // Uppercase hex without leading zeros, such as "&#xA0;". Eight hex digits plus the five fixed
    // characters still fit the buffer.
    int n = std::snprintf(buf, sizeof buf, "&#x%X;", cp);
    out.append(buf, n);
}

std::string encode(std::string_view s, bool named)
{
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (size_t pos = 0; pos < s.size();) {
        size_t start = pos;
        uint32_t cp = text::next_code_point(s, pos);
        // Characters left alone are copied as their original bytes, not re-encoded.
        if (!always_encoded(cp) && !numerically_encoded(cp)) {
            out.append(s.substr(start, pos - start));
            continue;
        }
        if (named) {
            if (cp == '<' || cp == '>') {
                // "<" or ">" with a combining long vertical line overlay has a name of its own.
                size_t next = pos;
                if (next < s.size() && text::next_code_point(s, next) == 0x20D2) {
                    out += cp == '<' ? "&nvlt;" : "&nvgt;";
                    pos = next;
                    continue;
                }
            }
            // Controls below U+0080 get no name lookup and always take the numeric form.
            if (always_encoded(cp) || cp >= 0x80) {
                if (auto name = preferred_name(cp); !name.empty()) {
                    out += name;
                    continue;
                }
            }
        }
        append_numeric(out, cp);
    }
    return out;
}

}

namespace html {

std::string decode_references(std::string_view text, ReferenceContext context)
{
    return decode(text, context == ReferenceContext::Attribute);
}

std::string encode_references(std::string_view text, Naming naming) { return encode(text, naming == Naming::Named); }

}

}
