// Parsing and writing (indent 2) a ~10 MiB JSON document. Point LARKSPAN_BENCH_JSON at a file
// (the shared bench input data/a.json) to time the same document as node's JSON peer; without it
// a generated document of similar shape is used.
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/json.h"

using namespace larkspan;

namespace {

// Nested objects and arrays with numbers, booleans and words, some of them non-ASCII.
Json generated_document()
{
    std::mt19937 random(0x5EED2024);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "naïve", "café", "東京", "данные", "ελληνικά", "😀 emoji",
                           "quote\"d", "line\nbreak", "path/to", "x"};
    auto word = [&] { return std::string(words[random() % std::size(words)]); };
    JsonArray records;
    for (int i = 0; records.size() < 40000; ++i) {
        JsonArray tags;
        unsigned count = random() % 6;
        for (unsigned t = 0; t < count; ++t)
            tags.push_back(word());
        JsonObject nested{{"x", Json(static_cast<double>(random()) / 7.0)}, {"y", Json(static_cast<int>(random() % 1000))},
                          {"ok", Json(random() % 2 == 0)}, {"none", Json()}};
        records.push_back(Json(JsonObject{
            {"id", Json(i)},
            {"name", Json(word() + " " + word())},
            {"score", Json(static_cast<double>(random() % 100000) / 100.0)},
            {"active", Json(random() % 3 != 0)},
            {"tags", Json(std::move(tags))},
            {"nested", Json(std::move(nested))},
            {"text", Json(word() + ", " + word() + " and " + word())},
        }));
    }
    return Json(JsonObject{{"generated", Json(true)}, {"records", Json(std::move(records))}});
}

const std::string& document_text()
{
    static const std::string text = [] {
        if (const char* path = std::getenv("LARKSPAN_BENCH_JSON")) {
            std::ifstream in(path, std::ios::binary);
            if (in) {
                std::stringstream buffer;
                buffer << in.rdbuf();
                return buffer.str();
            }
            std::fprintf(stderr, "cannot read %s; using a generated document\n", path);
        }
        return generated_document().stringify("  ");
    }();
    return text;
}

// The parsed value is freed outside the timed region, as node's peer collects garbage between its runs.
void parse(benchmark::State& state)
{
    auto const& text = document_text();
    for (auto _ : state) {
        auto value = Json::parse(text);
        if (!value) state.SkipWithError(value.error().message.c_str());
        benchmark::DoNotOptimize(value);
        state.PauseTiming();
        value = Result<Json>(Json());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parsing and freeing the value, both timed.
void parse_and_free(benchmark::State& state)
{
    auto const& text = document_text();
    for (auto _ : state) {
        auto value = Json::parse(text);
        if (!value) state.SkipWithError(value.error().message.c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void stringify_with_gap(benchmark::State& state, std::string_view gap)
{
    auto const& text = document_text();
    auto value = Json::parse(text);
    if (!value) {
        state.SkipWithError(value.error().message.c_str());
        return;
    }
    size_t out_size = 0;
    for (auto _ : state) {
        std::string out = value->stringify(gap);
        out_size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_size));
}

void stringify_indented(benchmark::State& state) { stringify_with_gap(state, "  "); }
void stringify_compact(benchmark::State& state) { stringify_with_gap(state, ""); }

}

BENCHMARK(parse)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(parse_and_free)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(stringify_indented)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(stringify_compact)->Unit(benchmark::kMillisecond)->MinTime(3);

BENCHMARK_MAIN();
