// Runs through the runner and real worker processes: the run's edge cases end to end, the two timers,
// cancellation, concurrent runs, and no process or descriptor left behind.
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/patch.h"
#include "runtime/runner.h"
#include "tests/support/packages.h"

namespace larkspan {
namespace {

using runtime::CancelToken;
using runtime::Runner;
using testing::package_with;
using testing::parse;

std::string json_error(std::string_view text)
{
    return Json::parse(text).error().message;
}

Runner::Options test_worker(bool use_fork_server = true)
{
    Runner::Options options;
    options.worker_path = LARKSPAN_BINARY_DIR "/larkspan-test-worker";
    options.inherit_stderr = true;
    options.use_fork_server = use_fork_server;
    return options;
}

// The process table as parent pid -> pid.
std::multimap<std::string, std::string> process_table()
{
    std::multimap<std::string, std::string> children;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold spaces, so read after its closing parenthesis.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::string rest = line.substr(close + 2);
        auto space = rest.find(' ');
        children.emplace(rest.substr(space + 1, rest.find(' ', space + 1) - space - 1), entry->d_name);
    }
    ::closedir(proc);
    return children;
}

// Processes descended from this process (workers are the fork server's children).
int child_processes()
{
    auto children = process_table();
    int count = 0;
    std::vector<std::string> parents {std::to_string(::getpid())};
    while (!parents.empty()) {
        auto parent = parents.back();
        parents.pop_back();
        for (auto [child, end] = children.equal_range(parent); child != end; ++child) {
            ++count;
            parents.push_back(child->second);
        }
    }
    return count;
}

int open_descriptors()
{
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (::readdir(fds))
        ++count;
    ::closedir(fds);
    return count;
}

struct Case {
    const char* name;
    std::string script;
    std::string state;
    std::string expect;  // the run result as JSON text, or ""
    std::string message; // the failure otherwise
};

TEST(Runner, RunEdgeCases)
{
    const Case cases[] = {
        {"a one-letter input is copied", "export async function run({state:s}){return {patch:{output:s.input}}}",
            R"({"input":"a"})", R"({"patch":{"output":"a"}})", ""},
        {"an empty result is an empty patch", "export function run(){return {}}", "{}", R"({"patch":{}})", ""},
        {"an extra member fails the result check", "export function run(){return {patch:{},extra:1}}", "{}", "",
            R"(Invalid run result: member "extra" is not allowed)"},
        {"an error of 2,000 characters passes", "export function run(){return {patch:{a:1},error:'x'.repeat(2000)}}",
            "{}", R"({"patch":{"a":1},"error":")" + std::string(2000, 'x') + R"("})", ""},
        {"an error of 2,001 characters fails", "export function run(){return {error:'x'.repeat(2001)}}", "{}", "",
            "Invalid run result: error must have at most 2000 characters"},
        {"64 sequential calls pass and the 65th is refused but catchable",
            "export async function run(_,sdk){let ok=0;for(let i=0;i<64;i++){await sdk.call('test.echo',{i});ok++}"
            "let m='';try{await sdk.call('test.echo',{})}catch(e){m=e.message}return {patch:{ok,m}}}",
            "{}", R"({"patch":{"ok":64,"m":"SDK call budget exceeded"}})", ""},
        {"of five calls not awaited the fifth is refused",
            "export async function run(_,sdk){const r=await Promise.allSettled([1,2,3,4,5].map(i=>sdk.call('test.echo',{i})));"
            "return {patch:{r:r.map(x=>x.status==='fulfilled'?x.value.i:x.reason.message)}}}",
            "{}", R"({"patch":{"r":[1,2,3,4,"SDK call budget exceeded"]}})", ""},
        {"an endless loop is interrupted", "export function run(){for(;;){}}", "{}", "", "interrupted"},
        {"a promise that never settles times out", "export async function run(){await new Promise(()=>{})}", "{}", "",
            "Execution timed out"},
        {"a syntax error is the parser's message, not a timeout", "export function run( {", "{}", "",
            "expecting ','"},
        {"a run returning nothing fails with a JSON parse message", "export function run(){}", "{}", "",
            json_error("undefined")},
        {"a missing run is the engine's reference error", "export const x = 1;", "{}", "", "'run' is not defined"},
        {"an import fails", "import x from 'y';\nexport function run(){return {}}", "{}", "", "could not load module 'y'"},
    };
    // The same results whether workers are forked by the fork server or started one program per run.
    for (bool use_fork_server : {true, false}) {
        Runner runner(test_worker(use_fork_server));
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(use_fork_server ? "fork server: " : "one program per run: ") + c.name);
            auto outcome = runner.run(package_with(c.script), parse(c.state));
            if (c.expect.empty()) {
                ASSERT_FALSE(outcome) << outcome->stringify();
                EXPECT_EQ(outcome.error().message, c.message);
                EXPECT_FALSE(outcome.error().cancelled);
            } else {
                ASSERT_TRUE(outcome) << outcome.error().message;
                EXPECT_EQ(*outcome, parse(c.expect));
            }
            // The same run for a caller that passes the result on: the worker's own text, as it wrote it.
            auto text = runner.run_text_as("r", *runtime::CheckedPackage::check(package_with(c.script)).value(), parse(c.state), "change");
            if (c.expect.empty()) {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error().message, c.message);
            } else {
                ASSERT_TRUE(text) << text.error().message;
                auto const* passed = std::get_if<runtime::ResultText>(&*text);
                ASSERT_TRUE(passed);
                EXPECT_EQ(passed->answer.substr(passed->where.begin, passed->where.end - passed->where.begin), parse(c.expect).stringify());
            }
        }
    }
}

