/*
 * Decodes hexadecimal text into a string. Prefixes and separators are stripped, digit pairs become
 * bytes, and the bytes are read as ASCII, as Latin-1 or, for any other encoding choice, as strict
 * UTF-8. For example, "0x48, 0x69" gives "Hi".
 */
#include "common/text.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"
#include "ops/support/text.h"

namespace larkspan::ops {

Result<Json> hex_decode(const Args& args)
{
    // Trim, drop every "0x"/"0X", then drop whitespace, commas, colons and hyphens.
    std::string_view text = trim_js_space(args.text());
    std::string without_prefix;
    without_prefix.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        without_prefix += text[i];
    }
    std::string digits;
    digits.reserve(without_prefix.size());
    // Whole code points are copied, so a non-ASCII character stays in digits and is left for the
    // pair check below.
    for (size_t pos = 0; pos < without_prefix.size();) {
        size_t start = pos;
        uint32_t cp = text::next_code_point(without_prefix, pos);
        if (is_js_space(cp) || cp == ',' || cp == ':' || cp == '-') continue;
        digits.append(without_prefix, start, pos - start);
    }
    // The length check runs first, so "abc" fails here even though each character is a hex digit.
    // A non-hex character fails with the same message below.
    if (digits.size() % 2) return fail("Expected complete hexadecimal byte pairs");
    std::string bytes(digits.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = ascii::hex_value(digits[2 * i]), lo = ascii::hex_value(digits[2 * i + 1]);
        // A negative value from hex_value marks a character that is not a hex digit.
        if (hi < 0 || lo < 0) return fail("Expected complete hexadecimal byte pairs");
        bytes[i] = static_cast<char>(hi << 4 | lo);
    }
    auto encoding = args.choice("encoding");
    if (encoding == "ASCII" || encoding == "Latin-1") {
        std::string out;
        out.reserve(bytes.size());
        for (unsigned char b : bytes) {
            if (b > 0x7F && encoding == "ASCII") return fail("Non-ASCII byte");
            // Each byte becomes the code point of the same value, so 0xE9 under Latin-1 becomes
            // "é".
            text::append_code_point(out, b);
        }
        return Json(std::move(out));
    }
    return Json(TRY(textutil::strict_utf8(std::move(bytes))));
}

}
