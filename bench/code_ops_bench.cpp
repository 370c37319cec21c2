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

// Inputs made to hit quadratic corners. Some end with "Output exceeds 20 MiB", which is the outcome timed
// there: the label says which ended how.
std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string attributes(size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"x\"";
    return out;
}

void time_outcome(benchmark::State& s, const std::string& text, JsonObject args)
{
    args.set("text", Json(text));
    Json value(std::move(args));
    std::string label;
    for (auto _ : s) {
        auto r = ops::call("code.format", value);
        label = r ? "result of " + std::to_string(r->as_string().size()) + " bytes" : "fails: " + r.error().message;
        benchmark::DoNotOptimize(r);
    }
    s.SetLabel(label);
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
}

void JsBeautify40000Braces(benchmark::State& s)
{
    time_outcome(s, std::string(40000, '{'), {{"language", Json("js")}});
}
void CssBeautify500Deep(benchmark::State& s)
{
    static auto text = repeat("a{", 500) + repeat("b:c;", 100000) + repeat("}", 500);
    time_outcome(s, text, {{"language", Json("css")}});
}
void CssMinify500Deep(benchmark::State& s)
{
    static auto text = repeat("a{", 500) + repeat("b:c;", 100000) + repeat("}", 500);
    time_outcome(s, text, {{"language", Json("css")}, {"mode", Json("Minify")}});
}
void HtmlMinify20000Attributes(benchmark::State& s)
{
    static auto text = "<div" + attributes(20000) + "></div>";
    time_outcome(s, text, {{"language", Json("html")}, {"mode", Json("Minify")}});
}
void HtmlBeautify20000Attributes(benchmark::State& s)
{
    static auto text = "<div" + attributes(20000) + "></div>";
    time_outcome(s, text, {{"language", Json("html")}});
}
void HtmlBeautify999Deep(benchmark::State& s)
{
    static auto text = repeat("<div>", 999) + repeat("<p></p>", 50000);
    time_outcome(s, text, {{"language", Json("html")}});
}

}

BENCHMARK(SqlFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(JsBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK(JsMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(CssMinify)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlBeautify)->Unit(benchmark::kMillisecond);
BENCHMARK(JsBeautify40000Braces)->Unit(benchmark::kMillisecond);
BENCHMARK(CssBeautify500Deep)->Unit(benchmark::kMillisecond);
BENCHMARK(CssMinify500Deep)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlMinify20000Attributes)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlBeautify20000Attributes)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlBeautify999Deep)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
