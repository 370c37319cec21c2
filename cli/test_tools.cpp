#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/self_test.h"
#include "cli/commands.h"
#include "core/commands.h"
#include "runtime/runner.h"

namespace larkspan::cli {

namespace {

// Two runs at a time: each is a worker process, and the machine is shared.
constexpr int parallel_runs = 2;

struct SelfTest {
    const Json* package;
    size_t index;
};

std::string describe(const SelfTest& t)
{
    auto const& definition = *t.package->get("definition");
    auto const& test = definition.get("tests")->as_array()[t.index];
    return definition.get("id")->as_string() + " test " + std::to_string(t.index + 1) + " (" + test.get("action")->as_string() + ")";
}

Result<Json> load_package(core::Commands& commands, const std::string& path)
{
    auto const text = TRY(read_file(path));
    return commands.call("check_package", JsonObject {{"text", text}});
}

// The failure of one self-test as a line, or nothing when it passes.
std::optional<std::string> run_self_test(core::Commands& commands, const SelfTest& t, const std::string& run_id)
{
    auto const& definition = *t.package->get("definition");
    auto const& test = definition.get("tests")->as_array()[t.index];
    auto const state = catalog::self_test_state(*definition.get("initialState"), *test.get("state"));
    auto const outcome = commands.call("run_tool", JsonObject {{"runId", run_id},
        {"pkg", *t.package}, {"state", state}, {"action", *test.get("action")}});
    if (!outcome) return describe(t) + ": " + outcome.error().message;
    auto const after = commands.call("apply_patch", JsonObject {{"state", state}, {"patch", *outcome->get("patch")}});
    if (!after) return describe(t) + ": " + after.error().message;
    if (auto difference = catalog::self_test_difference(*test.get("expect"), *after)) return describe(t) + ": " + *difference;
    return std::nullopt;
}

}

int test_tools(std::span<char* const> args)
{
    // Many runs: a spare worker and the fork server pay off here, unlike for one `run`.
    runtime::Runner runner;
    core::Commands commands(core::Config {}, runner);
    int failed = 0;
    std::vector<Json> loaded;
    loaded.reserve(args.size());
    for (auto const* path : args) {
        auto package = load_package(commands, path);
        if (!package) {
            std::printf("%s: %s\n", path, package.error().message.c_str());
            ++failed;
            continue;
        }
        loaded.push_back(std::move(*package));
    }

    if (args.empty()) {
        auto catalog = commands.call("catalog", Json::object());
        if (!catalog) return report(catalog.error());
        loaded = std::move(catalog->as_array());
    }

    std::vector<SelfTest> tests;
    for (auto const& package : loaded)
        for (size_t i = 0; i < package.get("definition")->get("tests")->as_array().size(); ++i)
            tests.push_back({ &package, i });

    std::vector<std::optional<std::string>> failures(tests.size());
    {
        std::atomic<size_t> next { 0 };
        auto work = [&] {
            for (size_t i; (i = next++) < tests.size();)
                failures[i] = run_self_test(commands, tests[i], "self-test-" + std::to_string(i));
        };
        std::vector<std::jthread> threads;
        for (int i = 0; i < parallel_runs; ++i)
            threads.emplace_back(work);
    }

    int passed = 0;
    for (auto const& failure : failures) {
        if (!failure) {
            ++passed;
            continue;
        }
        std::printf("%s\n", failure->c_str());
        ++failed;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}

}
