// The data-format operations on the shared benchmark inputs (the data/ folder that
// `node gen.mjs data` writes in a copy of the shared bench folder):
//
//   LARKSPAN_BENCH_DATA=/path/to/data build-release/bench/data_ops_bench
//
// Peers on the same inputs: `node driver.mjs yaml.parse yaml.stringify papaparse.parse jsonpath-plus` there, or
// bench/peer_times.mjs for CPU times and the 50,000-row CSV case.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench/operation_bench.h"

#include "ops/data/formats.h"
#include "ops/data/jsonpath_scan.h"
#include "ops/operation.h"

namespace {

using namespace larkspan;

using bench::input;

Json text_args(std::string text, std::initializer_list<JsonMember> more = {})
{
    JsonObject object(more);
    object.set("text", Json(std::move(text)));
    return Json(std::move(object));
}

template<typename Function>
void run(benchmark::State& state, size_t bytes, Function function)
{
    for (auto _ : state) {
        auto result = function();
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void yaml_parse(benchmark::State& state)
{
    static Json args = text_args(input("b.yaml"));
    run(state, args.get("text")->as_string().size(), [&] { return ops::yaml_parse(ops::Args(args)); });
}

// The same document through the event parser alone, as input outside the plain block shortcut goes.
void yaml_parse_events(benchmark::State& state)
{
    static std::string text = input("b.yaml");
    run(state, text.size(), [&] { return ops::parse_yaml_events(text); });
}

// Like the peer, the value is parsed once and only the writing is timed.
void yaml_stringify(benchmark::State& state)
{
    static Json value = *Json::parse(input("a.json"));
    static size_t bytes = ops::write_yaml(value)->size();
    run(state, bytes, [&] { return ops::write_yaml(value); });
}

// The whole operation: strict JSON text in, YAML text out.
void yaml_stringify_operation(benchmark::State& state)
{
    static Json args = text_args(input("a.json"));
    run(state, args.get("text")->as_string().size(), [&] { return ops::yaml_stringify(ops::Args(args)); });
}

// The whole operation, JSON text of the objects included. All of c.csv decodes to more than an operation
// may return, so this times the refusal ("Output exceeds 20 MiB", shown as the label).
void csv_decode(benchmark::State& state)
{
    static Json args = text_args(input("c.csv"));
    std::string label;
    for (auto _ : state) {
        auto result = ops::csv_decode(ops::Args(args));
        label = result ? "result of " + std::to_string(result->as_string().size()) + " bytes" : "fails: " + result.error().message;
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * args.get("text")->as_string().size()));
}

// c.csv up to its 50,001st record (header and 50,000 rows), which decodes within the limit; the peer's
// "papaparse 50,000 rows" in bench/peer_times.mjs reads the same text.
void csv_decode_50000_rows(benchmark::State& state)
{
    static Json args = [] {
        std::string text = input("c.csv");
        if (auto cut = text.find("\r\n50001,"); cut != std::string::npos) text.resize(cut + 2);
        else text.clear();
        return text_args(std::move(text));
    }();
    if (args.get("text")->as_string().empty()) {
        state.SkipWithError("input missing: set LARKSPAN_BENCH_DATA");
        return;
    }
    run(state, args.get("text")->as_string().size(), [&] { return ops::csv_decode(ops::Args(args)); });
}

// csv.encode of inputs made to hit quadratic corners: objects that each bring a new key (a result of rows
// times columns cells, refused with "Output exceeds 20 MiB", which is the outcome timed) and one object with
// 200,000 keys. The label says how each ended.
std::string csv_objects(size_t objects, size_t keys_each)
{
    std::string text = "[";
    size_t key = 0;
    for (size_t i = 0; i < objects; ++i) {
        text += i ? ",{" : "{";
        for (size_t k = 0; k < keys_each; ++k, ++key) text += (k ? ",\"k" : "\"k") + std::to_string(key) + "\":1";
        text += "}";
    }
    return text + "]";
}

void time_csv_encode(benchmark::State& state, const Json& args)
{
    std::string label;
    for (auto _ : state) {
        auto result = ops::csv_encode(ops::Args(args));
        label = result ? "result of " + std::to_string(result->as_string().size()) + " bytes" : "fails: " + result.error().message;
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * args.get("text")->as_string().size()));
}

void csv_encode_20000_new_keys(benchmark::State& state)
{
    static Json args = text_args(csv_objects(20000, 1));
    time_csv_encode(state, args);
}

void csv_encode_200000_keys(benchmark::State& state)
{
    static Json args = text_args(csv_objects(1, 200000));
    time_csv_encode(state, args);
}

// Like the peer, the query runs on the parsed value.
void jsonpath_query(benchmark::State& state)
{
    static std::string text = input("a.json");
    static Json value = *Json::parse(text);
    run(state, text.size(), [&] { return ops::query_jsonpath(value, "$..name"); });
}

// The whole operation as a tool calls it: the text scanned for the matches, only they are read.
void jsonpath_operation(benchmark::State& state)
{
    static Json args = text_args(input("a.json"), { { "path", Json("$..name") } });
    run(state, args.get("text")->as_string().size(), [&] { return ops::jsonpath(ops::Args(args)); });
}

// The route the operation took before the scan, and still takes for what the scan declines: the whole
// document read into a value (strict reader first, JSON5 reader for the rest), then walked.
void jsonpath_document_route(benchmark::State& state)
{
    static std::string text = input("a.json");
    run(state, text.size(), [&] { return *ops::json_path::answer(text, "$..name", ops::json_path::Route::Document); });
}

// A path whose matches nest (every value of "$..*"): the scan hands over at the first match inside another
// and the document route answers ("Output exceeds runtime limit"), so this is what declining costs.
void jsonpath_operation_declined(benchmark::State& state)
{
    static Json args = text_args(input("a.json"), { { "path", Json("$..*") } });
    size_t bytes = args.get("text")->as_string().size();
    for (auto _ : state)
        benchmark::DoNotOptimize(ops::jsonpath(ops::Args(args)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}

BENCHMARK(yaml_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(yaml_parse_events)->Unit(benchmark::kMillisecond);
BENCHMARK(yaml_stringify)->Unit(benchmark::kMillisecond);
BENCHMARK(yaml_stringify_operation)->Unit(benchmark::kMillisecond);
BENCHMARK(csv_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(csv_decode_50000_rows)->Unit(benchmark::kMillisecond);
BENCHMARK(csv_encode_20000_new_keys)->Unit(benchmark::kMillisecond);
BENCHMARK(csv_encode_200000_keys)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonpath_query)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonpath_operation)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonpath_document_route)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonpath_operation_declined)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
