/*
 * Decodes an in-memory JPEG into packed 8-bit RGB with libjpeg and turns libjpeg's fatal errors
 * into a failed Result. decode_jpeg installs the error handlers on a heap Decoder, calls
 * read_image, then destroys the decompressor whether decoding succeeded or not. A fatal error
 * makes on_error format the text into the Decoder's buffer and longjmp back to read_image's
 * setjmp. read_image caps decoder memory before reading the header, caps the pixel count after it,
 * then reads one scanline at a time straight into the output buffer.
 */
#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "ops/image/jpeg.h"

namespace larkspan::ops::image {

namespace {

constexpr uint64_t max_pixels = 16'000'000;
constexpr long max_memory = 128L * 1024 * 1024;

// base must stay the first member, because on_error casts the jpeg_error_mgr pointer libjpeg holds
// back to ErrorManager.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info)
{
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    // Never returns; read_image's setjmp then returns nonzero and the function reports failure
    // with message already filled in.
    longjmp(errors->jump, 1);
}

// Warnings about recoverable damage are not shown anywhere.
void on_message(j_common_ptr) { }

struct Decoder {
    jpeg_decompress_struct info;
    ErrorManager errors;
    std::string message;
    RgbImage image;
};

// Everything that may longjmp lives here, so no C++ object is skipped by the jump.
bool read_image(Decoder& decoder, std::string_view file)
{
    auto& info = decoder.info;
    if (setjmp(decoder.errors.jump)) return false;
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = max_memory;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // Widened to 64 bits so a header near 65535 by 65535 cannot wrap the product and slip past the
    // cap.
    if (static_cast<uint64_t>(info.image_width) * info.image_height > max_pixels) {
        std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "JPEG image exceeds 16 megapixels");
        return false;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    auto& image = decoder.image;
    image.width = info.output_width;
    image.height = info.output_height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
    while (info.output_scanline < info.output_height) {
        // Each RGB row is width * 3 bytes, so scanline n starts at n * width * 3 in pixels.
        JSAMPROW row = image.pixels.data() + static_cast<size_t>(info.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

}

Result<RgbImage> decode_jpeg(std::string_view file)
{
    auto decoder = std::make_unique<Decoder>();
    decoder->info.err = jpeg_std_error(&decoder->errors.base);
    decoder->errors.base.error_exit = on_error;
    decoder->errors.base.output_message = on_message;
    decoder->errors.message[0] = '\0';
    bool ok = read_image(*decoder, file);
    jpeg_destroy_decompress(&decoder->info);
    // An empty message means libjpeg failed without formatting text, so a generic message stands
    // in.
    if (!ok) return fail(decoder->errors.message[0] ? decoder->errors.message : "Invalid JPEG image");
    return std::move(decoder->image);
}

}
