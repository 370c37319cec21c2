#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace larkspan::ops::image {

// An 8-bit RGB image, rows top to bottom, three bytes per pixel.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// A PNG file of an 8-bit greyscale image: IHDR, one IDAT (every row with filter 0, zlib level 3), IEND.
std::string encode_grey_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);

// Decodes a PNG file with CRC checks on every chunk, composited onto white. Expects the
// caller to have checked the size in the header; fails with libpng's message.
Result<RgbImage> decode_png(std::string_view file);

}
