#pragma once
#include <span>
#include <string_view>

namespace larkspan {

// A file compiled into the program (see cmake/embed.cmake).
struct EmbeddedFile {
    std::string_view path;
    std::string_view bytes;
};

}
