// Json::stringify and the number and string spellings it shares with the operations. The writer keeps
// its own stack of open containers, so a document of any depth is written without deep calls.
#include "common/json.h"
#include "common/json_size.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace larkspan {

namespace json {

// Writes NaN and the infinities by name, and any zero (negative zero included, since -0 == 0) as
// "0". Exact integers are written directly. Every other value takes its shortest round-trip digits
// and is laid out as JavaScript's Number toString lays them out.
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
    // Below 2^53 every integer is a double and its shortest round-trip digits are the integer itself.
    if (std::abs(n) < 9007199254740992.0 && n == std::trunc(n)) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(n));
        (void)ec;
        out.append(buf, end);
        return;
    }
    if (n < 0) {
        out += '-';
        n = -n;
    }
    // Shortest round-trip digits, then laid out by Number::toString's rules.
    char buf[40];
    // One byte is held back so the terminator fits after the longest scientific form. The output
    // looks like "1.2345e+02" or "1.23e-04".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, n, std::chars_format::scientific);
    (void)ec;
    *end = '\0'; // the exponent is read with atoi below, which needs the terminator
    char digits[24];
    int k = 0;
    char* p = buf;
    // Collects the significant digits without the point. For "1.23e-04" this gives "123", so k is
    // 3.
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    // atoi accepts the sign and leading zeros, so "e-04" reads as -4. point is then -3.
    int exponent = std::atoi(p + 1);
    int point = exponent + 1; // position of the decimal point relative to the digits
    // The number is an integer with trailing zeros, such as 1e20: the digits are "1", point is 21,
    // and the output is "1" followed by twenty zeros.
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

namespace {

// The first byte at or after `p` that may need escaping ('"', '\\', a control character, or the lead
// byte 0xED of a possible surrogate), else `end`.
const char* find_escape(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i surrogate_lead = _mm_set1_epi8(static_cast<char>(0xED));
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // min_epu8(v, 0x1F) equals v exactly when the byte is at most 0x1F unsigned, so this test
        // picks out the control characters.
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, control), v), _mm_cmpeq_epi8(v, surrogate_lead)));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c == 0xED) return p;
    }
    return end;
}

}

// Bytes that need no escape are copied in runs, with one append for each stretch between escapes.
// The byte accounting must stay in step with quoted_size.
void append_quoted(std::string& out, std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while ((p = find_escape(p, end)) != end) {
        auto c = static_cast<unsigned char>(*p);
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
            out.append(run, p);
            out += escape;
            run = ++p;
        } else if (c < 0x20) {
            out.append(run, p);
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            run = ++p;
        } else if (end - p > 2 && static_cast<unsigned char>(p[1]) >= 0xA0) {
            // A lone surrogate (WTF-8) is written as an escape, as JSON.stringify does.
            out.append(run, p);
            // Rebuilds the 16-bit unit from the three bytes. For ED A0 80 this is 0xD000 | (0x20
            // << 6) | 0, which is 0xD800.
            uint32_t unit = 0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(unit >> shift) & 15];
            p += 3;
            run = p;
        } else {
            ++p;
        }
    }
    out.append(run, end);
    out += '"';
}

size_t quoted_size(std::string_view s)
{
    // Starts from the raw length plus the two quotes, then adds what each escape grows by.
    size_t size = s.size() + 2;
    const char* p = s.data();
    const char* end = p + s.size();
    while ((p = find_escape(p, end)) != end) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            // A short escape writes two characters in place of one byte.
            size += 1;
            ++p;
        } else if (c < 0x20) {
            size += 5;
            ++p;
        } else if (end - p > 2 && static_cast<unsigned char>(p[1]) >= 0xA0) {
            size += 3;
            p += 3;
        } else {
            ++p;
        }
    }
    return size;
}

// Accepts canonical decimal numbers below 2^32 - 1: "0" and "4294967294" pass, while "01", "-1"
// and "4294967295" do not. Ten digits at most cannot overflow v.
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

// The frames_ stack holds each open container and the index of its next child. order_ is a stack
// of slices, one for each open object that has been reordered. indent_ only grows, so each newline
// is a single append of a prefix.
class Writer {
public:
    Writer(std::string& out, std::string_view gap) : out_(out), gap_(gap) { indent_ += '\n'; }