// A state given as the text it was parsed from reaches the script as the same value as when it is written
// again: white space and repeated keys are the reader's business, -0 is written as 0.
TEST(Runner, AStateSentAsItsTextIsTheSameValue)
{
    const char* script = "export function run({state:s}){return {patch:{out:JSON.stringify(s),neg:Object.is(s.n,-0)}}}";
    auto package = runtime::CheckedPackage::check(package_with(script)).value();
    const char* states[] = {
        R"({ "input" : "a\u0041\"",  "n" : 1, "n" : 2 , "t":[1.50, {"0":1,"a":2,"1":3}] })",
        R"({"input":"x","n":-0})",
        R"({"n":-0.0e5,"m":[-0]})",
    };
    Runner runner(test_worker());
    for (const char* text : states) {
        SCOPED_TRACE(text);
        auto state = parse(text);
        auto as_text = runner.run_text_as("r", *package, state, "change", text);
        auto as_value = runner.run(*package, state);
        ASSERT_TRUE(as_text) << as_text.error().message;
        ASSERT_TRUE(as_value) << as_value.error().message;
        auto const* passed = std::get_if<runtime::ResultText>(&*as_text);
        ASSERT_TRUE(passed);
        EXPECT_EQ(parse(passed->answer.substr(passed->where.begin, passed->where.end - passed->where.begin)), *as_value);
        EXPECT_EQ(*as_value->get("patch")->get("neg"), Json(false));
    }
}

