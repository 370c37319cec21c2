#include "common/text.h"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#    include <immintrin.h>
#endif

namespace larkspan::text {

size_t utf16_length(std::string_view s)
{
    size_t units = 0;
    for (unsigned char c : s) {
        // Every lead byte starts one unit; four-byte sequences need a surrogate pair.
        units += (c & 0xC0) != 0x80;
        units += c >= 0xF0;
    }
    return units;
}

void append_code_point(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Length and minimum value of a sequence starting with `lead`; 0 for a byte that cannot start one.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes at pos; `allow_surrogates` accepts WTF-8. Returns the length used or 0 when invalid.
int decode(std::string_view s, size_t pos, uint32_t& cp, bool allow_surrogates)
{
    auto lead = static_cast<unsigned char>(s[pos]);
    int len = sequence_length(lead);
    if (len == 0 || pos + len > s.size()) return 0;
    if (len == 1) {
        cp = lead;
        return 1;
    }
    cp = lead & (0xFF >> (len + 1));
    for (int i = 1; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF) return 0;
    if (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

}

uint32_t next_code_point(std::string_view s, size_t& pos)
{
    uint32_t cp = 0;
    int len = decode(s, pos, cp, true);
    if (len == 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

std::string encode_utf8(std::string_view wtf8)
{
    std::string out;
    out.reserve(wtf8.size());
    for (size_t pos = 0; pos < wtf8.size();) {
        uint32_t cp = next_code_point(wtf8, pos);
        append_code_point(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
    }
    return out;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        uint32_t cp = 0;
        int len = decode(bytes, pos, cp, false);
        if (len == 0) {
            // Skip the maximal prefix of a valid sequence, as the WHATWG decoder does.
            auto lead = static_cast<unsigned char>(bytes[pos]);
            int want = sequence_length(lead);
            size_t skip = 1;
            if (want > 1) {
                unsigned char lo = 0x80, hi = 0xBF;
                if (lead == 0xE0) lo = 0xA0;
                if (lead == 0xED) hi = 0x9F;
                if (lead == 0xF0) lo = 0x90;
                if (lead == 0xF4) hi = 0x8F;
                for (int i = 1; i < want && pos + i < bytes.size(); ++i) {
                    auto c = static_cast<unsigned char>(bytes[pos + i]);
                    if (c < lo || c > hi) break;
                    lo = 0x80, hi = 0xBF;
                    ++skip;
                }
            }
            out += "\xEF\xBF\xBD";
            pos += skip;
            continue;
        }
        out.append(bytes.substr(pos, len));
        pos += len;
    }
    return out;
}

namespace {

// Strict UTF-8 (no surrogates, overlong forms or code points past U+10FFFF), one sequence at a time.
bool valid_utf8_scalar(std::string_view bytes)
{
    for (size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        uint32_t cp = 0;
        int len = decode(bytes, pos, cp, false);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

#if defined(__x86_64__)
// Sixteen bytes at a time by three nibble lookups (the Keiser-Lemire method): each byte is checked
// against the one to three bytes before it, so sequences may straddle blocks.
constexpr uint8_t too_short = 1 << 0, too_long = 1 << 1, overlong_3 = 1 << 2, too_large = 1 << 3,
                  surrogate = 1 << 4, overlong_2 = 1 << 5, too_large_1000 = 1 << 6, overlong_4 = 1 << 6,
                  two_conts = 1 << 7, carry = too_short | too_long | two_conts;

__attribute__((target("ssse3"))) inline __m128i table(std::array<uint8_t, 16> t)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
}

struct Blocks {
    __m128i error, previous, incomplete;
};

struct Tables {
    __m128i byte_1_high, byte_1_low, byte_2_high, incomplete_after, nibble;
};

__attribute__((target("ssse3"), always_inline)) inline void check(Blocks& state, __m128i input, const Tables& t)
{
    auto& [error, previous, incomplete] = state;
    if (_mm_movemask_epi8(input) == 0) {
        error = _mm_or_si128(error, incomplete);
    } else {
        __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
        __m128i special = _mm_and_si128(
            _mm_and_si128(_mm_shuffle_epi8(t.byte_1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), t.nibble)),
                _mm_shuffle_epi8(t.byte_1_low, _mm_and_si128(prev1, t.nibble))),
            _mm_shuffle_epi8(t.byte_2_high, _mm_and_si128(_mm_srli_epi16(input, 4), t.nibble)));
        __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(0xE0 - 0x80));
        __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(0xF0 - 0x80));
        __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
        error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
        incomplete = _mm_subs_epu8(input, t.incomplete_after);
    }
    previous = input;
}

__attribute__((target("ssse3"))) bool valid_utf8_ssse3(const unsigned char* p, size_t n)
{
    Tables t;
    t.byte_1_high = table({too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,
        two_conts, two_conts, two_conts, two_conts, too_short | overlong_2, too_short,
        too_short | overlong_3 | surrogate, too_short | too_large | too_large_1000 | overlong_4});
    t.byte_1_low = table({carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry,
        carry | too_large, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000 | surrogate, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000});
    t.byte_2_high = table({too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        too_short, too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,
        too_long | overlong_2 | two_conts | overlong_3 | too_large, too_long | overlong_2 | two_conts | surrogate | too_large,
        too_long | overlong_2 | two_conts | surrogate | too_large, too_short, too_short, too_short, too_short});
    // A block whose last bytes start a sequence that needs bytes past it.
    t.incomplete_after = table({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
        0xF0 - 1, 0xE0 - 1, 0xC0 - 1});
    t.nibble = _mm_set1_epi8(0x0F);

    Blocks state {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        check(state, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), t);
    if (i < n) {
        // The tail padded with ASCII: a sequence cut short by the end meets a byte that is no continuation.
        alignas(16) unsigned char tail[16] = {};
        std::memcpy(tail, p + i, n - i);
        check(state, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)), t);
    }
    __m128i error = _mm_or_si128(state.error, state.incomplete);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}

bool is_valid_utf8(std::string_view bytes)
{
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return valid_utf8_ssse3(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#endif
    return valid_utf8_scalar(bytes);
}

void append_html_escaped(std::string& out, std::string_view in)
{
    for (char ch : in) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
}

}
