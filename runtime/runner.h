#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <sched.h>
#include <sys/types.h>

#include "common/json.h"
#include "common/result.h"
#include "runtime/protocol.h"

namespace larkspan::runtime {

// A package that passed the package check in this process. A worker runs it without checking it again, and
// gets only what a run reads of it (the id and the script), written out once here rather than for every run.
class CheckedPackage {
public:
    static Result<std::shared_ptr<const CheckedPackage>> check(const Json& candidate);

    // "<id>@<version>".
    const std::string& key() const { return key_; }
    // The run request's text up to its state: {"pkg":{…},"checked":true,"state":
    const std::string& request_head() const { return request_head_; }

private:
    std::string key_;
    std::string request_head_;
};

// How a run through the runner fails. A cancellation carries the message "Cancelled" and `cancelled` set,
// so callers can tell it from a script that happens to fail with the same text.
struct RunError {
    std::string message;
    bool cancelled = false;
};

using RunOutcome = std::expected<Json, RunError>;

// A checked run result as the worker wrote it, for a caller that only passes it on: the worker's answer and
// where the result and the objects of its patch lie in it.
struct ResultText {
    std::string answer;
    protocol::ExactResult where;
};
// The result as text when the worker wrote exactly what its value would be written as, else as a value.
using RunResult = std::variant<Json, ResultText>;
using RunTextOutcome = std::expected<RunResult, RunError>;

// Cancels runs from any thread. Copies share one flag; once cancelled, always cancelled.
class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;
    // Readable once cancelled, so a waiting run wakes at once; -1 when none could be made.
    int wake_fd() const;
    bool operator==(const CancelToken& other) const { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs packages in larkspan-worker processes, one fresh process per run, under the start timer (until the
// worker is ready) and the execution timer (from ready to the answer). Workers are forked by one
// larkspan-worker fork server, so a run pays for a fork instead of loading the program, and a spare worker
// is started ahead so a run rarely waits even for that. Safe to use from several threads at once; each run blocks
// its calling thread. Destroy it only after every run has returned.
class Runner {
public:
    struct Options {
        // Default: larkspan-worker beside the running program.
        std::string worker_path;
        bool keep_spare = true;
        // false: each run starts the worker program itself, with no fork server (a one-shot command line run).
        bool use_fork_server = true;
        // Workers write nothing on standard error; tests let it through to see sanitizer reports.
        bool inherit_stderr = false;
        std::chrono::milliseconds start_timeout {15000};
        std::chrono::milliseconds run_timeout {2200};
    };

    Runner();
    explicit Runner(Options options);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // One run: the checked run result, or the failure. With `cancel` cancelled (before or during the run)
    // the worker is killed at once and the run ends "Cancelled"; nothing of it reaches the caller.
    // A package that fails the check fails the run with the check's message, before any worker is touched.
    RunOutcome run(const Json& package, const Json& state, std::string_view action = "change",
        const CancelToken* cancel = nullptr);
    RunOutcome run(const CheckedPackage& package, const Json& state, std::string_view action = "change",
        const CancelToken* cancel = nullptr);

    // A run that cancel(id) can end from another thread.
    RunOutcome run_as(const std::string& id, const CheckedPackage& package, const Json& state, std::string_view action);
    RunOutcome run_as(const std::string& id, const Json& package, const Json& state, std::string_view action);
    // The same, with the result as text where it can be passed on as it came (see ResultText). `state_text`,
    // when given, is the text `state` was parsed from: the worker is sent that text rather than the state
    // written again, unless it holds a number writing would change (-0, or one beyond doubles).
    RunTextOutcome run_text_as(const std::string& id, const CheckedPackage& package, const Json& state,
        std::string_view action, std::string_view state_text = {});
    // Cancels the run started under `id`; false when none is in progress.
    bool cancel(std::string_view id);

    // Starts the spare worker if there is none and waits until it is ready (at start-up, in benchmarks).
    void prepare();

    static std::string default_worker_path();

private:
    struct Worker {
        pid_t pid = -1;
        int fd = -1;        // our end of the worker's standard input and output
        bool ready = false; // its ready message has been read
        std::string inbox;  // bytes received and not yet taken as frames
        unsigned server = 0; // which fork server forked it
        bool own_child = false; // started by the runner itself, without a fork server
    };
    class Reaper;
    class Pin;
    struct ForkServer {
        pid_t pid = -1;
        int fd = -1; // a local datagram socket: fork and kill requests out, pids and channels in
        unsigned generation = 0;
    };

    std::optional<ForkServer> start_fork_server();
    void stop_fork_server();
    std::optional<Worker> fork_worker(const CancelToken* cancel);
    // A worker started as a program of its own (one run, no fork server).
    std::optional<Worker> start_worker_program();
    // A new worker, or none when none could be had in time or `cancel` was cancelled meanwhile.
    std::optional<Worker> spawn(const CancelToken* cancel = nullptr);
    // The spare, waiting for the one the spawner is making rather than forking a second beside it; none
    // when there is none to wait for, or `cancel` was cancelled meanwhile.
    std::optional<Worker> take_or_await_spare(const CancelToken* cancel = nullptr);
    // The fork server that forked `worker` has gone (its workers die with it, perhaps not yet).
    bool server_gone(const Worker& worker);
    // Asks the spawner thread for a spare, so no run waits for a process to be created.
    void refill_spare();
    // Hands a worker that has answered (and now only waits to be let go) to the spawner thread, which ends
    // it a moment later, off the run's thread, unless the runner has no such thread.
    void retire(Worker& worker);
    void spawner_loop();
    void dispose(Worker& worker);
    // Sends the kills dispose() left for the fork server, unless another thread is talking to the server
    // (that thread sends them when it is done): a run never waits for a fork to end its worker.
    void send_kills();
    enum class Form { Value, TextWhenExact };
    RunTextOutcome run_any(const CheckedPackage& package, const Json& state, std::string_view state_text,
        std::string_view action, const CancelToken* cancel, Form form);
    RunTextOutcome run_in(Worker worker, bool from_spare, const CheckedPackage& package, const Json& state,
        std::string_view state_text, std::string_view action, const CancelToken* cancel, Form form);
    template<typename Run> auto registered(const std::string& id, Run run);

    Options options_;
    // The processors workers may use; a worker is held to its runner's processor only while a run is short.
    cpu_set_t processors_ {};
    bool pin_workers_ = false;
    std::unique_ptr<Reaper> reaper_;
    std::mutex server_mutex_; // held for each exchange with the fork server
    std::optional<ForkServer> server_;
    unsigned server_generation_ = 0;
    std::atomic<unsigned> live_generation_ {0}; // server_'s generation, 0 without one; readable without the lock
    std::mutex mutex_;
    std::optional<Worker> spare_;
    bool spare_wanted_ = false;
    bool spawning_ = false; // the spawner is making a spare
    int awaiting_spare_ = 0; // runs waiting for the spawner: it starts at once rather than after a pause
    std::vector<Worker> retired_; // answered workers the spawner is to end
    bool stopping_ = false;
    std::condition_variable spare_wake_;
    std::condition_variable spare_made_; // a spare arrived, or the spawner gave up on one
    std::map<std::string, CancelToken, std::less<>> runs_;
    std::vector<std::pair<pid_t, unsigned>> kills_; // workers to kill, with the generation of their server
    std::thread spawner_; // last: started after every other member exists
};

}
