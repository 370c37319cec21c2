#pragma once
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace larkspan {

// A file compiled into the program (see cmake/embed.cmake).
struct EmbeddedFile {
    std::string_view path;
    std::string_view bytes;
};

// The media type a front-end file is served with, by its name.
std::string_view content_type(std::string_view path);

// The front end is embedded Brotli-compressed; both shells unpack it with this.
Result<std::string> brotli_decompress(std::string_view compressed);

}
