#include "runtime/runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/protocol.h"

extern char** environ;

namespace larkspan::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view could_not_start = "Runtime could not start";

RunError cancelled_run()
{
    return RunError {"Cancelled", true};
}

// Moves a descriptor above the standard ones, so the child's dup2 onto 0 and 1 always makes a copy.
int above_standard(int fd)
{
    if (fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

}

struct CancelToken::State {
    std::atomic<bool> cancelled {false};
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~State()
    {
        if (fd >= 0) ::close(fd);
    }
};

CancelToken::CancelToken()
    : state_(std::make_shared<State>())
{
}

void CancelToken::cancel() const
{
    state_->cancelled = true;
    if (state_->fd >= 0) {
        // The counter is never read back, so the descriptor stays readable for every waiting run.
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state_->fd, &one, sizeof one);
    }
}

bool CancelToken::cancelled() const
{
    return state_->cancelled;
}

int CancelToken::wake_fd() const
{
    return state_->fd;
}

// Waits for every worker the runner has killed, off the runs' threads, so no zombie outlives its run for
// long and no run waits for a process to be torn down.
class Runner::Reaper {
public:
    Reaper()
        : thread_([this] { loop(); })
    {
    }
    ~Reaper()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void add(pid_t pid)
    {
        {
            std::lock_guard lock(mutex_);
            pids_.push_back(pid);
        }
        wake_.notify_one();
    }

private:
    void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !pids_.empty(); });
            if (pids_.empty()) return;
            pid_t pid = pids_.front();
            pids_.pop_front();
            lock.unlock();
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<pid_t> pids_;
    bool stopping_ = false;
    std::thread thread_;
};

Runner::Runner()
    : Runner(Options {})
{
}

Runner::Runner(Options options)
    : options_(std::move(options))
    , reaper_(std::make_unique<Reaper>())
{
    if (options_.worker_path.empty()) options_.worker_path = default_worker_path();
}

Runner::~Runner()
{
    if (spare_) dispose(*spare_);
    reaper_.reset();
}

std::string Runner::default_worker_path()
{
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path() / "larkspan-worker").string();
}

std::optional<Runner::Worker> Runner::spawn()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return std::nullopt;
    int ours = above_standard(pair[0]);
    int theirs = above_standard(pair[1]);
    if (ours < 0 || theirs < 0) {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
        return std::nullopt;
    }

    // The worker gets its end of the channel as standard input and output and no other descriptor.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs, STDOUT_FILENO);
    if (!options_.inherit_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // Whatever the calling thread blocks or ignores, the worker starts with default signal handling.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = options_.worker_path;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int status = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);
    if (status != 0) {
        ::close(ours);
        return std::nullopt;
    }
    ::fcntl(ours, F_SETFL, O_NONBLOCK);
    return Worker {pid, ours};
}

void Runner::dispose(Worker& worker)
{
    if (worker.pid > 0) {
        ::kill(worker.pid, SIGKILL);
        reaper_->add(worker.pid);
    }
    if (worker.fd >= 0) ::close(worker.fd);
    worker.pid = -1;
    worker.fd = -1;
}

std::optional<Runner::Worker> Runner::take_spare()
{
    std::lock_guard lock(mutex_);
    return std::exchange(spare_, std::nullopt);
}

void Runner::refill_spare()
{
    if (!options_.keep_spare) return;
    {
        std::lock_guard lock(mutex_);
        if (spare_ || spawning_spare_) return;
        spawning_spare_ = true;
    }
    auto worker = spawn();
    std::lock_guard lock(mutex_);
    spawning_spare_ = false;
    if (worker) spare_ = std::move(worker);
}

namespace {

enum class Wait { Frame, Cancelled, TimedOut, Closed };

struct Waited {
    Wait kind;
    std::string frame;
};

}

