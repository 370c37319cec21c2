#define ZX_USE_UTF8 1

#include <cstdint>
#include <string>
#include <vector>

#include <ZXing/ReadBarcode.h>
#include <unicode/ucnv.h>

#include "common/text.h"
#include "ops/image_jpeg.h"
#include "ops/image_png.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

constexpr size_t max_base64_length = 14'680'064;
constexpr size_t max_image_bytes = 10'485'760;
constexpr uint64_t max_png_pixels = 16'000'000;

constexpr std::string_view png_prefix = "data:image/png;base64,";
constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The WHATWG forgiving-base64 decode: ASCII whitespace ignored, padding optional.
Result<std::string> forgiving_base64(std::string_view text)
{
    static constexpr const char* message = "The string to be decoded is not correctly encoded.";
    std::string data;
    data.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') data += c;
    if (data.size() % 4 == 0 && !data.empty() && data.back() == '=') {
        data.pop_back();
        if (data.back() == '=') data.pop_back();
    }
    if (data.size() % 4 == 1) return fail(message);
    std::string out;
    out.reserve(data.size() / 4 * 3 + 2);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : data) {
        int v = base64_value(static_cast<unsigned char>(c));
        if (v < 0) return fail(message);
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& bytes)
        : bytes_(bytes)
    {
    }

    size_t available() const { return bytes_.size() * 8 - position_; }

    // Reads `count` bits, most significant first; fails past the end.
    bool read(int count, uint32_t& value)
    {
        if (static_cast<size_t>(count) > available()) return false;
        value = 0;
        for (int i = 0; i < count; ++i, ++position_)
            value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
        return true;
    }

private:
    const std::vector<uint8_t>& bytes_;
    size_t position_ = 0;
};

