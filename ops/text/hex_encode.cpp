/*
 * Encodes text as lower-case hex byte pairs joined by a separator, optionally upper-cased. The
 * text is first turned into the bytes of the chosen encoding: ASCII or Latin-1 go through
 * single_byte. Otherwise the string's own bytes are used, passed through textutil::utf8_bytes when
 * it holds a lone surrogate. Digit pairs come from a table built at compile time.
 */
#include <array>
#include <cstring>

#include "common/text.h"
#include "ops/operation.h"
#include "ops/support/text.h"

namespace larkspan::ops {

namespace {

// "00".."ff" for every byte, so each byte costs one two-character copy.
struct HexTable {
    std::array<char, 512> digits {};
    constexpr HexTable()
    {
        constexpr char hex[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            // Byte 0xA7 (167) stores 'a' at index 334 and '7' at index 335.
            digits[2 * i] = hex[i >> 4];
            digits[2 * i + 1] = hex[i & 15];
        }
    }
};
constexpr HexTable hex_table;

// Bytes of the text in a single-byte encoding where every code point must be at most `limit`.
Result<std::string> single_byte(std::string_view text, uint32_t limit)
{
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        uint32_t cp = text::next_code_point(text, pos);
        if (cp > limit) return fail("Character is outside the selected encoding");
        // cp never exceeds 0xFF here, so the cast keeps its value as one byte.
        out += static_cast<char>(cp);
    }
    return out;
}

}

Result<Json> hex_encode(const Args& args)
{
    // bytes may point into converted, so converted must outlive every read of bytes.
    std::string converted;
    std::string_view bytes = args.text();
    auto encoding = args.choice("encoding");
    if (encoding == "ASCII") bytes = converted = TRY(single_byte(args.text(), 0x7F));
    else if (encoding == "Latin-1") bytes = converted = TRY(single_byte(args.text(), 0xFF));
    else if (textutil::has_lone_surrogate(bytes)) bytes = converted = textutil::utf8_bytes(args.text());

    std::string separator = args.string("separator", " ");
    bool upper = args.flag("uppercase");
    std::string out;
    // Returning early also keeps bytes.size() - 1 from wrapping round below.
    if (bytes.empty()) return Json(std::move(out));
    // The size matches exactly what the loops write. Three bytes with separator " " need 3 * 2 + 2
    // * 1 = 8 characters, "aa bb cc".
    textutil::resize_uninitialized(out, bytes.size() * 2 + (bytes.size() - 1) * separator.size());
    char* p = out.data();
    auto emit = [&](unsigned char b) {
        std::memcpy(p, &hex_table.digits[2 * b], 2);
        p += 2;
    };
    emit(static_cast<unsigned char>(bytes[0]));
    // A one-character separator is stored directly, avoiding a memcpy per byte.
    if (separator.size() == 1) {
        const char sep = separator[0];
        for (size_t i = 1; i < bytes.size(); ++i) {
            *p++ = sep;
            emit(static_cast<unsigned char>(bytes[i]));
        }
    } else {
        for (size_t i = 1; i < bytes.size(); ++i) {
            std::memcpy(p, separator.data(), separator.size());
            p += separator.size();
            emit(static_cast<unsigned char>(bytes[i]));
        }
    }
    if (upper) {
        // The separator is upper-cased too; ASCII-only work would miss letters like "ß".
        if (textutil::has_non_ascii(separator)) return Json(textutil::to_upper(out));
        // This loop also upper-cases ASCII letters in the separator.
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return Json(std::move(out));
}

}
