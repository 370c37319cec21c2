#include "common/embedded.h"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

namespace larkspan {

std::string_view content_type(std::string_view path)
{
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

namespace {

struct BrotliFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}

Result<std::string> brotli_decompress(std::string_view compressed)
{
    std::unique_ptr<BrotliDecoderState, BrotliFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return fail("Out of memory");
    std::string out;
    size_t available_in = compressed.size();
    auto const* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    BrotliDecoderResult result;
    do {
        uint8_t buffer[65536];
        size_t available_out = sizeof buffer;
        uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return fail("Damaged Brotli data");
    return out;
}

}
