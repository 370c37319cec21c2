#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/json.h"
#include "ops/operation.h"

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

// Times one operation on `text` (with any further `args`), reporting bytes of `text` per second; skipped with
// a message when the shared input is missing.
inline void run_operation(benchmark::State& state, const char* op, const std::string& text, JsonObject args = {})
{
    if (text.empty()) {
        state.SkipWithError("input missing: set LARKSPAN_BENCH_DATA");
        return;
    }
    args.set("text", Json(text));
    Json value(std::move(args));
    for (auto _ : state) {
        auto r = ops::call(op, value);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}
