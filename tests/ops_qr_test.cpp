/*
 * Tests the qr.generate and qr.read operations end to end through call, and the PNG decoder
 * directly. Local helpers build inputs the reader has not produced itself: a Base64 codec, a PNG
 * writer for any colour type, depth, palette and transparency chunk, a libjpeg writer, and
 * nearest-neighbour scaling and bilinear rotation of a greyscale image. Generated codes are
 * decoded to Grey with image::decode_png, altered, wrapped again as PNG or JPEG data URLs and
 * passed to qr.read, which must give back the original text. Other tests pin the PNG layout that
 * qr.generate emits, the exact failure messages and the order of their checks, and that randomly
 * damaged files end in a message rather than a crash.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include "ops/image/png.h"
#include "ops/operation.h"

namespace larkspan::ops {
namespace {

// Test-side image helpers: a plain Base64 codec, a PNG writer for any colour type and a JPEG
// writer, so the reader sees files it did not write itself.

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three input bytes at a time into one 24-bit value, most significant first, and emits
// four 6-bit indices into alphabet. A final group of one byte yields two characters plus "==", and
// a group of two bytes yields three characters plus "=", so the output length is always a multiple
// of four.
std::string to_base64(std::string_view bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char stops bytes of 0x80 and above from sign-extending into the
        // upper bits of v.
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// Decodes without any validation, which suits test data only: every character outside alphabet is
// skipped, including '=', CR, LF and spaces. Each kept character adds 6 bits to buffer, and a byte
// is emitted as soon as 8 or more bits are pending.
std::string from_base64(std::string_view text)
{
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto p = std::string_view(alphabet).find(c);
        if (p == std::string_view::npos) continue;
        // Older bits shift out of the 32-bit word, but at most 13 bits are ever pending and the
        // shift below reads only those, so the wrap does not matter.
        buffer = buffer << 6 | static_cast<uint32_t>(p);
        bits += 6;
        // Example: after two characters 12 bits are pending. One byte is emitted and 4 bits stay
        // in the low end of buffer for the next character.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Writes v big-endian, as PNG requires for chunk lengths, CRCs and IHDR dimensions.
void put_u32(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(v >> shift);
}

// Reads a big-endian 32-bit value at byte offset at. The caller must make sure four bytes exist
// there. Each byte goes through uint8_t so that high bytes do not sign-extend.
uint32_t get_u32(std::string_view s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

// Appends one PNG chunk: the 4-byte data length, the 4-character type, the data, then the CRC-32
// of type plus data. The length field is not part of the CRC.
void chunk(std::string& png, const char* type, std::string_view data)
{
    put_u32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + std::string(data);
    png += body;
    // zlib's crc32 started from 0 is the standard CRC-32 that PNG uses.
    put_u32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Rows of already packed samples.
std::string png_file(uint32_t width, uint32_t height, int depth, int colour, const std::vector<std::string>& rows,
    std::string_view palette = {}, std::string_view transparency = {})
{
    std::string raw;
    for (auto const& row : rows)
        raw += '\0' + row;
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    // Level 6 is zlib's default. The stream is not compared to anything, so only its validity
    // matters here.
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    packed.resize(size);
    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    header += static_cast<char>(depth);
    header += static_cast<char>(colour);
    // Compression method, filter method and interlace method are all zero: deflate, adaptive
    // filtering and no interlacing.
    header += std::string(3, '\0');
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    // PLTE and tRNS go after IHDR and before IDAT, the order PNG requires. Each one is written
    // only when the caller passes non-empty bytes.
    if (!palette.empty()) chunk(png, "PLTE", palette);
    if (!transparency.empty()) chunk(png, "tRNS", transparency);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
}

// Builds a PNG data URL with a 22-character prefix; the tests strip that prefix with substr(22).
std::string png_url(std::string_view file) { return "data:image/png;base64," + to_base64(file); }

// A greyscale image, one byte per pixel.
struct Grey {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    // Reads outside the image give white (255). scaled and rotated depend on this to fill pixels
    // whose source falls off the edge.
    uint8_t at(int x, int y) const { return x < 0 || y < 0 || x >= width || y >= height ? 255 : pixels[size_t(y) * width + x]; }
};

Grey decode_generated(const std::string& url)
{
    // Strips the data URL prefix, then decodes the Base64 and the PNG. The EXPECT only records a
    // failure, so a null image would still be dereferenced on the next line.
    auto image = image::decode_png(from_base64(url.substr(std::string_view("data:image/png;base64,").size())));
    EXPECT_TRUE(image);
    Grey grey{int(image->width), int(image->height), {}};
    // decode_png returns three bytes (RGB) per pixel. The generated code is black and white, so
    // the red channel alone gives the grey value.
    for (size_t i = 0; i < image->pixels.size(); i += 3)
        grey.pixels.push_back(image->pixels[i]);
    return grey;
}

std::string grey_png(const Grey& image)
{
    std::vector<std::string> rows;
    for (int y = 0; y < image.height; ++y)
        rows.emplace_back(reinterpret_cast<const char*>(image.pixels.data()) + size_t(y) * image.width, image.width);
    // Writes 8-bit greyscale (colour type 0), one row per image line, taken straight from the
    // pixel buffer.
    return png_file(image.width, image.height, 8, 0, rows);
}

std::string jpeg_file(const Grey& image, int quality, bool progressive)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows buffer itself and sets size when compression finishes. The
    // buffer is released with std::free below.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // jpeg_simple_progression has to follow jpeg_set_defaults and precede jpeg_start_compress, or
    // the defaults would replace the scan script.
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg takes non-const row pointers but only reads input scanlines, so casting away
        // const on the source pixels is enough.
        auto* row = const_cast<JSAMPLE*>(image.pixels.data() + size_t(info.next_scanline) * image.width);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // The bytes are copied out before jpeg_destroy_compress and std::free release the memory
    // behind buffer.
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

Grey scaled(const Grey& image, double factor)
{
    // Nearest-neighbour scaling: each output pixel takes the source pixel at its coordinates
    // divided by factor, truncated. Example: with factor 1.7, output x = 10 reads source x =
    // int(5.88) = 5.
    Grey out{int(image.width * factor), int(image.height * factor), {}};
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.pixels.push_back(image.at(int(x / factor), int(y / factor)));
    return out;
}

// Rotated about the centre with bilinear sampling; corners outside the source are white.
Grey rotated(const Grey& image, double degrees)
{
    const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
    const double cx = image.width / 2.0, cy = image.height / 2.0;
    Grey out{image.width, image.height, {}};
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // Inverse mapping: each output pixel is rotated back by the angle around the centre to
            // find where it comes from in the source. This leaves no holes in the output.
            double sx = c * (x - cx) + s * (y - cy) + cx, sy = -s * (x - cx) + c * (y - cy) + cy;
            int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
            double fx = sx - x0, fy = sy - y0;
            // Bilinear weights of the four neighbours sum to 1. Example: fx = 0.25 and fy = 0 give
            // 0.75 of (x0, y0) plus 0.25 of (x0+1, y0). Neighbours off the image count as white
            // through Grey::at.
            double v = image.at(x0, y0) * (1 - fx) * (1 - fy) + image.at(x0 + 1, y0) * fx * (1 - fy)
                + image.at(x0, y0 + 1) * (1 - fx) * fy + image.at(x0 + 1, y0 + 1) * fx * fy;
            out.pixels.push_back(uint8_t(std::lround(v)));
        }
    }
    return out;
}

Result<Json> generate(std::string_view text, std::string_view level = "M")
{
    // Calls the operation with text and level. The default level "M" is also what qr.generate uses
    // when level is absent (see the "default level M" case).
    return call("qr.generate", Json(JsonObject{{"text", Json(text)}, {"level", Json(level)}}));
}

// qr.read takes its data URL in the "text" field too.
Result<Json> read(std::string_view url) { return call("qr.read", Json(JsonObject{{"text", Json(url)}})); }

TEST(QrGenerate, Failures)
{
    struct Case {
        const char* name;
        Json args;
        const char* message;
    };
    const Case cases[] = {
        {"more than 2953 bytes", Json(JsonObject{{"text", Json(std::string(2954, 'a'))}}), "QR input exceeds 2953 bytes"},
        {"bytes are counted, not characters", Json(JsonObject{{"text", Json([] {
             std::string text;
             for (int i = 0; i < 985; ++i)
                 text += "中";
             return text;
         }())}}),
            "QR input exceeds 2953 bytes"},
        {"size is checked before the level", Json(JsonObject{{"text", Json(std::string(2954, 'a'))}, {"level", Json("X")}}),
            "QR input exceeds 2953 bytes"},
        {"unknown level", Json(JsonObject{{"text", Json("hi")}, {"level", Json("X")}}), "Invalid QR error correction level"},
        {"levels are case-sensitive", Json(JsonObject{{"text", Json("hi")}, {"level", Json("l")}}), "Invalid QR error correction level"},
        {"level is checked before emptiness", Json(JsonObject{{"level", Json("X")}}), "Invalid QR error correction level"},
        {"empty text", Json(JsonObject{{"text", Json("")}}), "No input text"},
        {"missing text", Json::object(), "No input text"},
        {"too big for level H", Json(JsonObject{{"text", Json(std::string(2953, 'a'))}, {"level", Json("H")}}),
            "The amount of data is too big to be stored in a QR Code"},
        {"too big for level M", Json(JsonObject{{"text", Json(std::string(2332, 'a'))}, {"level", Json("M")}}),
            "The amount of data is too big to be stored in a QR Code"},
    };
    // Each case must fail with exactly its message, which also fixes the order of checks: size,
    // then level, then empty text.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = call("qr.generate", c.args);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(QrGenerate, SizesFollowTheSegmentation)
{
    struct Case {
        const char* name;
        std::string text;
        const char* level;
        int side;
    };
    const Case cases[] = {
        {"largest symbol", std::string(2953, 'a'), "L", 1110},
        {"byte capacity of M", std::string(2331, 'a'), "M", 1110},
        // 23 alphanumeric characters need 140 bits, version 2 at Q; as bytes they would need version 3.
        {"alphanumeric", "HELLO WORLD HELLO WORLD", "Q", (25 + 8) * 6},
        // Bytes then digits need 250 bits, version 2 at L; digits as alphanumerics would need version 3.
        {"bytes then digits", "abc" + std::string(60, '7'), "L", (25 + 8) * 6},
        // 2953 digits in numeric mode need 9860 bits: version 25 at L.
        {"digits", std::string(2953, '1'), "L", (117 + 8) * 6},
        {"default level M", "hello", nullptr, (21 + 8) * 6},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject args{{"text", Json(c.text)}};
        if (c.level) args.set("level", Json(c.level));
        auto result = call("qr.generate", Json(std::move(args)));
        ASSERT_TRUE(result) << result.error().message;
        // substr(22) drops the data URL prefix. Bytes 16 and 20 of the PNG are the IHDR width and
        // height, read from the raw file without decoding. Each expected side is (modules + 8
        // quiet-zone modules) times 6 pixels, so version 40's 177 modules give 1110.
        auto png = from_base64(result->as_string().substr(22));
        EXPECT_EQ(get_u32(png, 16), uint32_t(c.side));
        EXPECT_EQ(get_u32(png, 20), uint32_t(c.side));
    }
}

TEST(QrGenerate, PngLayout)
{
    auto result = generate("layout", "L");
    ASSERT_TRUE(result);
    const std::string& url = result->as_string();
    ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
    EXPECT_EQ(url.find_first_of("\r\n "), std::string::npos);
    auto png = from_base64(url.substr(22));
    EXPECT_EQ(to_base64(png), url.substr(22));
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    std::vector<std::string> types;
    std::string idat;
    // Walks the chunks after the 8-byte signature. Each chunk takes 12 bytes besides its data:
    // length, type and CRC.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = get_u32(png, at);
        std::string type = png.substr(at + 4, 4);
        types.push_back(type);
        // The CRC covers the 4-byte type plus the data, so the body starts at the type field.
        std::string body = png.substr(at + 4, 4 + length);
        EXPECT_EQ(get_u32(png, at + 8 + length), crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        if (type == "IDAT") idat = png.substr(at + 8, length);
        if (type == "IHDR") {
            // At offset 8 + 16 = 24 the IHDR holds bit depth 8, colour type 0 (greyscale), and
            // zero compression, filter and interlace methods.
            EXPECT_EQ(png.substr(at + 16, 5), std::string("\x08\x00\x00\x00\x00", 5));
        }
        at += 12 + length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

    const uint32_t side = get_u32(png, 16);
    // One filter byte plus side one-byte pixels per row, for side rows. uncompress must fill
    // exactly this size.
    std::string raw((side + 1) * side, '\0');
    uLongf raw_size = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
    ASSERT_EQ(raw_size, raw.size());
    // Every row starts with filter type 0, so pixels are stored unfiltered.
    for (uint32_t y = 0; y < side; ++y)
        ASSERT_EQ(raw[y * (side + 1)], '\0') << "row " << y;
    // Compressing the rows again at level 3 gives the same stream.
    uLongf again_size = compressBound(raw.size());
    std::string again(again_size, '\0');
    compress2(reinterpret_cast<Bytef*>(again.data()), &again_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 3);
    EXPECT_EQ(again.substr(0, again_size), idat);

    // Quiet zone of 4 modules, then the finder pattern's dark top row of 7 modules of 6 pixels.
    auto grey = decode_generated(url);
    auto pixel = [&](int x, int y) { return grey.pixels[size_t(y) * side + x]; };
    for (int i = 0; i < int(side); ++i) {
        // The quiet zone is 4 modules of 6 pixels, covering pixels 0 to 23. Row 23 and column 23
        // must be white for the whole side.
        EXPECT_EQ(pixel(i, 23), 255);
        EXPECT_EQ(pixel(23, i), 255);
    }
    for (int x = 24; x < 24 + 42; ++x)
        EXPECT_EQ(pixel(x, 24), 0);
    // The dark top row of the finder pattern covers pixels 24 to 65. Pixel 66 is the light
    // separator that follows it.
    EXPECT_EQ(pixel(24 + 42, 24), 255);
    // Only pure black or white is allowed: no grey from scaling or anti-aliasing.
    for (uint8_t v : grey.pixels)
        ASSERT_TRUE(v == 0 || v == 255);
}

// Texts of one kind, `bytes` UTF-8 bytes long or just under.
std::string sample_text(int kind, size_t bytes, std::mt19937& random)
{
    // Six kinds, chosen by index: ASCII bytes, digits, mostly alphanumeric characters, CJK of 3
    // bytes each, emoji of 4 bytes or more, and a mix of all widths. They steer the generator into
    // different segment modes.
    static const std::vector<std::string> pieces[] = {
        {"a", "b", "Z", "~", " ", "!", "{", "q", "7", "\\"},
        {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
        {"A", "B", "9", " ", "$", "%", "*", "+", "-", ".", "/", ":", "x", "1", "2", "3"},
        {"中", "文", "字", "汉", "语", "，", "。"},
        {"😀", "🎉", "👍🏽", "🚀"},
        {"a", "中", "😀", "1", "2", "3", "é", "Ω", "-", "Q"},
    };
    auto const& set = pieces[kind];
    std::string out;
    while (true) {
        auto const& p = set[random() % set.size()];
        // The loop stops at the first piece that does not fit instead of trying a shorter one.
        // This is why the result can fall a few bytes under the target.
        if (out.size() + p.size() > bytes) break;
        out += p;
    }
    // When not even one piece fits, such as 2 bytes of emoji, set[0] is returned even though it is
    // longer than bytes, so the text is never empty.
    return out.empty() ? set[0] : out;
}

void round_trip(int count)
{
    static constexpr const char* levels[] = {"L", "M", "Q", "H"};
    static constexpr size_t capacity[] = {2953, 2331, 1663, 1273};
    // The fixed seed makes every run draw the same texts, so a failing case number can be
    // reproduced.
    std::mt19937 random(20261215);
    for (int i = 0; i < count; ++i) {
        // The level cycles every case and the kind every four cases, so each level and kind
        // pairing repeats every 24 cases.
        int level = i % 4;
        int kind = i / 4 % 6;
        // Short texts most of the time, and each level's full byte capacity now and then.
        size_t bytes = i % 10 == 9 ? capacity[level] : 1 + random() % (i % 3 == 0 ? 40 : capacity[level]);
        std::string text = sample_text(kind, bytes, random);
        SCOPED_TRACE("case " + std::to_string(i) + ", level " + levels[level] + ", " + std::to_string(text.size()) + " bytes");
        // Each text must survive generate and then read unchanged, byte for byte.
        auto url = generate(text, levels[level]);
        ASSERT_TRUE(url) << url.error().message;
        auto back = read(url->as_string());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->as_string(), text);
    }
}

TEST(QrRoundTrip, Corpus)
{
    // LARKSPAN_QR_CORPUS sets a larger corpus for a full run outside the sanitizer build.
    const char* size = std::getenv("LARKSPAN_QR_CORPUS");
    // 60 cases when the variable is unset. atoi gives 0 for a non-numeric value, which runs no
    // cases.
    round_trip(size ? std::atoi(size) : 60);
}

TEST(QrRoundTrip, AlteredImages)
{
    // Mixes ASCII with CJK, so the text needs more than one segment and bytes that are not ASCII.
    const std::string text = "https://example.com/larkspan?q=二维码";
    auto url = generate(text, "M");
    ASSERT_TRUE(url);
    const Grey original = decode_generated(url->as_string());

    struct Case {
        const char* name;
        std::string url;
    };
    // Light modules on a dark background. The reader has to try both polarities.
    Grey inverted = original;
    for (auto& p : inverted.pixels)
        p = uint8_t(255 - p);
    // Grey with alpha: dark modules half transparent black, the rest fully transparent.
    std::vector<std::string> translucent;
    for (int y = 0; y < original.height; ++y) {
        std::string row;
        for (int x = 0; x < original.width; ++x) {
            bool dark = original.at(x, y) == 0;
            // Each pixel is a grey byte of 0 followed by an alpha byte. Per the "grey and alpha"
            // case in PixelFormats, 0x80 composites to 127 on white and alpha 0 shows as white.
            row += '\0';
            row += dark ? '\x80' : '\0';
        }
        translucent.push_back(row);
    }
    const Case cases[] = {
        {"scaled up", png_url(grey_png(scaled(original, 1.7)))},
        {"scaled down", png_url(grey_png(scaled(original, 0.6)))},
        {"rotated", png_url(grey_png(rotated(original, 7)))},
        {"baseline JPEG", "data:image/jpeg;base64," + to_base64(jpeg_file(original, 40, false))},
        {"progressive JPEG of a rotated code", "data:image/jpeg;base64," + to_base64(jpeg_file(rotated(original, -4), 60, true))},
        {"half transparent", png_url(png_file(original.width, original.height, 8, 4, translucent))},
        {"light on dark", png_url(grey_png(inverted))},
        {"Base64 with line breaks", [&] {
             // Wraps the Base64 at 76 characters with CRLF, as MIME does. The reader must skip the
             // line breaks.
             std::string b64 = url->as_string().substr(22), wrapped;
             for (size_t i = 0; i < b64.size(); i += 76)
                 wrapped += b64.substr(i, 76) + "\r\n";
             return "data:image/png;base64," + wrapped;
         }()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto back = read(c.url);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->as_string(), text);
    }
}

// The files scripts/qr_corpus wrote: clean symbols at every size, margin, orientation and polarity, and
// transformed ones (blurred, soiled, photographed). Every clean symbol reads; the transformed ones that do
// not are listed with the reason.
TEST(QrRead, Corpus)
{
    // Corpus file names carry one of these keys; a case's text field looks up the expected payload
    // here.
    const std::map<std::string, std::string> texts = {
        {"url", "https://example.com/larkspan"},
        {"v6", "https://larkspan.example/docs/tools/qr-code?item=0042&view=full&lang=en&ref=corpus-check-0001"},
        {"cjk", "二维码 QR 読み取り テスト ✓"},
        {"digits", "31415926535897932384626433832795028841971693993751"},
        {"long", "Larkspan reads QR codes on this machine only. Nothing you scan leaves it. This text is long enough to "
                 "need a symbol of 69 x 69 modules at level Q, with version information blocks. 0123456789"},
    };
    struct Case {
        const char* file;
        const char* text;
        // A non-null reason marks a file that must fail with "No readable QR code found".
        const char* unreadable = nullptr; // why this one does not read
    };
    const Case cases[] = {
        {"clean-url.png", "url"},
        {"clean-v6-pure-3px.png", "v6"},
        {"clean-v6-pure-2px.png", "v6"},
        {"clean-url-pure-4px.png", "url"},
        {"clean-cjk-2px.png", "cjk"},
        {"clean-v6-rot90.png", "v6"},
        {"clean-cjk-rot180.png", "cjk"},
        {"clean-long-rot270.png", "long"},
        {"clean-v6-mirrored.png", "v6"},
        {"clean-url-mirrored-pure.png", "url"},
        {"clean-cjk-transposed.png", "cjk"},
        {"clean-v6-inverted.png", "v6"},
        {"clean-digits-inverted-pure.png", "digits"},
        {"clean-v6-low-contrast.png", "v6"},
        {"clean-url-dim.png", "url"},
        {"clean-v6-faint.png", "v6"},
        {"clean-url-grey.png", "url"},
        {"clean-cjk-inverted-dim.png", "cjk"},
        {"clean-long-scan.png", "long"},
        {"clean-v6-scan.jpg", "v6"},
        {"clean-url-photo.jpg", "url"},
        {"clean-cjk-photo.jpg", "cjk"},
        {"clean-digits-jpeg.jpg", "digits"},
        {"soft-v6-blur2.png", "v6"},
        {"soft-long-blur3.png", "long"},
        {"soft-url-noise.png", "url"},
        {"soft-v6-impulse.png", "v6"},
        {"soft-v6-impulse-heavy.png", "v6"},
        {"soft-cjk-rot17.png", "cjk"},
        {"soft-v6-rot45.png", "v6"},
        {"soft-long-rot-30-mirrored.png", "long"},
        {"soft-url-perspective.png", "url"},
        {"soft-v6-inverted-perspective.png", "v6"},
        {"soft-v6-jpeg15.jpg", "v6"},
        {"soft-cjk-motion.png", "cjk"},
        {"soft-v6-shadow.png", "v6"},
        {"soft-url-low-contrast-noise.png", "url"},
        {"soft-digits-dithered.png", "digits"},
        {"soft-long-1.5px.png", "long"},
        {"soft-v6-pure-1px.png", "v6"},
        {"soft-url-barrel.png", "url"},
        {"soft-cjk-stretched.png", "cjk"},
        {"soft-v6-cropped-finder.png", "v6", "a finder pattern is cut away"},
        {"soft-url-scribbled.png", "url", "a stroke two modules wide crosses more codewords than level M restores"},
        {"soft-v6-desk-photo.jpg", "v6"},
        {"soft-cjk-inverted-desk-photo.jpg", "cjk"},
        {"soft-long-mirrored-desk-photo.jpg", "long"},
    };
    // LARKSPAN_SOURCE_DIR is a string literal macro, joined here by literal concatenation.
    const std::filesystem::path folder = LARKSPAN_SOURCE_DIR "/tests/testdata/qr";
    std::set<std::string> listed;
    int transformed = 0, transformed_read = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        listed.insert(c.file);
        std::ifstream file(folder / c.file, std::ios::binary);
        // The corpus files are generated, not checked in. This message says how to create them.
        ASSERT_TRUE(file) << "run scripts/qr_corpus";
        std::stringstream bytes;
        bytes << file.rdbuf();
        // The MIME type in the data URL comes from the file extension alone.
        const bool jpeg = std::string_view(c.file).ends_with(".jpg");
        auto back = read(std::string(jpeg ? "data:image/jpeg;base64," : "data:image/png;base64,") + to_base64(bytes.str()));
        const bool clean = std::string_view(c.file).starts_with("clean-");
        // All non-clean files count, including the ones listed as unreadable. This holds down the
        // ratio checked at the end.
        if (!clean) ++transformed;
        if (c.unreadable) {
            // ASSERT stops the test once a listed file starts to read, so the stale reason has to
            // be removed.
            ASSERT_FALSE(back) << "now reads: drop the reason";
            EXPECT_EQ(back.error().message, "No readable QR code found");
            continue;
        }
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->as_string(), texts.at(c.text));
        if (!clean) ++transformed_read;
    }
    // Every file in the folder must have a case, so a new corpus file cannot go unchecked.
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        EXPECT_TRUE(listed.contains(entry.path().filename().string())) << entry.path().filename() << " has no case";
    // Requires at least 90 percent of transformed files to read. The list has 24 of them; the 2
    // listed as unreadable give 22 × 10 = 220 ≥ 216, and a third failure would give 210 and fail.
    EXPECT_GE(transformed_read * 10, transformed * 9) << transformed_read << " of " << transformed << " transformed symbols read";
}

TEST(QrRead, PixelFormats)
{
    // Decoding is checked on tiny images whose composited values are known.
    struct Case {
        const char* name;
        std::string file;
        std::vector<uint8_t> expected; // RGB of each pixel
    };
    // One byte holds four 2-bit samples: 0, 1, 2, 3.
    const std::string two_bit_row{char(0b00011011)};
    // Expected RGB values follow from scaling and compositing on white: 2-bit samples times 85;
    // 1-bit 0b101 as white, black, white; 16-bit 0x8000 takes its high byte, 128; alpha 128 blends
    // 100 into 100·128/255 + 127 = 177; palette index 1 has alpha 0 and shows white.
    const Case cases[] = {
        {"2-bit grey", png_file(4, 1, 2, 0, {two_bit_row}), {0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255}},
        {"1-bit grey", png_file(3, 1, 1, 0, {std::string(1, char(0b10100000))}), {255, 255, 255, 0, 0, 0, 255, 255, 255}},
        {"grey and alpha", png_file(3, 1, 8, 4, {std::string("\x00\x80\x00\xff\xff\x00", 6)}), {127, 127, 127, 0, 0, 0, 255, 255, 255}},
        {"16-bit grey", png_file(1, 1, 16, 0, {std::string("\x80\x00", 2)}), {128, 128, 128}},
        {"RGBA", png_file(1, 1, 8, 6, {std::string("\x64\xc8\x00\x80", 4)}), {177, 227, 127}},
        {"palette with transparency", png_file(2, 1, 8, 3, {std::string("\x00\x01", 2)}, std::string("\x10\x20\x30\x00\x00\x00", 6), std::string("\xff\x00", 2)),
            {16, 32, 48, 255, 255, 255}},
        // Greyscale transparency chunks do not make pixels transparent.
        {"grey with a transparent colour", png_file(1, 1, 8, 0, {std::string("\x00", 1)}, {}, std::string("\x00\x00", 2)), {0, 0, 0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = image::decode_png(c.file);
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->pixels, c.expected);
    }
}

TEST(QrRead, Failures)
{
    // Byte 16 starts the IHDR width and byte 20 the height. Both become 0x1388, which is 5000, and
    // 5000 × 5000 is 25 million pixels. The IHDR CRC is not recomputed.
    std::string header_5000 = png_file(1, 1, 8, 0, {std::string(1, '\0')});
    header_5000.replace(16, 8, std::string("\x00\x00\x13\x88\x00\x00\x13\x88", 8));
    // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk, so the file ends before any
    // IDAT. 4000 × 4000 is 16 million pixels, which the megapixel check lets through.
    std::string header_4000 = header_5000.substr(0, 33);
    header_4000.replace(16, 8, std::string("\x00\x00\x0f\xa0\x00\x00\x0f\xa0", 8));
    std::string bad_crc = png_file(1, 1, 8, 0, {std::string(1, '\0')});
    // Byte 29 is the first byte of the IHDR CRC (8 signature + 4 length + 4 type + 13 data), so
    // the header data itself stays intact.
    bad_crc[29] ^= 1;
    // Fifty all-white rows of 8-bit grey: a valid image with no code in it.
    std::vector<std::string> white(50, std::string(50, '\xff'));

    struct Case {
        const char* name;
        std::string url;
        // The field type must allow null to express "any message but the megapixel one".
        const char* message; // nullptr: any message other than the megapixel one
    };
    // 14,680,064 'A' characters decode to 11,010,048 zero bytes, above the 10,485,760 bytes of 10
    // MiB. Four more characters push the text itself over 14,680,064.
    const Case cases[] = {
        {"GIF", "data:image/gif;base64,R0lGODlhAQABAAAAACw=", "QR reader supports PNG and JPEG images"},
        {"upper-case scheme", "DATA:image/png;base64,iVBORw0KGgo=", "QR reader supports PNG and JPEG images"},
        {"no data", "data:image/png;base64,", "QR reader supports PNG and JPEG images"},
        {"not Base64", "data:image/png;base64,iVBOR!w0KGgo=", "QR reader supports PNG and JPEG images"},
        {"plain text", "hello", "QR reader supports PNG and JPEG images"},
        {"Base64 that does not decode", "data:image/png;base64,iVBOR", "The string to be decoded is not correctly encoded."},
        {"padding in the middle", "data:image/png;base64,iV==BORw", "The string to be decoded is not correctly encoded."},
        {"too short for a PNG header", png_url(std::string(23, 'x')), "Invalid PNG image"},
        {"header claims 5000 x 5000", png_url(header_5000), "QR image exceeds 16 megapixels"},
        {"header claims 4000 x 4000 but the file ends", png_url(header_4000), nullptr},
        {"damaged checksum", png_url(bad_crc), nullptr},
        {"not a PNG", png_url(std::string(40, '\0')), nullptr},
        {"not a JPEG", "data:image/jpeg;base64,AAAAAAAA", nullptr},
        {"no code in the image", png_url(png_file(50, 50, 8, 0, white)), "No readable QR code found"},
        {"Base64 over 14,680,064 characters", "data:image/png;base64," + std::string(14'680'068, 'A'), "Image exceeds 10 MiB"},
        {"decoded bytes over 10 MiB", "data:image/png;base64," + std::string(14'680'064, 'A'), "Image exceeds 10 MiB"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read(c.url);
        ASSERT_FALSE(result);
        // A null message still requires a non-empty message, and it must not be the megapixel one.
        // For the truncated 4000 × 4000 header this proves the size check passed and some later
        // step failed.
        if (c.message)
            EXPECT_EQ(result.error().message, c.message);
        else
            EXPECT_TRUE(!result.error().message.empty() && result.error().message != "QR image exceeds 16 megapixels")
                << result.error().message;
    }
}

// Damaged files of both kinds must fail with a message or still decode, never crash.
TEST(QrRead, DamagedFilesNeverCrash)
{
    auto url = generate("fuzz", "L");
    ASSERT_TRUE(url);
    const std::string png = from_base64(url->as_string().substr(22));
    const Grey original = decode_generated(url->as_string());
    const std::string jpeg = jpeg_file(original, 50, false);
    const std::string progressive = jpeg_file(original, 50, true);
    std::mt19937 random(7);
    int failures = 0;
    for (int i = 0; i < 600; ++i) {
        // Cases rotate through the PNG, baseline JPEG and progressive JPEG forms of the same code,
        // 200 of each.
        const std::string& base = i % 3 == 0 ? png : i % 3 == 1 ? jpeg : progressive;
        std::string file = base;
        // One to eight edits. Each one overwrites a byte, flips one bit, truncates, or inserts 1
        // to 16 copies of a random byte.
        int edits = 1 + random() % 8;
        for (int e = 0; e < edits; ++e) {
            size_t at = random() % file.size();
            switch (random() % 4) {
            case 0: file[at] = char(random()); break;
            case 1: file[at] ^= char(1 << (random() % 8)); break;
            // The file keeps at least one byte, so random() % file.size() in later edits never
            // divides by zero.
            case 2: file.resize(std::max<size_t>(at, 1)); break;
            default: file.insert(at, std::string(1 + random() % 16, char(random()))); break;
            }
        }
        // The data URL type matches the base file's format, whatever the edits did to its bytes.
        auto result = read(std::string(i % 3 == 0 ? "data:image/png;base64," : "data:image/jpeg;base64,") + to_base64(file));
        if (result) {
            EXPECT_TRUE(result->is_string());
        } else {
            ++failures;
            EXPECT_FALSE(result.error().message.empty());
        }
    }
    // At least one damaged file must fail, which shows that the edits actually reach the decoder.
    EXPECT_GT(failures, 0);
}

}
}
