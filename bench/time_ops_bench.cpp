// The diff and QR operations on the shared benchmark inputs (the data/ folder that
// `node gen.mjs data` writes in a copy of the shared bench folder):
//
//   LARKSPAN_BENCH_DATA=/path/to/data build-release/bench/time_ops_bench
//
// Peers on the same inputs: `node driver.mjs diff qrcode jsQR` in that folder.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench/operation_bench.h"

#include "ops/operation.h"

namespace {

using namespace larkspan;

using bench::input;

using Operation = Result<Json> (*)(const ops::Args&);

// Calls the operation's function directly, so the benchmark builds from the time family alone.
Result<Json> call(std::string_view name, const Json& args)
{
    Operation function = name == "diff" ? ops::diff : name == "qr.generate" ? ops::qr_generate : ops::qr_read;
    return function(ops::Args(args));
}

void run(benchmark::State& state, const char* operation, const Json& args)
{
    for (auto _ : state) {
        auto result = call(operation, args);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

void diff_files(benchmark::State& state, const char* old_name, const char* new_name, const char* mode)
{
    std::string left = input(old_name), right = input(new_name);
    if (left.empty() || right.empty()) {
        state.SkipWithError("inputs missing: set LARKSPAN_BENCH_DATA");
        return;
    }
    Json args(JsonObject{{"left", Json(left)}, {"right", Json(right)}, {"mode", Json(mode)}});
    auto pieces = call("diff", args);
    if (pieces) state.counters["pieces"] = static_cast<double>(pieces->as_array().size());
    run(state, "diff", args);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (left.size() + right.size())));
}

void BM_DiffLines(benchmark::State& state) { diff_files(state, "d_lines_old.txt", "d_lines_new.txt", "lines"); }
void BM_DiffChars(benchmark::State& state) { diff_files(state, "d_chars_old.txt", "d_chars_new.txt", "characters"); }

// Version 40: the largest symbol, 2,953 bytes at level L.
void BM_QrGenerateVersion40(benchmark::State& state)
{
    run(state, "qr.generate", Json(JsonObject{{"text", Json(std::string(2953, 'a'))}, {"level", Json("L")}}));
}

// The peer's input: 2,000 bytes of printable ASCII at level L.
void BM_QrGenerateSharedText(benchmark::State& state)
{
    std::string text = input("qr_text.txt");
    if (text.empty()) {
        state.SkipWithError("inputs missing: set LARKSPAN_BENCH_DATA");
        return;
    }
    run(state, "qr.generate", Json(JsonObject{{"text", Json(text)}, {"level", Json("L")}}));
}

// Reading the 1,110-pixel PNG of a version 40 symbol.
void BM_QrReadVersion40(benchmark::State& state)
{
    auto url = call("qr.generate", Json(JsonObject{{"text", Json(std::string(2953, 'a'))}, {"level", Json("L")}}));
    if (!url) {
        state.SkipWithError(url.error().message.c_str());
        return;
    }
    run(state, "qr.read", Json(JsonObject{{"text", *url}}));
}

void BM_QrReadSharedText(benchmark::State& state)
{
    std::string text = input("qr_text.txt");
    auto url = call("qr.generate", Json(JsonObject{{"text", Json(text)}, {"level", Json("L")}}));
    if (text.empty() || !url) {
        state.SkipWithError("inputs missing: set LARKSPAN_BENCH_DATA");
        return;
    }
    run(state, "qr.read", Json(JsonObject{{"text", *url}}));
}

BENCHMARK(BM_DiffLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffChars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrGenerateVersion40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrGenerateSharedText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrReadVersion40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrReadSharedText)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
