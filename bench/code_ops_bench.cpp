// Throughput of "sql.format" and "code.format" on the shared peer inputs (bench data from /work/shared/bench:
// `node gen.mjs data`), called through the operation table. LARKSPAN_BENCH_DATA names the data folder.
#include <benchmark/benchmark.h>

#include "bench/bench_input.h"

#include <cstdlib>

#include "ops/operation.h"

using namespace larkspan;

namespace {

void run(benchmark::State& state, const char* op, const std::string& text, JsonObject args)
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

void SqlFormat(benchmark::State& s)
{
    static auto text = bench::input("e.sql", 100000);
    run(s, "sql.format", text, {});
}
void JsBeautify(benchmark::State& s)
{
    static auto text = bench::input("f1_terser_dist.js", 1048576);
    run(s, "code.format", text, {{"language", Json("js")}});
}
void JsMinify(benchmark::State& s)
{
    static auto text = bench::input("f1_terser_dist.js", 1048576);
    run(s, "code.format", text, {{"language", Json("js")}, {"mode", Json("Minify")}});
}
void CssMinify(benchmark::State& s)
{
    static auto text = bench::input("g.css", 1048576);
    run(s, "code.format", text, {{"language", Json("css")}, {"mode", Json("Minify")}});
}
void HtmlBeautify(benchmark::State& s)
{
    static auto text = bench::input("j.html", 1048576);
    run(s, "code.format", text, {{"language", Json("html")}});
}

}

BENCHMARK(SqlFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(JsBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK(JsMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(CssMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
