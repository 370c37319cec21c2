/*
 * Decodes PNGs into 8-bit RGB composited over white, and encodes 8-bit greyscale PNGs. decode_png
 * passes one Decoder to libpng as both error and I/O pointer, so on_read serves bytes from the
 * in-memory file and on_error stores the message and longjmps into read_image. read_image
 * normalises palette and low-bit images, then runs composite_row on each row into the RgbImage,
 * reading row by row, or the whole image at once when interlaced. encode_grey_png assembles the
 * file by hand from zlib output and put_chunk.
 */
#include <cmath>
#include <csetjmp>
#include <cstring>

#include <png.h>
#include <zlib.h>

#include "ops/image/png.h"

namespace larkspan::ops::image {

namespace {

// Writes big-endian, as PNG lengths, dimensions and CRCs require; each char cast keeps only the
// low byte of the shift.
void put_u32(std::string& out, uint32_t v)
{
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void put_chunk(std::string& out, const char type[4], std::string_view data)
{
    put_u32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    // The CRC covers the type and data but not the length, which is why start is taken after
    // put_u32.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    put_u32(out, static_cast<uint32_t>(crc));
}

// Where libpng reads from and where its failure message lands.
struct Decoder {
    std::string_view file;
    size_t position = 0;
    std::string message;
    std::vector<uint8_t> rows; // one row, or the whole image when interlaced
    std::vector<png_bytep> row_pointers;
    RgbImage image;
};

void on_error(png_structp png, png_const_charp message)
{
    auto* decoder = static_cast<Decoder*>(png_get_error_ptr(png));
    decoder->message = message ? message : "Invalid PNG image";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) { }

void on_read(png_structp png, png_bytep out, size_t length)
{
    auto* decoder = static_cast<Decoder*>(png_get_io_ptr(png));
    // Subtracting first avoids overflow in position + length; position only grows after a passing
    // check, so it never exceeds the size. png_error does not return, so memcpy only sees in-range
    // requests.
    if (decoder->file.size() - decoder->position < length) png_error(png, "PNG file is truncated");
    std::memcpy(out, decoder->file.data() + decoder->position, length);
    decoder->position += length;
}

uint8_t blend(double sample, double max, double opacity)
{
    // Scales the sample to 0..255, weights it by opacity and fills the rest with white; sample 128
    // of max 255 at opacity 0.5 gives 64 + 127.5 = 191.5, which rounds to 192.
    double value = sample / max * 255 * opacity + 255 * (1 - opacity);
    value = std::nearbyint(value); // halves to even in the default rounding mode
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Composites one row of unpacked samples onto white.
void composite_row(const uint8_t* in, uint8_t* out, uint32_t width, int channels, bool wide, double max)
{
    auto sample = [&](uint32_t index) -> double {
        // Sixteen-bit samples are big-endian byte pairs, so index counts samples rather than
        // bytes.
        return wide ? (in[2 * index] << 8 | in[2 * index + 1]) : in[index];
    };
    // One or two channels are grey with optional alpha, three or four are RGB with optional alpha;
    // alpha is the last channel.
    const bool alpha = channels == 2 || channels == 4;
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t base = x * channels;
        double opacity = alpha ? sample(base + channels - 1) / max : 1;
        if (channels <= 2) {
            uint8_t grey = blend(sample(base), max, opacity);
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = grey;
        } else {
            for (int c = 0; c < 3; ++c)
                out[3 * x + c] = blend(sample(base + c), max, opacity);
        }
    }
}

// Everything that may longjmp lives here, so no C++ object is skipped by the jump.
bool read_image(png_structp png, png_infop info, Decoder& decoder)
{
    if (setjmp(png_jmpbuf(png))) return false;
    // Makes any bad CRC, in critical or ancillary chunks, a fatal error instead of a warning.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(png, info);
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    double max = depth == 16 ? 65535 : 255;
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        // Expands to RGB, and to RGBA when the palette has transparency.
        png_set_palette_to_rgb(png);
    } else if (depth < 8) {
        // Low-bit greyscale: one byte per sample, values 0..2^depth-1.
        png_set_packing(png);
        // Depth 2 gives max 3, so sample 3 maps to 255.
        max = (1 << depth) - 1;
    }
    const int passes = png_set_interlace_handling(png);
    // Must follow the transforms so channels, bit depth and rowbytes below describe the
    // transformed rows.
    png_read_update_info(png, info);
    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    // Sixteen-bit depth is not stripped, so composite_row reads byte pairs and divides by 65535.
    const bool wide = png_get_bit_depth(png, info) == 16;
    const size_t row_bytes = png_get_rowbytes(png, info);

    decoder.image.width = width;
    decoder.image.height = height;
    decoder.image.pixels.resize(static_cast<size_t>(width) * height * 3);
    uint8_t* out = decoder.image.pixels.data();
    // Interlaced rows are only complete after every pass, so that case buffers the whole image;
    // otherwise one row buffer is reused.
    if (passes == 1) {
        decoder.rows.resize(row_bytes);
        for (uint32_t y = 0; y < height; ++y) {
            png_read_row(png, decoder.rows.data(), nullptr);
            composite_row(decoder.rows.data(), out + static_cast<size_t>(y) * width * 3, width, channels, wide, max);
        }
    } else {
        decoder.rows.resize(row_bytes * height);
        auto& pointers = decoder.row_pointers;
        pointers.resize(height);
        for (uint32_t y = 0; y < height; ++y)
            pointers[y] = decoder.rows.data() + row_bytes * y;
        png_read_image(png, pointers.data());
        for (uint32_t y = 0; y < height; ++y)
            composite_row(pointers[y], out + static_cast<size_t>(y) * width * 3, width, channels, wide, max);
    }
    // Reads the chunks after the image data, so their CRCs are checked as well.
    png_read_end(png, nullptr);
    return true;
}

}

// pixels must hold width * height bytes, one per grey sample; each row gets filter byte 0 and the
// whole stream is compressed at level 3 into a single IDAT chunk.
std::string encode_grey_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels)
{
    std::string raw;
    raw.reserve((static_cast<size_t>(width) + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw += '\0'; // filter type 0
        raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * width, width);
    }
    // compressBound is the worst-case size; compress2 rewrites packed_size to the real length,
    // which trims the buffer.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
        static_cast<uLong>(raw.size()), 3);
    packed.resize(packed_size);

    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    header += '\x08'; // bit depth
    header += '\x00'; // greyscale
    header += std::string(3, '\0'); // compression, filter method, no interlacing

    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

Result<RgbImage> decode_png(std::string_view file)
{
    // libpng keeps pointers to decoder for errors and reads, so it and the viewed file must live
    // until png is destroyed.
    Decoder decoder{file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decoder, on_error, on_warning);
    if (!png) return fail("Invalid PNG image");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("Invalid PNG image");
    }
    png_set_read_fn(png, &decoder, on_read);
    bool ok = read_image(png, info, decoder);
    // Runs after success or failure, once read_image's setjmp frame has returned.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return fail(decoder.message);
    return std::move(decoder.image);
}

}
