// End-to-end latency of a trivial run through the runner: request in, checked result out, worker killed. The
// package is checked once beforehand, as the core does for the packages it keeps.
// Warm: the spare worker is ready before each run (as between a user's edits). Cold: no spare, so every run
// waits for its process to start. Program per run: no fork server, each run starts the worker program
// (a fresh address layout per run; what the one-shot command line does). Each reports the median and the
// 95th percentile over its runs.
//
//   build-release/bench/runtime_bench --benchmark_counters_tabular=true
//   (LARKSPAN_WORKER=/path/to/larkspan-worker when the worker is not beside or above the program)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/runner.h"

namespace {

using namespace larkspan;
using Clock = std::chrono::steady_clock;

std::string worker_path()
{
    if (const char* path = std::getenv("LARKSPAN_WORKER")) return path;
    auto beside = std::filesystem::path(runtime::Runner::default_worker_path());
    if (std::filesystem::exists(beside)) return beside.string();
    return (beside.parent_path().parent_path() / "larkspan-worker").string();
}

Json trivial_package()
{
    auto definition = Json::parse(R"({"schemaVersion":1,"id":"user.bench","version":"1.0.0",
        "title":{"en":"Bench","zh-CN":"Bench"},"description":{"en":"","zh-CN":""},"icon":"B","keywords":[],
        "initialState":{"input":""},"ui":{"type":"stack"}})");
    JsonObject package;
    package.append("definition", std::move(*definition));
    package.append("script", "export function run() {\n  return { patch: { output: \"x\" } };\n}\n");
    return Json(std::move(package));
}

void report(benchmark::State& state, std::vector<double>& ms)
{
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
    state.counters["max_ms"] = ms.back();
    // The tail is bimodal (a run either goes through or waits milliseconds for a processor): its share.
    state.counters["over_3ms_pct"] = 100.0 * double(ms.end() - std::upper_bound(ms.begin(), ms.end(), 3.0)) / double(ms.size());
}

enum class Start { Spare, Fork, Program };

void run_latency(benchmark::State& state, Start start_by)
{
    const bool warm = start_by == Start::Spare;
    runtime::Runner::Options options;
    options.worker_path = worker_path();
    options.keep_spare = warm;
    options.use_fork_server = start_by != Start::Program;
    runtime::Runner runner(options);
    // Checked once, as the core keeps a package the page has handed over.
    const auto package = runtime::CheckedPackage::check(trivial_package());
    if (!package) {
        state.SkipWithError(package.error().message.c_str());
        return;
    }
    const Json input = *Json::parse(R"({"input":""})");
    std::vector<double> ms;
    for (auto _ : state) {
        if (warm) {
            state.PauseTiming();
            runner.prepare();
            state.ResumeTiming();
        }
        auto start = Clock::now();
        auto outcome = runner.run(**package, input);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!outcome || outcome->get("patch")->get("output")->as_string() != "x") {
            static std::string message;
            message = outcome ? "unexpected result" : outcome.error().message;
            state.SkipWithError(message.c_str());
            return;
        }
    }
    report(state, ms);
}

void BM_RunWarm(benchmark::State& state)
{
    run_latency(state, Start::Spare);
}

void BM_RunCold(benchmark::State& state)
{
    run_latency(state, Start::Fork);
}

void BM_RunProgramPerRun(benchmark::State& state)
{
    run_latency(state, Start::Program);
}

}

BENCHMARK(BM_RunWarm)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunCold)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunProgramPerRun)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
