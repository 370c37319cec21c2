#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace larkspan::bench {

// A shared benchmark input from $LARKSPAN_BENCH_DATA (default: ./data); "" when missing. Past `limit` bytes it
// is cut at the last line break before the limit, or at the limit when there is none, so it stays well-formed.
inline std::string input(const char* name, size_t limit = SIZE_MAX)
{
    const char* dir = std::getenv("LARKSPAN_BENCH_DATA");
    std::ifstream file(std::string(dir ? dir : "data") + "/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    auto text = buffer.str();
    if (text.size() > limit) {
        auto cut = text.rfind('\n', limit);
        text.resize(cut == std::string::npos ? limit : cut);
    }
    return text;
}

}