// Without a fork server: one process per run, started and reaped by the runner itself, and none kept
// waiting; cancellation and the execution timer still end the run at once.
TEST(Runner, WithoutForkServer)
{
    int children = child_processes();
    {
        Runner runner(test_worker(false));
        const Json package = package_with("export function run({state:s}){return {patch:{output:s.input}}}");
        for (int i = 0; i < 5; ++i) {
            auto outcome = runner.run(package, parse(R"({"input":"a"})"));
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(outcome->stringify(), R"({"patch":{"output":"a"}})");
        }
        for (int wait = 0; wait < 100 && child_processes() > children; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(child_processes(), children) << "no spare and no fork server";

        std::thread canceller([&] {
            while (!runner.cancel("run-1"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        auto cancelled = runner.run_as("run-1", package_with("export async function run(){await new Promise(()=>{})}"),
            parse("{}"), "change");
        canceller.join();
        ASSERT_FALSE(cancelled);
        EXPECT_TRUE(cancelled.error().cancelled);

        auto blocked = runner.run(
            package_with("export async function run(_,sdk){await sdk.call('test.block',{ms:20000});return {}}"), parse("{}"));
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().message, "Execution timed out");
    }
    for (int wait = 0; wait < 100 && child_processes() > children; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(child_processes(), children);
}

// A state one unit over 20 MiB is refused by the worker before any engine exists. Moving 20 MiB through a
// busy machine can outlast the 2,200 ms timer, and the limit, not the timer, is under test here, so the
// runner waits longer; this runs with the end-to-end suites. The accepted side is in the sandbox test.
TEST(RunnerE2E, StateOverTheInputLimitIsRefused)
{
    if (!std::getenv("LARKSPAN_E2E")) GTEST_SKIP() << "end-to-end only";
    Runner::Options options = test_worker();
    options.run_timeout = std::chrono::seconds(60);
    Runner runner(options);
    const std::string big(20 * 1024 * 1024 - 12 + 1, 'x'); // {"input":"…"} adds 12 units
    auto outcome = runner.run(package_with("export function run(){return {}}"), parse(R"({"input":")" + big + R"("})"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Input exceeds runtime limit");
}

// The runner's cap on a worker's answer leaves room for the largest legal one, a result of 20 Mi UTF-16 units
// of text outside ASCII (three bytes each), and its own check refuses a result over 20 Mi units. Both are
// sent by the test worker as they are, unchecked. 20 to 60 MiB per run: with the end-to-end suites, as above.
TEST(RunnerE2E, TheOutputLimitIsCheckedOnBothSides)
{
    if (!std::getenv("LARKSPAN_E2E")) GTEST_SKIP() << "end-to-end only";
    Runner::Options options = test_worker();
    options.run_timeout = std::chrono::seconds(180);
    Runner runner(options);
    // {"patch":{"output":"…"}} adds 23 units to the string.
    const size_t largest = 20 * 1024 * 1024 - 23;
    auto legal = runner.run(package_with("export async function run(_,sdk){await sdk.call('test.send',"
                                         "{answer:{},unit:'\u4e2d',pad:"
                                + std::to_string(largest) + "});return {}}"),
        parse("{}"));
    ASSERT_TRUE(legal) << legal.error().message;
    EXPECT_EQ(legal->get("patch")->get("output")->as_string().size(), 3 * largest);

    auto unchecked = runner.run(package_with("export async function run(_,sdk){await sdk.call('test.send',"
                                             "{answer:{},pad:"
                                    + std::to_string(largest + 1) + "});return {}}"),
        parse("{}"));
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().message, "Output exceeds runtime limit");
}

TEST(Runner, APatchWithAProtoKeyIsRefusedWhole)
{
    Runner runner(test_worker());
    Json state = parse(R"({"input":"a","output":""})");
    auto outcome = runner.run(package_with("export function run(){return {patch:{output:'b','__proto__.x':1}}}"), state);
    ASSERT_TRUE(outcome) << outcome.error().message;
    auto next = runtime::apply_patch(state, outcome->as_object().find("patch") ? *outcome->get("patch") : Json());
    ASSERT_FALSE(next);
    EXPECT_EQ(state, parse(R"({"input":"a","output":""})"));
}

TEST(Runner, TheShippedWorkerHasNoTestOperations)
{
    Runner::Options options;
    options.worker_path = LARKSPAN_BINARY_DIR "/larkspan-worker";
    options.inherit_stderr = true;
    Runner runner(options);
    auto outcome = runner.run(package_with("export async function run(_,sdk){await sdk.call('test.echo',{})}"), parse("{}"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "SDK operation is not allowed: test.echo");
}

TEST(Runner, Cancellation)
{
    const Json package = package_with("export async function run(){await new Promise(()=>{})}");
    {
        SCOPED_TRACE("an already-cancelled token");
        Runner runner(test_worker());
        CancelToken token;
        token.cancel();
        auto outcome = runner.run(package, parse("{}"), "change", &token);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "Cancelled");
        EXPECT_TRUE(outcome.error().cancelled);
    }
    {
        SCOPED_TRACE("cancelled before the worker is ready");
        // The silent worker never announces readiness, so the run can only be waiting for it.
        Runner::Options options = test_worker();
        options.worker_path = LARKSPAN_SOURCE_DIR "/tests/support/silent-worker";
        Runner runner(options);
        CancelToken token;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            token.cancel();
        });
        auto outcome = runner.run(package, parse("{}"), "change", &token);
        canceller.join();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "Cancelled");
        EXPECT_TRUE(outcome.error().cancelled);
    }
    {
        SCOPED_TRACE("cancelled by id while running");
        Runner runner(test_worker());
        std::thread canceller([&] {
            while (!runner.cancel("run-1"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        auto checked = runtime::CheckedPackage::check(package);
        ASSERT_TRUE(checked) << checked.error().message;
        auto outcome = runner.run_as("run-1", **checked, parse("{}"), "change");
        canceller.join();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "Cancelled");
        EXPECT_TRUE(outcome.error().cancelled);
        EXPECT_FALSE(runner.cancel("run-1"));
    }
}

TEST(Runner, Timers)
{
    {
        SCOPED_TRACE("a worker that never gets ready");
        Runner::Options options = test_worker();
        options.worker_path = LARKSPAN_SOURCE_DIR "/tests/support/silent-worker";
        options.start_timeout = std::chrono::milliseconds(300);
        Runner runner(options);
        auto outcome = runner.run(package_with("export function run(){return {}}"), parse("{}"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "Runtime could not start");
    }
    {
        SCOPED_TRACE("a worker that cannot be started");
        Runner::Options options = test_worker();
        options.worker_path = "/nonexistent/larkspan-worker";
        Runner runner(options);
        auto outcome = runner.run(package_with("export function run(){return {}}"), parse("{}"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "Runtime could not start");
    }
    {
        SCOPED_TRACE("a fork server killed from outside is replaced, and the next run works");
        Runner runner(test_worker());
        auto first = runner.run(package_with("export function run(){return {patch:{n:1}}}"), parse("{}"));
        ASSERT_TRUE(first);
        auto table = process_table();
        for (auto [child, end] = table.equal_range(std::to_string(::getpid())); child != end; ++child)
            ::kill(std::stoi(child->second), SIGKILL);
        // The spare dies with its server; wait until only the server's unreaped entry is left.
        for (int wait = 0; wait < 100 && child_processes() > 1; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto second = runner.run(package_with("export function run(){return {patch:{n:2}}}"), parse("{}"));
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(second->stringify(), R"({"patch":{"n":2}})");
    }
    {
        SCOPED_TRACE("a worker stuck in a long native call is killed by the execution timer");
        Runner runner(test_worker());
        auto outcome = runner.run(
            package_with("export async function run(_,sdk){await sdk.call('test.block',{ms:20000});return {}}"), parse("{}"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "Execution timed out");
    }
}

TEST(Runner, ConcurrentRunsKeepTheirOwnResults)
{
    Runner runner(test_worker());
    const Json package = package_with(
        "export async function run({state:s},sdk){return {patch:{output:(await sdk.call('test.echo',{v:s.input})).v}}}");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string input = std::to_string(t) + "-" + std::to_string(i);
                JsonObject state;
                state.append("input", input);
                auto outcome = runner.run(package, Json(std::move(state)));
                wrong[t] += !outcome || outcome->get("patch")->get("output")->as_string() != input;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Two thousand worker processes take a while under sanitizers: this runs with the end-to-end suites
// (ctest -L e2e sets LARKSPAN_E2E).
TEST(RunnerE2E, LeavesNoProcessOrDescriptorBehind)
{
    if (!std::getenv("LARKSPAN_E2E")) GTEST_SKIP() << "end-to-end only";
    int children = child_processes();
    int descriptors = open_descriptors();
    {
        Runner runner(test_worker());
        const Json package = package_with("export function run({state:s}){return {patch:{output:s.input}}}");
        int failures = 0;
        for (int i = 0; i < 2000; ++i)
            failures += !runner.run(package, parse(R"({"input":"a"})"));
        EXPECT_EQ(failures, 0);
        // While the runner lives, killed workers are reaped as it goes: only the fork server and the spare remain.
        for (int wait = 0; wait < 100 && child_processes() > children + 2; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_LE(child_processes(), children + 2);
    }
    // The fork server is reaped off the calling thread: give it a moment.
    for (int wait = 0; wait < 100 && child_processes() > children; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(child_processes(), children);
    EXPECT_EQ(open_descriptors(), descriptors);
}

}
}
