// Runs through the core command table: packages handed over once and named afterwards by key and revision,
// the bounded package cache, the worker's side of a package the runner has checked, and cancellation.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/commands.h"
#include "packages/package.h"
#include "runtime/protocol.h"
#include "tests/support/hand_worker.h"
#include "tests/support/packages.h"

namespace larkspan {
namespace {

using testing::package_with;
using testing::parse;

// Runner options that start the test worker built next to the tests. Inheriting stderr lets
// anything the worker prints show up in the test log.
runtime::Runner::Options test_worker()
{
    runtime::Runner::Options options;
    options.worker_path = LARKSPAN_BINARY_DIR "/larkspan-test-worker";
    options.inherit_stderr = true;
    return options;
}

// A package of `id` whose script answers with `output`.
Json tool(std::string id, std::string output)
{
    // The script returns the label it was given and the run's own state.input. This lets a test
    // tell which package ran and whose state it received.
    Json package = package_with("export function run({state}){return {patch:{output:'" + output + "',input:state.input}}}");
    auto& definition = *package.as_object().find("definition");
    *definition.as_object().find("id") = Json(std::move(id));
    return package;
}

// Members are built in declaration order, so runner exists before commands is built with it. Each
// test gets a fresh runner and an empty package cache.
class CoreRun : public ::testing::Test {
protected:
    runtime::Runner runner {test_worker()};
    core::Commands commands {core::Config {}, runner};

    // run_tool with `extra` merged into a run of `state`.
    Result<Json> run(JsonObject extra, std::string_view state = R"({"input":"typed"})")
    {
        // The run id is always "r", so cancel_run can name the run. Entries from `extra` are
        // appended after these three.
        JsonObject args {{"runId", "r"}, {"state", parse(state)}, {"action", "input"}};
        for (auto& [key, value] : extra)
            args.append(key, value);
        return commands.call("run_tool", Json(std::move(args)));
    }