    void write(const Json& root)
    {
        open(root);
        // Each pass either closes the top container or writes one separator, newline and child.
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            size_t depth = frames_.size();
            const Json* child;
            if (frame.value->is_array()) {
                auto const& items = frame.value->as_array();
                if (frame.next == items.size()) {
                    close(depth, ']');
                    continue;
                }
                if (frame.next) out_ += ',';
                newline(depth);
                child = &items[frame.next++];
            } else {
                auto const& object = frame.value->as_object();
                if (frame.next == object.size()) {
                    // This object's slice sits at the top of order_, because nested objects have
                    // already released theirs. Truncating here keeps later slices starting at the
                    // right place.
                    order_.resize(frame.order_start);
                    close(depth, '}');
                    continue;
                }
                auto const& member = frame.ordered ? *order_[frame.order_start + frame.next] : object.begin()[frame.next];
                if (frame.next) out_ += ',';
                ++frame.next;
                newline(depth);
                json::append_quoted(out_, member.first);
                if (gap_.empty()) out_ += ':';
                else out_.append(": ", 2);
                child = &member.second;
            }
            open(*child); // may push a frame, so `frame` is not used after this
        }
    }

private:
    struct Frame {
        const Json* value;
        size_t next;
        // Only read for objects with ordered set.
        size_t order_start; // this object's members on order_, when `ordered`
        bool ordered;
    };

    std::string& out_;
    std::string_view gap_;
    std::string indent_; // "\n" and the gap repeated for the deepest level so far
    std::vector<Frame> frames_;
    std::vector<const JsonMember*> order_;

    void newline(size_t depth)
    {
        if (gap_.empty()) return;
        // For a gap of two spaces at depth 2, this is "\n" plus four spaces, five bytes in all.
        size_t length = 1 + depth * gap_.size();
        while (indent_.size() < length)
            indent_.append(gap_);
        out_.append(indent_.data(), length);
    }

    void close(size_t depth, char bracket)
    {
        frames_.pop_back();
        // The closing bracket goes on its own line at the parent's depth, so it lines up with the
        // line that opened it.
        newline(depth - 1);
        out_ += bracket;
    }

    // Writes a leaf or an empty container whole; opens any other container.
    void open(const Json& value)
    {
        switch (value.type()) {
        case Json::Type::Null: out_.append("null", 4); break;
        case Json::Type::Bool:
            if (value.as_bool()) out_.append("true", 4);
            else out_.append("false", 5);
            break;
        case Json::Type::Number:
            // Non-finite numbers become null, so append_number's NaN and Infinity spellings are
            // never produced from here.
            if (std::isfinite(value.as_number())) json::append_number(out_, value.as_number());
            else out_.append("null", 4);
            break;
        case Json::Type::String: json::append_quoted(out_, value.as_string()); break;
        case Json::Type::Array:
            if (value.as_array().empty()) {
                out_.append("[]", 2);
                break;
            }
            out_ += '[';
            frames_.push_back({&value, 0, order_.size(), false});
            break;
        case Json::Type::Object:
            if (value.as_object().empty()) {
                out_.append("{}", 2);
                break;
            }
            out_ += '{';
            // A braced list is evaluated left to right, so order_start records order_.size()
            // before order_members pushes this object's slice.
            frames_.push_back({&value, 0, order_.size(), order_members(value.as_object())});
            break;
        }
    }

    // Array-index keys come first in ascending order, as JavaScript enumerates them. Returns false when
    // the members' own order stands.
    bool order_members(const JsonObject& object)
    {
        // Objects with no index keys add nothing to order_ and are written in their stored order.
        if (std::none_of(object.begin(), object.end(), [](auto const& m) { return json::is_array_index(m.first); }))
            return false;
        size_t start = order_.size();
        for (auto const& m : object)
            if (json::is_array_index(m.first)) order_.push_back(&m);
        // Index keys have no leading zeros, so a shorter key is a smaller number and equal lengths
        // compare by text. For example, "9" comes before "10".
        std::stable_sort(order_.begin() + start, order_.end(), [](auto* a, auto* b) {
            return a->first.size() != b->first.size() ? a->first.size() < b->first.size() : a->first < b->first;
        });
        for (auto const& m : object)
            if (!json::is_array_index(m.first)) order_.push_back(&m);
        return true;
    }
};

}

// At most ten bytes of the gap are used, matching JSON.stringify's limit of ten.
void Json::stringify_to(std::string& out, std::string_view gap) const { Writer(out, gap.substr(0, 10)).write(*this); }

std::string Json::stringify(std::string_view gap) const
{
    std::string out;
    stringify_to(out, gap);
    return out;
}

}
