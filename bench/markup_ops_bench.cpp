// Throughput of "html.jsx" and "markdown.render" on the shared peer inputs (bench data from /work/shared/bench:
// `node gen.mjs data`), called through the operation table. LARKSPAN_BENCH_DATA names the data folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ops/operation.h"

using namespace larkspan;

namespace {

std::string data_file(const char* name, size_t limit)
{
    const char* dir = std::getenv("LARKSPAN_BENCH_DATA");
    std::ifstream in(std::string(dir ? dir : "data") + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto text = ss.str();
    if (text.size() > limit) {
        // Cut at a line boundary when there is one (j.html is a single line, cut at exactly 1 MiB).
        auto cut = text.rfind('\n', limit);
        text.resize(cut == std::string::npos ? limit : cut);
    }
    return text;
}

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
    static auto text = data_file("j.html", 1 << 20);
    run(s, "html.jsx", text);
}

// The whole of i.md (2.1 MB), the same input the marked peer case reads.
void MarkdownRender(benchmark::State& s)
{
    static auto text = data_file("i.md", 64 << 20);
    run(s, "markdown.render", text);
}

}

BENCHMARK(HtmlJsx)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownRender)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