std::string from_shift_jis(std::string_view bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    std::vector<char> out(bytes.size() * 3 + 4);
    int32_t length = ucnv_convert("UTF-8", "Shift_JIS", out.data(), static_cast<int32_t>(out.size()), bytes.data(),
        static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return {};
    return std::string(out.data(), length);
}

constexpr char alphanumeric_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// The text of a symbol's data codewords, read with the character count widths of one version
// group: numeric and alphanumeric characters as they are, byte segments as UTF-8 (a segment
// that is not valid UTF-8 gives nothing), kanji from Shift JIS. `content` collects the bytes
// of every segment as the detector reports them, to tell which version group is right.
bool read_segments(const std::vector<uint8_t>& codewords, int group, std::string& text, std::string& content)
{
    static constexpr int count_bits[3][4] = {{10, 9, 8, 8}, {12, 11, 16, 10}, {14, 13, 16, 12}};
    BitReader in(codewords);
    uint32_t mode = 0, count = 0, v = 0;
    while (in.available() >= 4) {
        if (!in.read(4, mode)) return false;
        switch (mode) {
        case 0x0: // terminator
            return true;
        case 0x1: { // numeric
            if (!in.read(count_bits[group][0], count)) return false;
            std::string digits;
            for (; count >= 3; count -= 3) {
                if (!in.read(10, v) || v >= 1000) return false;
                digits += static_cast<char>('0' + v / 100);
                digits += static_cast<char>('0' + v / 10 % 10);
                digits += static_cast<char>('0' + v % 10);
            }
            if (count == 2) {
                if (!in.read(7, v) || v >= 100) return false;
                digits += static_cast<char>('0' + v / 10);
                digits += static_cast<char>('0' + v % 10);
            } else if (count == 1) {
                if (!in.read(4, v) || v >= 10) return false;
                digits += static_cast<char>('0' + v);
            }
            text += digits;
            content += digits;
            break;
        }
        case 0x2: { // alphanumeric
            if (!in.read(count_bits[group][1], count)) return false;
            std::string chars;
            for (; count >= 2; count -= 2) {
                if (!in.read(11, v) || v >= 45 * 45) return false;
                chars += alphanumeric_chars[v / 45];
                chars += alphanumeric_chars[v % 45];
            }
            if (count == 1) {
                if (!in.read(6, v) || v >= 45) return false;
                chars += alphanumeric_chars[v];
            }
            text += chars;
            content += chars;
            break;
        }
        case 0x4: { // byte
            if (!in.read(count_bits[group][2], count)) return false;
            std::string bytes;
            for (uint32_t i = 0; i < count; ++i) {
                if (!in.read(8, v)) return false;
                bytes += static_cast<char>(v);
            }
            if (text::is_valid_utf8(bytes)) text += bytes;
            content += bytes;
            break;
        }
        case 0x8: { // kanji: 13 bits per character, packed Shift JIS
            if (!in.read(count_bits[group][3], count)) return false;
            std::string bytes;
            for (uint32_t i = 0; i < count; ++i) {
                if (!in.read(13, v)) return false;
                uint32_t packed = (v / 0xC0) << 8 | (v % 0xC0);
                packed += packed < 0x1F00 ? 0x8140 : 0xC140;
                bytes += static_cast<char>(packed >> 8);
                bytes += static_cast<char>(packed & 0xFF);
            }
            text += from_shift_jis(bytes);
            content += bytes;
            break;
        }
        case 0x7: { // ECI designator: one to three bytes, ignored
            if (!in.read(8, v)) return false;
            if ((v & 0x80) && !in.read((v & 0x40) ? 16 : 8, v)) return false;
            break;
        }
        case 0x3: // structured append header
            if (!in.read(16, v)) return false;
            break;
        case 0x5: // FNC1, first position
            break;
        case 0x9: // FNC1, second position, with its application indicator
            if (!in.read(8, v)) return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

std::string symbol_text(const ZXing::Result& found)
{
    // The detector's own text guesses the character set of byte segments; read them as UTF-8
    // from the corrected data codewords instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto const& codewords = found.rawBytes();
#pragma GCC diagnostic pop
    auto const& bytes = found.bytes();
    const std::string expected(bytes.begin(), bytes.end());
    for (int group = 0; group < 3; ++group) {
        std::string text, content;
        if (read_segments(codewords, group, text, content) && content == expected) return text;
    }
    return found.text();
}

Result<ZXing::Result> find_code(image::RgbImage& image)
{
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::ImageView view(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
        ZXing::ImageFormat::RGB);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second attempt looks for light modules on a dark background.
        if (attempt == 1)
            for (auto& p : image.pixels)
                p = static_cast<uint8_t>(255 - p);
        auto found = ZXing::ReadBarcode(view, hints);
        if (found.isValid()) return found;
    }
    return fail("No readable QR code found");
}

}

Result<Json> qr_read(const Args& args)
{
    std::string_view url = args.text();
    bool png = url.starts_with(png_prefix);
    if (!png && !url.starts_with(jpeg_prefix)) return fail("QR reader supports PNG and JPEG images");
    std::string_view data = url.substr(png ? png_prefix.size() : jpeg_prefix.size());
    if (data.empty()) return fail("QR reader supports PNG and JPEG images");
    for (size_t pos = 0; pos < data.size();) {
        uint32_t cp = text::next_code_point(data, pos);
        if (!(cp < 0x80 && base64_value(static_cast<unsigned char>(cp)) >= 0) && cp != '=' && !is_js_space(cp))
            return fail("QR reader supports PNG and JPEG images");
    }
    if (text::utf16_length(data) > max_base64_length) return fail("Image exceeds 10 MiB");
    std::string file = TRY(forgiving_base64(data));
    if (file.size() > max_image_bytes) return fail("Image exceeds 10 MiB");

    image::RgbImage image;
    if (png) {
        if (file.size() < 24) return fail("Invalid PNG image");
        auto be32 = [&](size_t at) {
            return uint64_t(static_cast<unsigned char>(file[at])) << 24 | uint64_t(static_cast<unsigned char>(file[at + 1])) << 16
                | uint64_t(static_cast<unsigned char>(file[at + 2])) << 8 | uint64_t(static_cast<unsigned char>(file[at + 3]));
        };
        if (be32(16) * be32(20) > max_png_pixels) return fail("QR image exceeds 16 megapixels");
        image = TRY(image::decode_png(file));
    } else {
        image = TRY(image::decode_jpeg(file));
    }
    if (image.width == 0 || image.height == 0) return fail("No readable QR code found");
    auto found = TRY(find_code(image));
    return Json(symbol_text(found));
}

}
