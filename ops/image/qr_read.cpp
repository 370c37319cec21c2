#define ZX_USE_UTF8 1

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <ZXing/ReadBarcode.h>
#include <unicode/ucnv.h>

#include "common/text.h"
#include "ops/image/jpeg.h"
#include "ops/image/png.h"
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

// A greyscale copy of the image; the harder attempts read changed copies of it.
struct Grey {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    ZXing::ImageView view() const { return { pixels.data(), width, height, ZXing::ImageFormat::Lum }; }
    // The image seen in a mirror: QR symbols printed through the back of a sheet or shot by a selfie camera.
    ZXing::ImageView mirrored_view() const
    {
        return { pixels.data() + width - 1, width, height, ZXing::ImageFormat::Lum, width, -1 };
    }
};

Grey luminance(const image::RgbImage& image)
{
    Grey grey { static_cast<int>(image.width), static_cast<int>(image.height), {} };
    grey.pixels.resize(size_t(image.width) * image.height);
    for (size_t i = 0; i < grey.pixels.size(); ++i)
        grey.pixels[i] = ZXing::RGBToLum(image.pixels[3 * i], image.pixels[3 * i + 1], image.pixels[3 * i + 2]);
    return grey;
}

Grey inverted(Grey grey)
{
    for (auto& p : grey.pixels)
        p = static_cast<uint8_t>(255 - p);
    return grey;
}

// Spreads the grey levels between the darkest and the lightest percent over the full range, so a faint print
// or a dim photo has the contrast the binarisers expect.
Grey stretched(Grey grey)
{
    size_t histogram[256] = {};
    for (auto p : grey.pixels)
        ++histogram[p];
    size_t cut = grey.pixels.size() / 100, seen = 0;
    int low = 0, high = 255;
    for (; low < 255 && seen + histogram[low] <= cut; ++low)
        seen += histogram[low];
    seen = 0;
    for (; high > low && seen + histogram[high] <= cut; --high)
        seen += histogram[high];
    if (high - low < 2) return grey;
    for (auto& p : grey.pixels)
        p = static_cast<uint8_t>(std::clamp((p - low) * 255 / (high - low), 0, 255));
    return grey;
}

// The median of each 3 x 3 neighbourhood: removes speckles without moving the module edges.
Grey median(const Grey& grey)
{
    Grey out = grey;
    for (int y = 1; y + 1 < grey.height; ++y)
        for (int x = 1; x + 1 < grey.width; ++x) {
            uint8_t window[9];
            for (int k = 0; k < 9; ++k)
                window[k] = grey.pixels[size_t(y + k / 3 - 1) * grey.width + (x + k % 3 - 1)];
            std::nth_element(window, window + 4, window + 9);
            out.pixels[size_t(y) * grey.width + x] = window[4];
        }
    return out;
}

// A margin of the image's light level around it: the detector needs light space around the finder
// patterns, which a symbol cropped to its edge lacks.
Grey padded(const Grey& grey)
{
    int margin = std::max(8, std::max(grey.width, grey.height) / 8);
    Grey out { grey.width + 2 * margin, grey.height + 2 * margin, {} };
    uint8_t light = *std::max_element(grey.pixels.begin(), grey.pixels.end());
    out.pixels.assign(size_t(out.width) * out.height, light);
    for (int y = 0; y < grey.height; ++y)
        std::copy_n(grey.pixels.begin() + ptrdiff_t(y) * grey.width, grey.width,
            out.pixels.begin() + ptrdiff_t(y + margin) * out.width + margin);
    return out;
}

// Each output pixel the mean of a factor x factor block: a large photo blurred over many pixels per module
// reads better smaller.
Grey shrunk(const Grey& grey, int factor)
{
    Grey out { grey.width / factor, grey.height / factor, {} };
    out.pixels.resize(size_t(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            unsigned sum = 0;
            for (int dy = 0; dy < factor; ++dy)
                for (int dx = 0; dx < factor; ++dx)
                    sum += grey.pixels[size_t(y * factor + dy) * grey.width + (x * factor + dx)];
            out.pixels[size_t(y) * out.width + x] = static_cast<uint8_t>(sum / unsigned(factor * factor));
        }
    return out;
}

ZXing::DecodeHints hints_for(ZXing::Binarizer binarizer, bool pure)
{
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(false); // the QR detector finds symbols at any angle by itself
    hints.setBinarizer(binarizer);
    hints.setIsPure(pure);
    return hints;
}

// The harder attempts stop after reading this many pixels in all, so a run that cannot find a code still
// answers well within the runtime's timer, and the same image gets the same answer on any machine.
constexpr int64_t search_budget_pixels = 40'000'000;
// The harder attempts work on a copy at most this many pixels on its longer side.
constexpr int harder_side = 1200;

Result<ZXing::Result> find_code(const image::RgbImage& image)
{
    int64_t budget = search_budget_pixels;
    const Grey original = luminance(image);

    // First the image as it is, then with its brightness inverted (light modules on a dark background).
    ZXing::DecodeHints plain;
    plain.setFormats(ZXing::BarcodeFormat::QRCode);
    plain.setTryHarder(true);
    plain.setTryRotate(true);
    for (auto const& grey : { original, inverted(original) }) {
        auto found = ZXing::ReadBarcode(grey.view(), plain);
        if (found.isValid()) return found;
    }

    // Before giving up: a working size, then stronger contrast, speckles removed, a synthetic quiet zone, the
    // other binariser, the pure-symbol reader and the mirror image, in both polarities.
    Grey base = original;
    for (int factor = 2; std::max(base.width, base.height) > harder_side; ++factor)
        base = shrunk(original, factor);
    const Grey contrast = stretched(base);
    std::vector<Grey> variants;
    variants.push_back(contrast);
    variants.push_back(padded(contrast));
    variants.push_back(median(contrast));
    variants.push_back(padded(median(contrast)));
    if (std::min(base.width, base.height) >= 200) variants.push_back(stretched(shrunk(base, 2)));

    const ZXing::Binarizer binarizers[] = { ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram };
    for (bool mirror : { false, true })
        for (bool invert : { false, true })
            for (auto const& variant : variants) {
                const Grey grey = invert ? inverted(variant) : variant;
                const ZXing::ImageView view = mirror ? grey.mirrored_view() : grey.view();
                for (auto binarizer : binarizers)
                    for (bool pure : { false, true }) {
                        budget -= int64_t(grey.width) * grey.height;
                        if (budget < 0) return fail("No readable QR code found");
                        auto found = ZXing::ReadBarcode(view, hints_for(binarizer, pure));
                        if (found.isValid()) return found;
                    }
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
