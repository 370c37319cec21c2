// Throughput of "sql.format" and "code.format" on the shared peer inputs (bench data from /work/shared/bench:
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
        // Cut at a statement or line boundary so the input stays well-formed.
        auto cut = text.rfind('\n', limit);
        text.resize(cut == std::string::npos ? limit : cut);
    }
    return text;
}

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
    static auto text = data_file("e.sql", 100000);
    run(s, "sql.format", text, {});
}
void JsBeautify(benchmark::State& s)
{
    static auto text = data_file("f1_terser_dist.js", 1048576);
    run(s, "code.format", text, {{"language", Json("js")}});
}
void JsMinify(benchmark::State& s)
{
    static auto text = data_file("f1_terser_dist.js", 1048576);
    run(s, "code.format", text, {{"language", Json("js")}, {"mode", Json("Minify")}});
}
void CssMinify(benchmark::State& s)
{
    static auto text = data_file("g.css", 1048576);
    run(s, "code.format", text, {{"language", Json("css")}, {"mode", Json("Minify")}});
}
void HtmlBeautify(benchmark::State& s)
{
    static auto text = data_file("j.html", 1048576);
    run(s, "code.format", text, {{"language", Json("html")}});
}

}

BENCHMARK(SqlFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(JsBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK(JsMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(CssMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