// Waits for the worker's next frame while sending `outgoing`, until `deadline` or cancellation.
// `on_sent` runs once, when the last byte of `outgoing` has left.
static Waited await_frame(int fd, std::string& inbox, Clock::time_point deadline, const CancelToken* cancel,
    std::string_view outgoing, const std::function<void()>& on_sent)
{
    for (;;) {
        if (cancel && cancel->cancelled()) return {Wait::Cancelled, {}};
        if (inbox.size() >= protocol::header_bytes) {
            size_t length = protocol::frame_length(reinterpret_cast<const unsigned char*>(inbox.data()));
            if (length > protocol::max_frame_bytes) return {Wait::Closed, {}};
            if (inbox.size() >= protocol::header_bytes + length) {
                std::string frame = inbox.substr(protocol::header_bytes, length);
                inbox.erase(0, protocol::header_bytes + length);
                return {Wait::Frame, std::move(frame)};
            }
        }
        auto now = Clock::now();
        if (now >= deadline) return {Wait::TimedOut, {}};

        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        if (cancel) {
            fds[1].fd = cancel->wake_fd();
            if (fds[1].fd >= 0)
                count = 2;
            else
                wait = std::min<decltype(wait)>(wait, 10); // no wake-up descriptor: look at the flag often
        }
        int ready = ::poll(fds, count, static_cast<int>(std::min<decltype(wait)>(wait, 60'000)));
        if (ready < 0 && errno != EINTR) return {Wait::Closed, {}};
        if (ready <= 0) continue;

        if ((fds[0].revents & POLLOUT) && !outgoing.empty()) {
            ssize_t sent = ::send(fd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                outgoing.remove_prefix(static_cast<size_t>(sent));
                if (outgoing.empty() && on_sent) on_sent();
            } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                return {Wait::Closed, {}};
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            size_t before = inbox.size();
            inbox.resize(before + 256 * 1024);
            ssize_t received = ::recv(fd, inbox.data() + before, 256 * 1024, MSG_DONTWAIT);
            inbox.resize(before + static_cast<size_t>(std::max<ssize_t>(received, 0)));
            if (received == 0) return {Wait::Closed, {}};
            if (received < 0 && errno != EAGAIN && errno != EINTR) return {Wait::Closed, {}};
        }
    }
}

static bool is_ready_frame(const std::string& frame)
{
    auto message = Json::parse(frame);
    if (!message) return false;
    const Json* ready = message->get("ready");
    return ready && ready->is_bool() && ready->as_bool();
}

RunOutcome Runner::run(const Json& package, const Json& state, std::string_view action, const CancelToken* cancel)
{
    // Cancelled before it began: no worker is touched, the spare stays for the next run.
    if (cancel && cancel->cancelled()) return std::unexpected(cancelled_run());
    bool from_spare = true;
    auto worker = take_spare();
    if (!worker) {
        from_spare = false;
        worker = spawn();
        if (!worker) return std::unexpected(RunError {std::string(could_not_start)});
    }
    return run_in(std::move(*worker), from_spare, package, state, action, cancel);
}

RunOutcome Runner::run_in(Worker worker, bool from_spare, const Json& package, const Json& state,
    std::string_view action, const CancelToken* cancel)
{
    struct Disposal {
        Runner& runner;
        Worker& worker;
        ~Disposal() { runner.dispose(worker); }
    } disposal {*this, worker};

    auto fail_with = [](std::string_view message) { return std::unexpected(RunError {std::string(message)}); };
    auto start_deadline = Clock::now() + options_.start_timeout;
    while (!worker.ready) {
        auto waited = await_frame(worker.fd, worker.inbox, start_deadline, cancel, {}, {});
        if (waited.kind == Wait::Cancelled) return std::unexpected(cancelled_run());
        if (waited.kind == Wait::TimedOut) return fail_with(could_not_start);
        if (waited.kind == Wait::Closed && from_spare) {
            // The spare died while it waited (killed from outside): start a fresh worker once.
            dispose(worker);
            from_spare = false;
            auto fresh = spawn();
            if (!fresh) return fail_with(could_not_start);
            worker = std::move(*fresh);
            continue;
        }
        if (waited.kind != Wait::Frame || !is_ready_frame(waited.frame)) return fail_with(could_not_start);
        worker.ready = true;
    }

    std::string request;
    protocol::append_frame(request, protocol::request_text(package, state, action));
    auto run_deadline = Clock::now() + options_.run_timeout;
    // The next run's worker starts while this one works.
    auto waited = await_frame(worker.fd, worker.inbox, run_deadline, cancel, request, [this] { refill_spare(); });
    if (waited.kind == Wait::Cancelled) return std::unexpected(cancelled_run());
    if (waited.kind == Wait::TimedOut) return fail_with("Execution timed out");
    if (waited.kind == Wait::Closed) return fail_with("Runtime worker ended without an answer");

    auto answer = Json::parse(waited.frame);
    if (answer && answer->is_object()) {
        if (Json* error = answer->as_object().find("error"); error && error->is_string())
            return fail_with(error->as_string());
        if (Json* result = answer->as_object().find("result"); result && result->is_object())
            return std::move(*result);
    }
    return fail_with("Runtime worker sent an invalid answer");
}

RunOutcome Runner::run_as(const std::string& id, const Json& package, const Json& state, std::string_view action)
{
    CancelToken token;
    {
        std::lock_guard lock(mutex_);
        runs_.insert_or_assign(id, token);
    }
    auto outcome = run(package, state, action, &token);
    std::lock_guard lock(mutex_);
    if (auto found = runs_.find(id); found != runs_.end() && found->second == token) runs_.erase(found);
    return outcome;
}

bool Runner::cancel(std::string_view id)
{
    std::lock_guard lock(mutex_);
    auto found = runs_.find(id);
    if (found == runs_.end()) return false;
    found->second.cancel();
    return true;
}

void Runner::prepare()
{
    refill_spare();
    auto worker = take_spare();
    if (!worker) return;
    if (!worker->ready) {
        auto waited = await_frame(worker->fd, worker->inbox, Clock::now() + options_.start_timeout, nullptr, {}, {});
        if (waited.kind != Wait::Frame || !is_ready_frame(waited.frame)) {
            dispose(*worker);
            return;
        }
        worker->ready = true;
    }
    std::unique_lock lock(mutex_);
    if (!spare_) {
        spare_ = std::move(worker);
        return;
    }
    lock.unlock();
    dispose(*worker);
}

}
