// Throughput of "html.jsx" and "markdown.render" on the shared peer inputs (bench data from ../shared/bench:
// `node gen.mjs data`), called through the operation table. LARKSPAN_BENCH_DATA names the data folder.
#include <benchmark/benchmark.h>

#include "bench/operation_bench.h"

#include <cstdlib>

#include "ops/operation.h"

using namespace larkspan;

namespace {

void HtmlJsx(benchmark::State& s)
{
    static auto text = bench::input("j.html", 1 << 20);
    bench::run_operation(s, "html.jsx", text);
}

// The whole of i.md (2.1 MB), the same input the marked peer case reads.
void MarkdownRender(benchmark::State& s)
{
    static auto text = bench::input("i.md", 64 << 20);
    bench::run_operation(s, "markdown.render", text);
}

}

BENCHMARK(HtmlJsx)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownRender)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
