// The fence around a worker process, seen from outside: what a hostile run can no longer do, what a live
// worker's /proc entry shows, and what the runner refuses of a worker that lies or floods it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/protocol.h"
#include "runtime/runner.h"
#include "runtime/worker.h"
#include "tests/support/hand_worker.h"
#include "tests/support/packages.h"

namespace larkspan {
namespace {

using runtime::Runner;
using testing::package_with;
using testing::parse;

constexpr char test_worker_path[] = LARKSPAN_BINARY_DIR "/larkspan-test-worker";

Runner::Options worker_options(bool use_fork_server)
{
    Runner::Options options;
    options.worker_path = test_worker_path;
    options.inherit_stderr = true;
    options.use_fork_server = use_fork_server;
    options.keep_spare = false;
    return options;
}

const char* mode_name(bool use_fork_server)
{
    return use_fork_server ? "forked by the fork server" : "started as a program";
}

std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// pid -> parent pid of every process.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> table;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        std::string line = read_text(std::string("/proc/") + entry->d_name + "/stat");
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        table[std::atoi(entry->d_name)] = parent;
    }
    ::closedir(proc);
    return table;
}

// This process's descendants, and among them those without children of their own.
struct Descendants {
    std::vector<pid_t> all;
    std::vector<pid_t> leaves;
};

Descendants descendants()
{
    auto table = parents();
    Descendants found;
    std::vector<pid_t> open {::getpid()};
    while (!open.empty()) {
        pid_t parent = open.back();
        open.pop_back();
        for (auto [pid, of] : table) {
            if (of != parent) continue;
            found.all.push_back(pid);
            open.push_back(pid);
        }
    }
    for (pid_t pid : found.all) {
        bool has_child = false;
        for (auto [child, of] : table)
            has_child = has_child || of == pid;
        if (!has_child) found.leaves.push_back(pid);
    }
    return found;
}

