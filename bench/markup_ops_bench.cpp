// Throughput of "html.jsx" and "markdown.render" on the shared peer inputs (bench data from /work/shared/bench:
// `node gen.mjs data`), called through the operation table. LARKSPAN_BENCH_DATA names the data folder.
#include <benchmark/benchmark.h>

#include "bench/bench_input.h"

#include <cstdlib>

#include "ops/operation.h"

using namespace larkspan;

namespace {

void run(benchmark::State& state, const char* op, const std::string& text)
{
    if (text.empty()) {
        state.SkipWithError("input missing: set LARKSPAN_BENCH_DATA");
        return;
    }
    Json value(JsonObject {{"text", Json(text)}});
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

void HtmlJsx(benchmark::State& s)
{
    static auto text = bench::input("j.html", 1 << 20);
    run(s, "html.jsx", text);
}

// The whole of i.md (2.1 MB), the same input the marked peer case reads.
void MarkdownRender(benchmark::State& s)
{
    static auto text = bench::input("i.md", 64 << 20);
    run(s, "markdown.render", text);
}

}

BENCHMARK(HtmlJsx)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownRender)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
