#pragma once
#include <string_view>

#include "common/result.h"
#include "ops/image/png.h"

namespace larkspan::ops::image {

// Decodes a baseline or progressive JPEG into RGB, refusing images above 16 megapixels and
// decoders that would need more than 128 MiB; fails with the decoder's message.
Result<RgbImage> decode_jpeg(std::string_view file);

}