    // Turns success and failure into one string, so a table can expect either. Failures read
    // "failed: " plus the error message.
    static std::string output_of(const Result<Json>& result)
    {
        if (!result) return "failed: " + result.error().message;
        return result->get("patch")->get("output")->as_string();
    }
};

TEST_F(CoreRun, APackageHandedOverOnceIsNamedAfterwards)
{
    // The first run hands over the package along with its key and revision. The second run names
    // it by key and revision only.
    EXPECT_EQ(output_of(run({{"pkg", tool("user.a", "one")}, {"key", "user.a@1.0.0"}, {"rev", "r1"}})), "one");
    auto again = run({{"key", "user.a@1.0.0"}, {"rev", "r1"}});
    EXPECT_EQ(output_of(again), "one");
    // The state and action are this run's own.
    EXPECT_EQ(again->get("patch")->get("input")->as_string(), "typed");
}

TEST_F(CoreRun, OnlyTheRevisionHandedOverRuns)
{
    ASSERT_EQ(output_of(run({{"pkg", tool("user.a", "old")}, {"rev", "r1"}})), "old");
    // Edited or re-imported under the same key: the new package replaces the old one.
    ASSERT_EQ(output_of(run({{"pkg", tool("user.a", "new")}, {"rev", "r2"}})), "new");

    // The refusal for an unknown package is core::unknown_package followed by the requested key.
    const std::string unknown = std::string(core::unknown_package) + "user.a@1.0.0";
    struct Case {
        const char* name;
        JsonObject args;
        std::string expect;
    };
    // A revision must be a non-empty string, and 129 characters is over the limit. When neither
    // pkg nor key is given, the error names pkg.
    const Case cases[] = {
        {"the replaced revision is never run again", {{"key", "user.a@1.0.0"}, {"rev", "r1"}}, "failed: " + unknown},
        {"the current revision runs", {{"key", "user.a@1.0.0"}, {"rev", "r2"}}, "new"},
        {"a key never handed over", {{"key", "user.b@1.0.0"}, {"rev", "r2"}},
            "failed: " + std::string(core::unknown_package) + "user.b@1.0.0"},
        {"another version of the key", {{"key", "user.a@1.0.1"}, {"rev", "r2"}},
            "failed: " + std::string(core::unknown_package) + "user.a@1.0.1"},
        {"a key without a revision", {{"key", "user.a@1.0.0"}}, "failed: Missing or invalid argument: rev"},
        {"neither package nor key", {{"rev", "r2"}}, "failed: Missing or invalid argument: pkg"},
        {"an empty revision", {{"key", "user.a@1.0.0"}, {"rev", ""}}, "failed: Missing or invalid argument: rev"},
        {"a revision that is not a string", {{"key", "user.a@1.0.0"}, {"rev", 2}}, "failed: Missing or invalid argument: rev"},
        {"an overlong revision", {{"key", "user.a@1.0.0"}, {"rev", std::string(129, 'r')}},
            "failed: Missing or invalid argument: rev"},
        {"a key that is not a string", {{"key", 1}, {"rev", "r2"}}, "failed: Missing or invalid argument: key"},
        {"a package that is not an object", {{"pkg", "x"}, {"rev", "r2"}}, "failed: Missing or invalid argument: pkg"},
    };
    // SCOPED_TRACE labels each case, so a failure in the shared loop says which row failed.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_of(run(c.args)), c.expect);
    }
}

TEST_F(CoreRun, APackageNamedByAnotherKeyIsRefusedAndBadPackagesAreNotKept)
{
    EXPECT_EQ(output_of(run({{"pkg", tool("user.a", "a")}, {"key", "user.b@1.0.0"}, {"rev", "r1"}})),
        "failed: Missing or invalid argument: key");

    Json bad = tool("user.c", "c");
    // Setting the version to "one" makes the package fail its check. ASSERT_FALSE confirms this
    // before the run relies on it.
    bad.as_object().find("definition")->as_object().find("version")->as_string() = "one";
    auto check = packages::check_package(bad);
    ASSERT_FALSE(check);
    // The run fails with the check's message unchanged.
    EXPECT_EQ(output_of(run({{"pkg", bad}, {"rev", "r1"}})), "failed: " + check.error().message);
    // The refused package was not kept under the key its id and version would form.
    EXPECT_EQ(output_of(run({{"key", "user.c@one"}, {"rev", "r1"}})),
        "failed: " + std::string(core::unknown_package) + "user.c@one");
    // Runs without a revision (the command line's) are checked and run, not kept.
    EXPECT_EQ(output_of(run({{"pkg", tool("user.d", "d")}})), "d");
    EXPECT_EQ(output_of(run({{"key", "user.d@1.0.0"}, {"rev", "r1"}})),
        "failed: " + std::string(core::unknown_package) + "user.d@1.0.0");
}

TEST_F(CoreRun, CancelRunEndsARunNamedByReference)
{
    // This first run leaves state.block unset, so it finishes at once and keeps the package under
    // revision "blocking".
    ASSERT_EQ(output_of(run({{"pkg", package_with("export async function run({state},sdk){"
                                             "if(state.block)await sdk.call('test.block',{ms:10000});"
                                             "return {patch:{output:'done'}}}")},
                  {"rev", "blocking"}})),
        "done");
    // The run may not have started when cancel_run is first called. So the thread retries every 10
    // ms, up to 500 times, and stops at the first answer of true.
    std::thread canceller([&] {
        for (int i = 0; i < 500; ++i) {
            auto cancelled = commands.call("cancel_run", parse(R"({"runId":"r"})"));
            if (cancelled && cancelled->as_bool()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto start = std::chrono::steady_clock::now();
    // state.block makes the script await a 10000 ms sdk call. Only cancellation can end the run
    // within the time limit.
    auto outcome = run({{"key", "user.test@1.0.0"}, {"rev", "blocking"}}, R"({"block":true})");
    canceller.join();
    EXPECT_EQ(output_of(outcome), "failed: Cancelled");
    // Finishing in under 1500 ms, far short of the 10000 ms wait, shows that cancellation ended
    // the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(PackageCache, KeepsABoundedNumberOfKeysDroppingTheOneUsedLongestAgo)
{
    core::PackageCache cache;
    auto key = [](size_t i) { return "user.t" + std::to_string(i) + "@1.0.0"; };
    // Fills the cache to exactly capacity, user.t0 through user.t(capacity-1), all under revision
    // "rev".
    for (size_t i = 0; i < core::PackageCache::capacity; ++i)
        ASSERT_TRUE(cache.keep(tool("user.t" + std::to_string(i), "x"), "rev"));
    // The first is used again, so the second is now the one used longest ago.
    ASSERT_TRUE(cache.find(key(0), "rev"));
    // One key past capacity evicts a single entry: key(1), the one used longest ago, because find
    // refreshed key(0).
    ASSERT_TRUE(cache.keep(tool("user.new", "x"), "rev"));
    EXPECT_TRUE(cache.find(key(0), "rev"));
    EXPECT_FALSE(cache.find(key(1), "rev"));
    EXPECT_TRUE(cache.find("user.new@1.0.0", "rev"));
    for (size_t i = 2; i < core::PackageCache::capacity; ++i)
        EXPECT_TRUE(cache.find(key(i), "rev")) << key(i);
    // Replacing under a kept key drops nothing else.
    ASSERT_TRUE(cache.keep(tool("user.new", "y"), "rev2"));
    EXPECT_FALSE(cache.find("user.new@1.0.0", "rev"));
    EXPECT_TRUE(cache.find("user.new@1.0.0", "rev2"));
    EXPECT_TRUE(cache.find(key(0), "rev"));
}

// apply_patch handed its arguments (as the command line does, to move a large state) answers as a lent call does,
// refusals included.
TEST_F(CoreRun, ApplyPatchHandedItsArgumentsAnswersAsALentCall)
{
    // Each case calls apply_patch twice with equal arguments. The first passes args, a named const
    // value, which is only lent. The second passes the temporary from parse, which is handed over.
    struct Case {
        const char* name;
        const char* args;
    } const cases[] = {
        {"merged", R"({"state":{"input":"big","output":""},"patch":{"output":"x","tree.a":1}})"},
        {"a bad key refused", R"({"state":{"input":"a"},"patch":{"__proto__.x":1}})"},
        {"no patch", R"({"state":{"input":"a"}})"},
        {"a state that is not an object", R"({"state":[1],"patch":{}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const Json args = parse(c.args);
        auto lent = commands.call("apply_patch", args);
        auto handed = commands.call("apply_patch", parse(c.args));
        // Both calls must succeed together or fail together. Values are then compared on success,
        // and messages on failure.
        ASSERT_EQ(lent.has_value(), handed.has_value());
        if (lent)
            EXPECT_EQ(*handed, *lent);
        else
            EXPECT_EQ(handed.error().message, lent.error().message);
    }
    auto merged = commands.call("apply_patch", parse(cases[0].args));
    ASSERT_TRUE(merged) << merged.error().message;
    // The dotted patch key tree.a becomes a nested object, and the untouched input is kept.
    EXPECT_EQ(*merged, parse(R"({"input":"big","output":"x","tree":{"a":1}})"));
    // Arguments that are not an object are refused before any patch is applied.
    EXPECT_EQ(commands.call("apply_patch", Json::array()).error().message, "Arguments must be an object");
}

// The worker program driven by hand: only a request marked as checked by the runner skips the package check,
// and such a request carries just the package's id and script.
TEST(WorkerRequest, OnlyAPackageMarkedCheckedSkipsTheCheck)
{
    const std::string script = "export function run(){return {patch:{output:'ran'}}}";
    // A head marked as checked. It carries only the id and the script, as the test's opening
    // comment describes.
    const std::string lean = runtime::protocol::checked_request_head("user.lean", script);
    // The same package without the checked mark. Like the other heads, it ends at "state": so that
    // append_request_tail can complete the request.
    const std::string unmarked = R"({"pkg":{"definition":{"id":"user.lean"},"script":")" + script + R"("},"state":)";
    const std::string marked_without_script = R"({"pkg":{"definition":{"id":"user.lean"}},"checked":true,"state":)";
    // Reproduces the check the worker should run on the unmarked head. ASSERT_FALSE ensures that
    // case truly exercises a failing check.
    auto expected_check = packages::check_package(parse(R"({"definition":{"id":"user.lean"},"script":")" + script + "\"}"));
    ASSERT_FALSE(expected_check);
    struct Case {
        const char* name;
        std::string head;
        std::string answer;
    };
    const Case cases[] = {
        {"marked as checked", lean, R"({"result":{"patch":{"output":"ran"}}})"},
        {"not marked", unmarked, "{\"error\":" + Json(expected_check.error().message).stringify() + "}"},
        {"marked but without a script", marked_without_script, R"({"error":"Invalid run request"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh worker for each case, so one request's outcome cannot affect the next.
        auto worker = testing::spawn_hand_driven_worker();
        ASSERT_GT(worker.pid, 0);

        // The worker speaks first. That frame is read and discarded before the request is sent.
        ASSERT_TRUE(runtime::protocol::read_frame(worker.fd));
        std::string request = c.head;
        // Adds an empty state and the action "change" to finish the request.
        runtime::protocol::append_request_tail(request, parse("{}"), "change");
        ASSERT_TRUE(runtime::protocol::write_frame(worker.fd, request));
        auto answer = runtime::protocol::read_frame(worker.fd);
        ::close(worker.fd);
        int status = 0;
        ::waitpid(worker.pid, &status, 0);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, c.answer);
    }
}

}
}
