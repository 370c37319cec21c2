// Throughput of "sql.format" and "code.format" on the shared peer inputs (bench data from ../shared/bench:
// `node gen.mjs data`), called through the operation table. LARKSPAN_BENCH_DATA names the data folder.
#include <benchmark/benchmark.h>

#include "bench/operation_bench.h"

#include <cstdlib>

#include "ops/operation.h"

using namespace larkspan;

namespace {

void SqlFormat(benchmark::State& s)
{
    static auto text = bench::input("e.sql", 100000);
    bench::run_operation(s, "sql.format", text);
}
void JsBeautify(benchmark::State& s)
{
    static auto text = bench::input("f1_terser_dist.js", 1048576);
    bench::run_operation(s, "code.format", text, {{"language", Json("js")}});
}
void JsMinify(benchmark::State& s)
{
    static auto text = bench::input("f1_terser_dist.js", 1048576);
    bench::run_operation(s, "code.format", text, {{"language", Json("js")}, {"mode", Json("Minify")}});
}
void CssMinify(benchmark::State& s)
{
    static auto text = bench::input("g.css", 1048576);
    bench::run_operation(s, "code.format", text, {{"language", Json("css")}, {"mode", Json("Minify")}});
}
void HtmlBeautify(benchmark::State& s)
{
    static auto text = bench::input("j.html", 1048576);
    bench::run_operation(s, "code.format", text, {{"language", Json("html")}});
}

}

BENCHMARK(SqlFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(JsBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK(JsMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(CssMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