std::string status_field(pid_t pid, const std::string& name)
{
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

// The soft and hard values of one line of /proc/<pid>/limits, e.g. "8 8".
std::string limit(pid_t pid, const std::string& name)
{
    std::istringstream limits(read_text("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with(name)) continue;
        std::istringstream values(line.substr(name.size()));
        std::string soft, hard;
        values >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

std::vector<std::string> environment_of(pid_t pid)
{
    std::vector<std::string> variables;
    std::string text = read_text("/proc/" + std::to_string(pid) + "/environ");
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        variables.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return variables;
}

std::string working_directory(pid_t pid)
{
    char path[4096];
    ssize_t size = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), path, sizeof path);
    return size > 0 ? std::string(path, static_cast<size_t>(size)) : "";
}

// What the starter's environment may leave in a worker's: the time zone, and in sanitizer builds their options.
bool passed_on(const std::string& variable)
{
    if (variable.starts_with("TZ=")) return true;
#ifdef LARKSPAN_ADDRESS_SANITIZER
    for (const char* name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
        if (variable.starts_with(name)) return true;
#endif
    (void)variable;
    return false;
}

std::string syscall_script(const std::string& call)
{
    return "export async function run(_,sdk){const r=await sdk.call('test.syscall',{call:'" + call
        + "'});return {patch:{r}}}";
}

const char* const forbidden_calls[] = {"socket", "execve", "open", "openat"};

TEST(WorkerFence, AForbiddenSystemCallEndsTheRunAsAWorkerThatDied)
{
    for (bool use_fork_server : {true, false}) {
        Runner runner(worker_options(use_fork_server));
        for (const char* call : forbidden_calls) {
            SCOPED_TRACE(std::string(mode_name(use_fork_server)) + ": " + call);
            auto outcome = runner.run(package_with(syscall_script(call)), parse("{}"));
            ASSERT_FALSE(outcome) << outcome->stringify();
            EXPECT_EQ(outcome.error().message, "Runtime worker ended without an answer");
        }
    }
    EXPECT_NE(::access("/tmp/larkspan-worker-escape", F_OK), 0) << "the worker created a file";
}

using testing::HandDriven;

// A started worker whose ready message has been read and which has been sent `script`'s run request.
HandDriven start_by_hand(const std::string& script)
{
    HandDriven worker = testing::spawn_hand_driven_worker();

    auto ready = runtime::protocol::read_frame(worker.fd);
    EXPECT_TRUE(ready) << ready.error().message;
    if (ready) {
        EXPECT_EQ(*ready, R"({"ready":true})");
    }
    EXPECT_TRUE(runtime::protocol::write_frame(worker.fd,
        runtime::protocol::request_text(package_with(script), parse("{}"), "change")));
    return worker;
}

TEST(WorkerFence, TheFilterKillsTheWorkerWithSigsys)
{
    for (const char* call : forbidden_calls) {
        SCOPED_TRACE(call);
        auto worker = start_by_hand(syscall_script(call));
        auto answer = runtime::protocol::read_frame(worker.fd);
        EXPECT_FALSE(answer) << *answer;
        int status = 0;
        ASSERT_EQ(::waitpid(worker.pid, &status, 0), worker.pid);
        ::close(worker.fd);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGSYS);
    }
}

// Its teardown waits for the runner to have taken the answer and let go of it.
TEST(WorkerFence, AWorkerThatAnsweredEndsWhenItsRunnerHangsUp)
{
    auto worker = start_by_hand("export function run(){return {patch:{output:'x'}}}");
    auto answer = runtime::protocol::read_frame(worker.fd);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, R"({"result":{"patch":{"output":"x"}}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(::waitpid(worker.pid, &status, WNOHANG), 0) << "the worker ended before its runner hung up";
    ::close(worker.fd);
    ASSERT_EQ(::waitpid(worker.pid, &status, 0), worker.pid);
#ifndef LARKSPAN_ADDRESS_SANITIZER
    // Sanitizer builds check for leaks at exit, which can take a loaded machine past the worker's CPU limit.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(WorkerFence, ALiveWorkerShowsItsFence)
{
    // Something of the starter's that must not reach the worker.
    ::setenv("LARKSPAN_FENCE_PROBE", "secret", 1);
    for (bool use_fork_server : {true, false}) {
        SCOPED_TRACE(mode_name(use_fork_server));
        Runner runner(worker_options(use_fork_server));
        std::thread run([&] {
            auto outcome = runner.run(
                package_with("export async function run(_,sdk){await sdk.call('test.block',{ms:1500});return {}}"),
                parse("{}"));
            EXPECT_TRUE(outcome) << outcome.error().message;
        });
        // The worker is the one process without children of its own (the fork server, if any, is its parent);
        // it is set up once its filter is in place, before it reads the request.
        pid_t worker = -1;
        std::vector<pid_t> all;
        for (int wait = 0; wait < 200 && worker < 0; ++wait) {
            auto found = descendants();
            if (found.leaves.size() == 1 && status_field(found.leaves[0], "Seccomp") == "2") {
                worker = found.leaves[0];
                all = found.all;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_GT(worker, 0) << "no fenced worker appeared";
        EXPECT_EQ(all.size(), use_fork_server ? 2u : 1u);
        EXPECT_EQ(status_field(worker, "NoNewPrivs"), "1");
        for (pid_t pid : all) {
            SCOPED_TRACE(pid == worker ? "the worker" : "the fork server");
            EXPECT_EQ(working_directory(pid), "/");
            for (auto const& variable : environment_of(pid))
                EXPECT_TRUE(passed_on(variable)) << variable;
        }
        EXPECT_EQ(limit(worker, "Max open files"), "8 8");
        EXPECT_EQ(limit(worker, "Max core file size"), "0 0");
        EXPECT_EQ(limit(worker, "Max cpu time"), "5 6");
#ifndef LARKSPAN_ADDRESS_SANITIZER
        EXPECT_EQ(limit(worker, "Max processes"), "0 0");
        EXPECT_EQ(limit(worker, "Max file size"), "0 0");
        EXPECT_EQ(limit(worker, "Max address space"), "1073741824 1073741824");
#endif
        // A worker may be held to its runner's processor while a run is short, never for a long one (this
        // one has been given its request by now).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string every = status_field(::getpid(), "Cpus_allowed_list");
        std::string allowed = status_field(worker, "Cpus_allowed_list");
        for (int wait = 0; wait < 40 && allowed != every; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            allowed = status_field(worker, "Cpus_allowed_list");
        }
        EXPECT_EQ(allowed, every);
        run.join();
    }
    ::unsetenv("LARKSPAN_FENCE_PROBE");
}

long peak_resident_kib()
{
    return std::atol(status_field(::getpid(), "VmHWM").c_str());
}

TEST(WorkerFence, AnOversizedFrameIsRefusedUnread)
{
    struct Case {
        const char* name;
        double announce;
    };
    const Case cases[] = {
        {"one byte over the cap", double(runtime::protocol::max_answer_bytes + 1)},
        {"the largest length a header can hold", 4294967295.0},
    };
    for (bool use_fork_server : {true, false}) {
        Runner runner(worker_options(use_fork_server));
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(mode_name(use_fork_server)) + ": " + c.name);
            long before = peak_resident_kib();
            // 64 MiB follow the header: a runner that took them in would hold them all.
            auto outcome = runner.run(package_with("export async function run(_,sdk){await sdk.call('test.send',"
                                                   "{announce:"
                                          + std::to_string(static_cast<uint64_t>(c.announce))
                                          + ",bytes:67108864});return {}}"),
                parse("{}"));
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message, "Output exceeds runtime limit");
            EXPECT_LT(peak_resident_kib() - before, 16 * 1024);
        }
    }
}

TEST(WorkerFence, TheRunnerChecksTheResultItself)
{
    struct Case {
        const char* name;
        std::string answer;
        std::string expect; // the run result as JSON text, or ""
        std::string message;
    };
    const Case cases[] = {
        {"an extra member", R"({"result":{"patch":{},"extra":1}})", "",
            R"(Invalid run result: member "extra" is not allowed)"},
        {"a patch that is not an object", R"({"result":{"patch":[1]}})", "",
            "Invalid run result: patch must be an object"},
        {"a result that is not an object", R"({"result":"x"})", "", "Invalid run result: the result must be an object"},
        {"an error of 2,001 characters", R"({"result":{"error":")" + std::string(2001, 'e') + R"("}})", "",
            "Invalid run result: error must have at most 2000 characters"},
        {"an error that is not a string", R"({"result":{"error":1}})", "", "Invalid run result: error must be a string"},
        {"a missing patch is defaulted", R"({"result":{"error":"e"}})", R"({"patch":{},"error":"e"})", ""},
        {"a valid result passes", R"({"result":{"patch":{"a":1}}})", R"({"patch":{"a":1}})", ""},
        {"neither result nor error", R"({"ready":true})", "", "Runtime worker sent an invalid answer"},
    };
    Runner runner(worker_options(true));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = runner.run(
            package_with("export async function run(_,sdk){await sdk.call('test.send',{answer:" + c.answer + "});return {}}"),
            parse("{}"));
        if (c.expect.empty()) {
            ASSERT_FALSE(outcome) << outcome->stringify();
            EXPECT_EQ(outcome.error().message, c.message);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(*outcome, parse(c.expect));
        }
    }
}

}
}
