/*
 * Turns the caller's text into a QR code image, returned as a PNG data URL. The text is cut into
 * UTF-8 characters. For each version group in turn, segment picks the numeric, alphanumeric and
 * byte runs that take the fewest bits, and qrcodegen tries to fit them, smallest versions first.
 * The first symbol that fits is drawn six pixels per module inside a four-module white margin,
 * saved as a greyscale PNG and base64-encoded.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <qrcodegen.hpp>

#include "common/encoding.h"
#include "common/text.h"
#include "ops/image/png.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

constexpr size_t max_input_bytes = 2953;
constexpr int pixels_per_module = 6;
constexpr int quiet_modules = 4;

enum Mode { Numeric, Alphanumeric, Byte, mode_count };

// The 45-character QR alphanumeric set; lowercase letters are not in it.
bool is_alphanumeric(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' || c == '*' || c == '+'
        || c == '-' || c == '.' || c == '/' || c == ':';
}

// Bits of the character count field, by mode, for versions 1-9, 10-26 and 27-40.
constexpr int count_bits[3][mode_count] = {{10, 9, 8}, {12, 11, 16}, {14, 13, 16}};
constexpr int group_versions[3][2] = {{1, 9}, {10, 26}, {27, 40}};

// One code point of the input, found by its byte offset in the UTF-8 string.
struct Character {
    size_t start;
    size_t length; // UTF-8 bytes
};

// The segmentation with the fewest bits for a version group, by dynamic programming over
// characters. Costs are in sixths of a bit so that numeric (10 bits per 3 digits) and
// alphanumeric (11 bits per 2) characters cost a whole number each; a segment's length is
// its header plus its character costs rounded up to whole bits.
std::vector<qrcodegen::QrSegment> segment(const std::string& bytes, const std::vector<Character>& chars, int group)
{
    // A quarter of the maximum, so adding a header or rounding up never overflows; any cost at or
    // above it marks a mode that cannot hold the character.
    constexpr int64_t infinite = std::numeric_limits<int64_t>::max() / 4;
    // Rounds up to whole bits: 40 sixths (two digits) becomes 42, which is 7 bits, and 33 (one
    // alphanumeric character) becomes 36, which is 6 bits.
    auto round_up = [](int64_t sixths) { return (sixths + 5) / 6 * 6; };
    int64_t header[mode_count];
    for (int m = 0; m < mode_count; ++m)
        header[m] = (4 + count_bits[group][m]) * 6;
    auto cost = [&](int mode, const Character& c) -> int64_t {
        auto byte = static_cast<unsigned char>(bytes[c.start]);
        switch (mode) {
        case Numeric: return c.length == 1 && byte >= '0' && byte <= '9' ? 20 : infinite;
        case Alphanumeric: return c.length == 1 && is_alphanumeric(byte) ? 33 : infinite;
        // Byte mode costs 8 bits per UTF-8 byte and accepts any character, so every position keeps
        // at least one finite path.
        default: return static_cast<int64_t>(c.length) * 48;
        }
    };

    const size_t n = chars.size();
    // from[i][m]: the mode of character i-1 on the best path that has character i in mode m.
    std::vector<std::array<int8_t, mode_count>> from(n);
    std::array<int64_t, mode_count> best {};
    for (int m = 0; m < mode_count; ++m) {
        // Reads chars[0], so chars must not be empty; qr_generate rejects empty text before
        // calling.
        int64_t c = cost(m, chars[0]);
        best[m] = c >= infinite ? infinite : header[m] + c;
        from[0][m] = -1;
    }
    for (size_t i = 1; i < n; ++i) {
        std::array<int64_t, mode_count> next;
        for (int m = 0; m < mode_count; ++m) {
            int64_t c = cost(m, chars[i]);
            next[m] = infinite;
            from[i][m] = -1;
            if (c >= infinite) continue;
            for (int k = 0; k < mode_count; ++k) {
                if (best[k] >= infinite) continue;
                // Staying in the same mode adds only the character's cost. Switching closes the
                // previous segment at whole bits and opens the new one with its header.
                int64_t total = (k == m ? best[k] : round_up(best[k]) + header[m]) + c;
                if (total < next[m]) {
                    next[m] = total;
                    from[i][m] = static_cast<int8_t>(k);
                }
            }
        }
        best = next;
    }
    // Ties keep the mode found first, starting from Byte.
    int mode = Byte;
    for (int m = 0; m < mode_count; ++m)
        if (round_up(best[m]) < round_up(best[mode])) mode = m;

    std::vector<int> modes(n);
    // Walks back from the chosen final mode through from, giving each character its mode.
    for (size_t i = n; i-- > 0;) {
        modes[i] = mode;
        mode = from[i][mode];
    }
    std::vector<qrcodegen::QrSegment> segments;
    // Each run of one mode becomes a single segment, spanning from its first character's start
    // byte to the end of its last character.
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && modes[j] == modes[i])
            ++j;
        size_t start = chars[i].start;
        size_t end = chars[j - 1].start + chars[j - 1].length;
        std::string part = bytes.substr(start, end - start);
        if (modes[i] == Numeric)
            segments.push_back(qrcodegen::QrSegment::makeNumeric(part.c_str()));
        else if (modes[i] == Alphanumeric)
            segments.push_back(qrcodegen::QrSegment::makeAlphanumeric(part.c_str()));
        else
            segments.push_back(qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(part.begin(), part.end())));
        i = j;
    }
    return segments;
}

}

Result<Json> qr_generate(const Args& args)
{
    std::string bytes = text::encode_utf8(args.text());
    if (bytes.size() > max_input_bytes) return fail("QR input exceeds 2953 bytes");
    std::string level = args.string("level", "M");
    qrcodegen::QrCode::Ecc ecl;
    if (level == "L")
        ecl = qrcodegen::QrCode::Ecc::LOW;
    else if (level == "M")
        ecl = qrcodegen::QrCode::Ecc::MEDIUM;
    else if (level == "Q")
        ecl = qrcodegen::QrCode::Ecc::QUARTILE;
    else if (level == "H")
        ecl = qrcodegen::QrCode::Ecc::HIGH;
    else
        return fail("Invalid QR error correction level");
    // Checked after the level, so a bad level is reported first even when the text is empty.
    if (bytes.empty()) return fail("No input text");

    std::vector<Character> chars;
    chars.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        size_t start = pos;
        text::next_code_point(bytes, pos);
        chars.push_back({start, pos - start});
    }

    // The best segmentation differs between version groups, as the count fields do; the first
    // group whose segmentation fits gives the smallest version.
    std::optional<qrcodegen::QrCode> code;
    for (int group = 0; group < 3 && !code; ++group) {
        auto segments = segment(bytes, chars, group);
        try {
            // Versions are limited to this group. Mask -1 lets the library choose the mask, and
            // false keeps the requested error correction level. If the data does not fit,
            // data_too_long is thrown and the next group is tried.
            code.emplace(qrcodegen::QrCode::encodeSegments(segments, ecl, group_versions[group][0], group_versions[group][1], -1, false));
        } catch (const qrcodegen::data_too_long&) {
        }
    }
    if (!code) return fail("The amount of data is too big to be stored in a QR Code");

    const int modules = code->getSize();
    // Version 1 has 21 modules, giving (21 + 8) * 6 = 174 pixels a side.
    const int side = (modules + 2 * quiet_modules) * pixels_per_module;
    std::vector<uint8_t> pixels(static_cast<size_t>(side) * side, 255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (!code->getModule(x, y)) continue;
            for (int dy = 0; dy < pixels_per_module; ++dy) {
                // The pixel row for module row y, shifted down by the quiet zone; six pixels from
                // the module's column are set to black.
                uint8_t* row = pixels.data() + static_cast<size_t>((y + quiet_modules) * pixels_per_module + dy) * side;
                std::fill_n(row + (x + quiet_modules) * pixels_per_module, pixels_per_module, 0);
            }
        }
    }
    return Json("data:image/png;base64," + larkspan::encoding::base64_encode(image::encode_grey_png(side, side, pixels)));
}

}
