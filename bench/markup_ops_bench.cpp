// Throughput of "html.jsx" and "markdown.render" on the shared peer inputs (bench data from ../shared/bench:
// `node gen.mjs data`), called through the operation table. LARKSPAN_BENCH_DATA names the data folder.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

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

// The same with one e-mail address at the end, which brings in the autolink extension's pass over every text node.
void MarkdownRenderWithAddress(benchmark::State& s)
{
    static auto text = [] {
        auto text = bench::input("i.md", 64 << 20);
        return text.empty() ? text : text + "\n\nWrite to someone@example.com.\n";
    }();
    bench::run_operation(s, "markdown.render", text);
}

// cmark-gfm's own pipeline on i.md, as the operation ran it before: all four extensions and cmark_render_html,
// the result copied into a string. The like-for-like baseline for MarkdownRender.
void MarkdownCmarkPipeline(benchmark::State& s)
{
    static auto text = bench::input("i.md", 64 << 20);
    if (text.empty()) {
        s.SkipWithError("input missing: set LARKSPAN_BENCH_DATA");
        return;
    }
    cmark_gfm_core_extensions_ensure_registered();
    for (auto _ : s) {
        auto* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
        for (auto const* name : {"table", "tasklist", "strikethrough", "autolink"})
            cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
        cmark_parser_feed(parser, text.data(), text.size());
        auto* document = cmark_parser_finish(parser);
        char* html = cmark_render_html(document, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
        std::string result(html);
        benchmark::DoNotOptimize(result);
        cmark_get_default_mem_allocator()->free(html);
        cmark_node_free(document);
        cmark_parser_free(parser);
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * text.size()));
}

// Inputs made to hit quadratic corners; each ends with a result.
std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string numbered(std::string_view before, std::string_view after, size_t count, char between)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += between;
        out += before;
        out += std::to_string(i);
        out += after;
    }
    return out;
}

void MarkdownRow40000Cells(benchmark::State& s)
{
    static auto text = "a|\n-|\n" + repeat("a|", 40000);
    bench::run_operation(s, "markdown.render", text);
}
void MarkdownTable200ColumnsBy10000Rows(benchmark::State& s)
{
    static auto text = repeat("x|", 200) + "\n" + repeat("-|", 200) + "\n" + repeat("x\n", 10000);
    bench::run_operation(s, "markdown.render", text);
}
// The widest table still rendered as one: 999 columns, 100 rows.
void MarkdownTable999Columns(benchmark::State& s)
{
    static auto text = repeat("|h", 999) + "|\n" + repeat("|-", 999) + "|\n" + repeat(repeat("|c", 999) + "|\n", 100);
    bench::run_operation(s, "markdown.render", text);
}
void HtmlJsx20000Attributes(benchmark::State& s)
{
    static auto text = "<div " + numbered("a", "=\"x\"", 20000, ' ') + "></div>";
    bench::run_operation(s, "html.jsx", text);
}
void HtmlJsxStyle50000Declarations(benchmark::State& s)
{
    static auto text = "<p style=\"" + numbered("p", ":1", 50000, ';') + "\"></p>";
    bench::run_operation(s, "html.jsx", text);
}
void SvgCss100000Attributes(benchmark::State& s)
{
    static auto text = "<svg " + numbered("a", "=\"x\"", 100000, ' ') + "></svg>";
    bench::run_operation(s, "svg.css", text);
}

}

BENCHMARK(HtmlJsx)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownRender)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownRenderWithAddress)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownCmarkPipeline)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownRow40000Cells)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownTable200ColumnsBy10000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownTable999Columns)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlJsx20000Attributes)->Unit(benchmark::kMillisecond);
BENCHMARK(HtmlJsxStyle50000Declarations)->Unit(benchmark::kMillisecond);
// Still quadratic: the XML check it applies searches each element's attribute list.
BENCHMARK(SvgCss100000Attributes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
