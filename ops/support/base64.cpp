#include <array>
#include <cstring>

#include "common/encoding.h"
#include "ops/support/ascii.h"
#include "ops/support/base64.h"
#include "ops/support/text.h"

namespace larkspan::ops::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group, so the encoder writes 16 bits per lookup.
struct PairTable {
    std::array<uint16_t, 4096> pairs {};
    constexpr PairTable()
    {
        for (int i = 0; i < 4096; ++i) {
            auto hi = static_cast<uint8_t>(alphabet[i >> 6]);
            auto lo = static_cast<uint8_t>(alphabet[i & 63]);
            // Stored so that memcpy writes `hi` first on a little-endian machine.
            pairs[i] = static_cast<uint16_t>(hi | (lo << 8));
        }
    }
};
constexpr PairTable pair_table;

constexpr uint32_t invalid = 0x80000000u;

// Sextet values pre-shifted into their place of a 24-bit group; a character outside the
// alphabet sets the top bit, so one test per group finds it. "-" and "_" read as "+" and "/".
struct DecodeTables {
    std::array<uint32_t, 256> shift18 {}, shift12 {}, shift6 {}, shift0 {};
    constexpr DecodeTables()
    {
        for (int i = 0; i < 256; ++i)
            shift18[i] = shift12[i] = shift6[i] = shift0[i] = invalid;
        auto put = [&](int c, uint32_t v) {
            shift18[c] = v << 18;
            shift12[c] = v << 12;
            shift6[c] = v << 6;
            shift0[c] = v;
        };
        for (uint32_t v = 0; v < 64; ++v)
            put(static_cast<unsigned char>(alphabet[v]), v);
        put('-', 62);
        put('_', 63);
    }
};
constexpr DecodeTables decode_tables;

inline uint32_t group(const unsigned char* p)
{
    return decode_tables.shift18[p[0]] | decode_tables.shift12[p[1]] | decode_tables.shift6[p[2]]
        | decode_tables.shift0[p[3]];
}

// Decodes whole groups of four characters while every character is in the alphabet.
// Returns how many input characters were consumed (a multiple of 4); `out` advances.
size_t decode_groups(const unsigned char* in, size_t n, unsigned char*& out)
{
    size_t i = 0;
    while (i + 8 <= n) {
        uint32_t a = group(in + i), b = group(in + i + 4);
        if ((a | b) & invalid) break;
        out[0] = static_cast<unsigned char>(a >> 16);
        out[1] = static_cast<unsigned char>(a >> 8);
        out[2] = static_cast<unsigned char>(a);
        out[3] = static_cast<unsigned char>(b >> 16);
        out[4] = static_cast<unsigned char>(b >> 8);
        out[5] = static_cast<unsigned char>(b);
        out += 6;
        i += 8;
    }
    while (i + 4 <= n) {
        uint32_t a = group(in + i);
        if (a & invalid) break;
        out[0] = static_cast<unsigned char>(a >> 16);
        out[1] = static_cast<unsigned char>(a >> 8);
        out[2] = static_cast<unsigned char>(a);
        out += 3;
        i += 4;
    }
    return i;
}

}

std::string encode(std::string_view bytes)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    std::string result;
    // Every byte of the result is written below, so the buffer is not cleared first.
    textutil::resize_uninitialized(result, (n + 2) / 3 * 4);
    auto* out = reinterpret_cast<unsigned char*>(result.data());
    size_t i = 0;
    // Six bytes in, eight characters out, read as one big-endian 64-bit word.
    while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        word = __builtin_bswap64(word) >> 16;
        uint16_t quad[4] = {pair_table.pairs[(word >> 36) & 0xFFF], pair_table.pairs[(word >> 24) & 0xFFF],
            pair_table.pairs[(word >> 12) & 0xFFF], pair_table.pairs[word & 0xFFF]};
        std::memcpy(out, quad, 8);
        out += 8;
        i += 6;
    }
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = alphabet[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = in[i] << 16;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = '=';
    }
    return result;
}

Result<std::string> decode(std::string_view text)
{
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::string result;
    textutil::resize_uninitialized(result, text.size() / 4 * 3 + 3);
    auto* start = reinterpret_cast<unsigned char*>(result.data());
    unsigned char* out = start;
    size_t done = decode_groups(in, text.size(), out);

    // The rest holds whitespace, padding or a bad character: strip whitespace and apply the
    // padding and length rules to it. The decoded prefix is a whole number of groups, so
    // these rules see the same remainders as for the whole text.
    std::string rest;
    for (size_t i = done; i < text.size(); ++i)
        if (!ascii::is_html_space(text[i])) rest += text[i];
    if (rest.size() % 4 == 0 && !rest.empty() && rest.back() == '=') {
        rest.pop_back();
        if (rest.back() == '=') rest.pop_back();
    }
    if (rest.size() % 4 == 1) return fail(std::string(encoding::base64_error));
    const auto* r = reinterpret_cast<const unsigned char*>(rest.data());
    size_t used = decode_groups(r, rest.size(), out);
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = used; i < rest.size(); ++i) {
        uint32_t v = decode_tables.shift0[r[i]];
        if (v & invalid) return fail(std::string(encoding::base64_error));
        bits = (bits << 6) | v;
        if (++count == 4) {
            *out++ = static_cast<unsigned char>(bits >> 16);
            *out++ = static_cast<unsigned char>(bits >> 8);
            *out++ = static_cast<unsigned char>(bits);
            bits = 0;
            count = 0;
        }
    }
    // Leftover bits of a short last group are dropped, as the forgiving decoder does.
    if (count == 3) {
        *out++ = static_cast<unsigned char>(bits >> 10);
        *out++ = static_cast<unsigned char>(bits >> 2);
    } else if (count == 2) {
        *out++ = static_cast<unsigned char>(bits >> 4);
    }
    result.resize(out - start);
    return result;
}


}
