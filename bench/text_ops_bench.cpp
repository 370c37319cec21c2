// Throughput of the text and encoding operations on large inputs, called through the operation table.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>

#include "ops/operation.h"

using namespace larkspan;

namespace {

// 20 << 20 is 20 × 1,048,576 = 20,971,520 bytes, the target size of the generated prose for most
// of the benchmarks.
constexpr size_t twenty_mib = 20u << 20;

// Deterministic prose: mostly ASCII words, about 15% non-ASCII ones, lines of a few dozen words.
std::string make_text(size_t bytes)
{
    static const char* ascii[] = {"lorem", "ipsum", "dolor", "sit", "amet", "value", "request", "token", "stream",
        "buffer", "the", "of", "and", "parser", "index", "Alpha", "beta", "Gamma", "delta", "42", "2024"};
    static const char* other[] = {"中文", "über", "café", "naïve", "日本語", "Ελληνικά", "emoji👋", "résumé"};
    // A fixed seed makes each call with the same size return the same text, so runs compare like
    // with like.
    std::mt19937 rng(0x5EED2024);
    std::string text;
    // The last pass starts below `bytes` and adds one word of at most 16 bytes plus one separator,
    // so 32 spare bytes keep the string from growing again.
    text.reserve(bytes + 32);
    size_t words_on_line = 0;
    while (text.size() < bytes) {
        // Each word takes two draws: one for the 15% choice and one for the index into the chosen
        // list.
        bool non_ascii = rng() % 100 < 15;
        text += non_ascii ? other[rng() % std::size(other)] : ascii[rng() % std::size(ascii)];
        // Every 12th word ends its line with a newline instead of a space, so the text always ends
        // in a separator and can run up to 17 bytes past `bytes`.
        if (++words_on_line == 12) {
            text += '\n';
            words_on_line = 0;
        } else {
            text += ' ';
        }
    }
    return text;
}

std::string make_lines(size_t count)
{
    std::mt19937 rng(0x5EED2025);
    static const char* stems[] = {"item", "Item", "file", "résumé", "zeta", "Alpha", "chapter ", "版本", "x-"};
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // Separators go before every line but the first, so the text holds `count` lines and no
        // trailing newline.
        if (i) text += '\n';
        text += stems[rng() % std::size(stems)];
        // Numbers are appended unpadded, from 0 to 99999, so lines sharing a stem differ in both
        // digits and length.
        text += std::to_string(rng() % 100000);
    }
    return text;
}

// The shared loop calls the operation by name through ops::call, stops the benchmark at the first
// error, and reports bytes as iterations × `bytes`.
void run(benchmark::State& state, const char* operation, const Json& args, size_t bytes)
{
    for (auto _ : state) {
        auto result = ops::call(operation, args);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            // Returning here skips SetBytesProcessed, so a failed benchmark reports no throughput.
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void Base64Encode(benchmark::State& state)
{
    // Function-local statics build the input and its arguments once per process, before any timed
    // loop, and reuse them on every repetition.
    static const std::string text = make_text(twenty_mib);
    static const Json args(JsonObject {{"text", Json(text)}});
    run(state, "base64.encode", args, text.size());
}

void Base64Decode(benchmark::State& state)
{
    // The input comes from base64.encode itself. Three quarters of 20 MiB is 15,728,640 bytes,
    // which Base64 grows by 4/3 to about 20 MiB of encoded text.
    static const std::string encoded = ops::call("base64.encode", Json(JsonObject {{"text", Json(make_text(twenty_mib * 3 / 4))}}))->as_string();
    static const Json args(JsonObject {{"text", Json(encoded)}});
    run(state, "base64.decode", args, encoded.size());
}

void HexEncode(benchmark::State& state)
{
    static const std::string text = make_text(twenty_mib);
    static const Json args(JsonObject {{"text", Json(text)}});
    run(state, "hex.encode", args, text.size());
}

void StringInspect(benchmark::State& state)
{
    static const std::string text = make_text(twenty_mib);
    static const Json args(JsonObject {{"text", Json(text)}});
    run(state, "string.inspect", args, text.size());
}

void LinesSort(benchmark::State& state)
{
    static const std::string text = make_lines(200000);
    // Not static, because the numeric flag follows the benchmark argument: Arg(0) runs with false
    // and Arg(1) with true.
    const Json args(JsonObject {{"text", Json(text)}, {"order", Json("Ascending")}, {"numeric", Json(state.range(0) != 0)}});
    run(state, "lines.sort", args, text.size());
}

}

// Each benchmark runs for at least 2 seconds and reports in milliseconds.
BENCHMARK(Base64Encode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Base64Decode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(HexEncode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(StringInspect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LinesSort)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv)
{
    // Keep large blocks in the heap between iterations: otherwise every 20 MiB buffer is a fresh
    // mapping and the figures measure the kernel's page faults rather than the operations.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // 1 << 30 is 1 GiB. With the trim threshold this high, freed memory at the top of the heap is
    // kept instead of being handed back and faulted in again on the next iteration.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
