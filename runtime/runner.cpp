#include "runtime/runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <functional>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sched.h>

#include "common/text.h"
#include "packages/package.h"
#include "runtime/protocol.h"
#include "runtime/sandbox.h"
#include "runtime/worker.h"

namespace larkspan::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view could_not_start = "Runtime could not start";
constexpr std::string_view output_too_long = "Output exceeds runtime limit";
// Most runs answer well within this; a longer one gets every processor.
constexpr auto pinned_time = std::chrono::milliseconds(5);
// How long after a run's answer the spawner waits before it tears down that worker and forks the next:
// both take milliseconds of CPU (in the kernel, where they are not preempted) that would otherwise delay the
// caller handing the answer on. A run that needs the spare meanwhile ends the pause.
constexpr auto settle_time = std::chrono::milliseconds(5);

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

// A worker gets nothing of its starter's environment but the user's time zone, which local times follow.
// Sanitizer builds pass the sanitizers' options on, so tests see the same reports from workers as from themselves.
std::vector<std::string> worker_environment()
{
    std::vector<std::string> variables;
    if (const char* zone = std::getenv("TZ")) variables.push_back(std::string("TZ=") + zone);
#ifdef LARKSPAN_ADDRESS_SANITIZER
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
#endif
    return variables;
}

// Starts the worker program (with `mode` as its one argument, if any) with `channel` as its standard input
// and output, in "/", with the worker environment and no other descriptor. -1 when it could not be started.
pid_t start_program(const std::string& path, const char* mode, int channel, bool inherit_stderr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, channel, STDOUT_FILENO);
    if (!inherit_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&actions, "/");

    // Whatever the calling thread blocks or ignores, the program starts with default signal handling.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = path;
    std::string argument = mode ? mode : "";
    char* argv[] = {program.data(), mode ? argument.data() : nullptr, nullptr};
    std::vector<std::string> variables = worker_environment();
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int status = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? pid : -1;
}

// Our end and the worker's end of a channel, both above the standard descriptors; nullopt on failure.
std::optional<std::pair<int, int>> channel_pair(int type)
{
    int pair[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) < 0) return std::nullopt;
    int ours = above_standard(pair[0]);
    int theirs = above_standard(pair[1]);
    if (ours < 0 || theirs < 0) {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
        return std::nullopt;
    }
    return std::pair {ours, theirs};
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

// Waits for every fork server the runner has stopped, off the runs' threads, so no run waits for a process
// to be torn down.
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
    // Workers start in "/", so a relative path would name another program there.
    std::error_code error;
    if (auto absolute = std::filesystem::absolute(options_.worker_path, error); !error)
        options_.worker_path = absolute.string();
    // Without a fork server every worker is a program start of its own, for one run: a spare would only
    // be started to be killed.
    if (!options_.use_fork_server) options_.keep_spare = false;
    pin_workers_ = ::sched_getaffinity(0, sizeof processors_, &processors_) == 0 && CPU_COUNT(&processors_) > 1;
    if (options_.keep_spare) spawner_ = std::thread([this] { spawner_loop(); });
}

Runner::~Runner()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    spare_wake_.notify_one();
    spare_made_.notify_all();
    if (spawner_.joinable()) spawner_.join();
    if (spare_) dispose(*spare_);
    for (auto& worker : retired_)
        dispose(worker);
    {
        std::lock_guard lock(server_mutex_);
        stop_fork_server();
    }
    reaper_.reset();
}

std::string Runner::default_worker_path()
{
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path() / "larkspan-worker").string();
}

std::optional<Runner::ForkServer> Runner::start_fork_server()
{
    // The server gets its end of the control socket as standard input and output and no other descriptor.
    auto channel = channel_pair(SOCK_SEQPACKET);
    if (!channel) return std::nullopt;
    auto [ours, theirs] = *channel;
    pid_t pid = start_program(options_.worker_path, "--fork-server", theirs, options_.inherit_stderr);
    ::close(theirs);
    if (pid < 0) {
        ::close(ours);
        return std::nullopt;
    }
    live_generation_ = ++server_generation_;
    return ForkServer {pid, ours, server_generation_};
}

std::optional<Runner::Worker> Runner::start_worker_program()
{
    auto channel = channel_pair(SOCK_STREAM);
    if (!channel) return std::nullopt;
    auto [ours, theirs] = *channel;
    pid_t pid = start_program(options_.worker_path, nullptr, theirs, options_.inherit_stderr);
    ::close(theirs);
    if (pid < 0) {
        ::close(ours);
        return std::nullopt;
    }
    ::fcntl(ours, F_SETFL, O_NONBLOCK);
    Worker worker {pid, ours};
    worker.own_child = true;
    return worker;
}

void Runner::stop_fork_server()
{
    if (!server_) return;
    // Closing the socket ends the server, which kills its workers; the kill covers a wedged server.
    ::close(server_->fd);
    ::kill(server_->pid, SIGKILL);
    reaper_->add(server_->pid);
    server_.reset();
    live_generation_ = 0;
}

std::optional<Runner::Worker> Runner::fork_worker(const CancelToken* cancel)
{
    const char request = 'F';
    if (::send(server_->fd, &request, 1, MSG_NOSIGNAL) != 1) return std::nullopt;

    // The first answer waits for the server to load; later ones only for a fork.
    auto deadline = Clock::now() + options_.start_timeout;
    pollfd fds[2] = {{server_->fd, POLLIN, 0}, {cancel ? cancel->wake_fd() : -1, POLLIN, 0}};
    for (;;) {
        if (cancel && cancel->cancelled()) return std::nullopt;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (cancel && fds[1].fd < 0) wait = std::min<decltype(wait)>(wait, 10);
        int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (fds[0].revents & POLLIN) break;
        if (fds[0].revents & (POLLHUP | POLLERR)) return std::nullopt;
    }

    int32_t pid = -1;
    iovec part {&pid, sizeof pid};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    ssize_t size;
    while ((size = ::recvmsg(server_->fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 && errno == EINTR) { }
    int fd = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (size != static_cast<ssize_t>(sizeof pid) || pid <= 0 || fd < 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return Worker {pid, fd, false, {}, server_->generation};
}

std::optional<Runner::Worker> Runner::spawn(const CancelToken* cancel)
{
    if (!options_.use_fork_server) return start_worker_program();
    std::optional<Worker> worker;
    {
        std::lock_guard lock(server_mutex_);
        // A server that died or stopped answering is replaced once. One left waiting on a cancelled
        // request is replaced too, since its late answer would be taken for the next one.
        for (int attempt = 0; attempt < 2 && !worker; ++attempt) {
            if (!server_) server_ = start_fork_server();
            if (!server_) break;
            worker = fork_worker(cancel);
            if (worker) break;
            stop_fork_server();
            if (cancel && cancel->cancelled()) break;
        }
    }
    send_kills();
    return worker;
}

// A spare can die while it waits (its server was killed, or it was): such a one is not worth a run.
static bool hung_up(int fd)
{
    pollfd state {fd, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void Runner::dispose(Worker& worker)
{
    if (worker.fd >= 0) ::close(worker.fd);
    if (worker.pid > 0 && worker.own_child) {
        // Our own child: its pid cannot be reused before we reap it, so the kill reaches only it.
        ::kill(worker.pid, SIGKILL);
        reaper_->add(worker.pid);
    } else if (worker.pid > 0) {
        // Only the server, the worker's parent, kills it: it reaps the pid in the same step, so the kill
        // can never reach a process that took over a reused pid.
        {
            std::lock_guard lock(mutex_);
            kills_.emplace_back(worker.pid, worker.server);
        }
        send_kills();
    }
    worker.pid = -1;
    worker.fd = -1;
}

void Runner::send_kills()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (kills_.empty()) return;
        }
        // Whoever holds the server sends them after letting go of it (spawn).
        std::unique_lock server(server_mutex_, std::try_to_lock);
        if (!server) return;
        std::vector<std::pair<pid_t, unsigned>> kills;
        {
            std::lock_guard lock(mutex_);
            kills.swap(kills_);
        }
        for (auto [pid, generation] : kills) {
            // A worker of a server that is gone died with it (and its pid may be anyone's now).
            if (!server_ || server_->generation != generation) continue;
            char request[1 + sizeof(int32_t)] = {'K'};
            int32_t value = pid;
            std::memcpy(request + 1, &value, sizeof value);
            ::send(server_->fd, request, sizeof request, MSG_NOSIGNAL);
        }
    }
}

bool Runner::server_gone(const Worker& worker)
{
    if (worker.own_child) return false;
    std::unique_lock lock(server_mutex_, std::try_to_lock);
    // Another thread is talking to the server (a fork for the next spare): a run does not wait for it, and
    // tells only from the generation whether its worker's server is still the one in use.
    if (!lock) return live_generation_ != worker.server;
    return !server_ || server_->generation != worker.server || hung_up(server_->fd);
}

std::optional<Runner::Worker> Runner::take_or_await_spare(const CancelToken* cancel)
{
    std::unique_lock lock(mutex_);
    auto settled = [&] { return spare_ || stopping_ || !(spawning_ || spare_wanted_); };
    if (!settled()) {
        ++awaiting_spare_;
        spare_wake_.notify_one();
        // A fork takes milliseconds; the cancel flag has no wake-up of its own here, so it is looked at often.
        bool cancelled = false;
        while (!cancelled && !spare_made_.wait_for(lock, std::chrono::milliseconds(5), settled))
            cancelled = cancel && cancel->cancelled();
        --awaiting_spare_;
        if (cancelled) return std::nullopt;
    }
    return std::exchange(spare_, std::nullopt);
}

void Runner::refill_spare()
{
    if (!options_.keep_spare) return;
    {
        std::lock_guard lock(mutex_);
        if (spare_) return;
        spare_wanted_ = true;
    }
    spare_wake_.notify_one();
}

void Runner::retire(Worker& worker)
{
    if (!options_.keep_spare) {
        dispose(worker);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        retired_.push_back(std::exchange(worker, Worker {}));
    }
    spare_wake_.notify_one();
}

void Runner::spawner_loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        spare_wake_.wait(lock, [&] { return stopping_ || spare_wanted_ || !retired_.empty(); });
        if (stopping_) return;
        spare_wake_.wait_for(lock, settle_time, [&] { return stopping_ || awaiting_spare_ > 0; });
        if (stopping_) return;
        auto retired = std::exchange(retired_, {});
        if (!retired.empty()) {
            lock.unlock();
            for (auto& worker : retired)
                dispose(worker);
            lock.lock();
        }
        if (!spare_wanted_) continue;
        spare_wanted_ = false;
        if (spare_) continue;
        spawning_ = true;
        lock.unlock();
        auto worker = spawn();
        lock.lock();
        spawning_ = false;
        if (worker && !spare_ && !stopping_) spare_ = std::exchange(worker, std::nullopt);
        spare_made_.notify_all();
        if (worker) {
            // Someone else's spare arrived first (prepare): this one is not needed.
            lock.unlock();
            dispose(*worker);
            lock.lock();
        }
    }
}

namespace {

enum class Wait { Frame, Cancelled, TimedOut, Closed, TooLarge };

struct Waited {
    Wait kind = Wait::Closed;
    std::string frame;
};

}

namespace {

// What is left to send of a request: pieces that go out as one stream, so a state received as text is sent
// from where it lies instead of being copied into the frame.
struct Outgoing {
    std::array<std::string_view, 3> parts {};

    bool empty() const { return parts[0].empty() && parts[1].empty() && parts[2].empty(); }
    void sent(size_t bytes)
    {
        for (auto& part : parts) {
            size_t taken = std::min(bytes, part.size());
            part.remove_prefix(taken);
            bytes -= taken;
        }
    }
};

// Whether every number in `value` reads back from its written text as itself: not so for -0 and the
// non-finite numbers, which are written as 0 and null.
bool numbers_survive_writing(const Json& value)
{
    std::vector<const Json*> stack {&value};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        if (v->is_number() && (!std::isfinite(v->as_number()) || (v->as_number() == 0 && std::signbit(v->as_number()))))
            return false;
        if (v->is_array())
            for (auto const& item : v->as_array())
                stack.push_back(&item);
        if (v->is_object())
            for (auto const& [key, member] : v->as_object())
                stack.push_back(&member);
    }
    return true;
}

}

// Waits for the worker's next frame while sending `outgoing`, until `deadline` or cancellation.
// `on_sent` runs once, when the last byte of `outgoing` has left.
static Waited await_frame(int fd, std::string& inbox, Clock::time_point deadline, const CancelToken* cancel,
    Outgoing& outgoing, const std::function<void()>& on_sent = {})
{
    for (;;) {
        if (cancel && cancel->cancelled()) return {Wait::Cancelled, {}};
        std::string frame;
        auto taken = protocol::take_frame(inbox, frame);
        if (taken == protocol::Taken::Frame) return {Wait::Frame, std::move(frame)};
        if (taken == protocol::Taken::TooLarge) return {Wait::TooLarge, {}};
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
            iovec parts[std::tuple_size_v<decltype(outgoing.parts)>];
            size_t count = 0;
            for (auto part : outgoing.parts)
                if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
            msghdr message {};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                outgoing.sent(static_cast<size_t>(sent));
                if (outgoing.empty() && on_sent) on_sent();
            } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                return {Wait::Closed, {}};
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Received into a buffer of the thread's own, so a small answer does not cost a zeroed 256 KiB.
            constexpr size_t chunk = 256 * 1024;
            thread_local std::unique_ptr<char[]> buffer(new char[chunk]);
            ssize_t received = ::recv(fd, buffer.get(), chunk, MSG_DONTWAIT);
            if (received > 0) inbox.append(buffer.get(), static_cast<size_t>(received));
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

Result<std::shared_ptr<const CheckedPackage>> CheckedPackage::check(const Json& candidate)
{
    auto checked = TRY(packages::check_package(candidate));
    auto package = std::make_shared<CheckedPackage>();
    // The check leaves these members with their types.
    const Json& definition = *checked.get("definition");
    package->key_ = packages::tool_key(definition);
    package->request_head_
        = protocol::checked_request_head(definition.get("id")->as_string(), checked.get("script")->as_string());
    return std::shared_ptr<const CheckedPackage>(std::move(package));
}

RunOutcome Runner::run(const Json& package, const Json& state, std::string_view action, const CancelToken* cancel)
{
    if (cancel && cancel->cancelled()) return std::unexpected(cancelled_run());
    auto checked = CheckedPackage::check(package);
    if (!checked) return std::unexpected(RunError {checked.error().message});
    return run(**checked, state, action, cancel);
}

RunOutcome Runner::run(const CheckedPackage& package, const Json& state, std::string_view action,
    const CancelToken* cancel)
{
    auto outcome = run_any(package, state, {}, action, cancel, Form::Value);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(std::get<Json>(*outcome));
}

RunTextOutcome Runner::run_any(const CheckedPackage& package, const Json& state, std::string_view state_text,
    std::string_view action, const CancelToken* cancel, Form form)
{
    // Cancelled before it began: no worker is touched, the spare stays for the next run.
    if (cancel && cancel->cancelled()) return std::unexpected(cancelled_run());
    bool from_spare = true;
    auto worker = take_or_await_spare(cancel);
    if (!worker && cancel && cancel->cancelled()) return std::unexpected(cancelled_run());
    if (worker && (hung_up(worker->fd) || server_gone(*worker))) {
        dispose(*worker);
        worker.reset();
    }
    if (!worker) {
        from_spare = false;
        worker = spawn(cancel);
        if (!worker && cancel && cancel->cancelled()) return std::unexpected(cancelled_run());
        if (!worker) return std::unexpected(RunError {std::string(could_not_start)});
    }
    return run_in(std::move(*worker), from_spare, package, state, state_text, action, cancel, form);
}

// Holds a worker to the calling thread's processor until released.
class Runner::Pin {
public:
    Pin(const Runner& runner, const Worker& worker)
        : runner_(runner)
        , pid_(worker.pid)
    {
        int processor = ::sched_getcpu();
        if (!runner.pin_workers_ || pid_ <= 0 || processor < 0 || !CPU_ISSET(processor, &runner.processors_)) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        pinned_ = ::sched_setaffinity(pid_, sizeof one, &one) == 0;
    }
    ~Pin() { release(); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    void release()
    {
        if (pinned_) ::sched_setaffinity(pid_, sizeof runner_.processors_, &runner_.processors_);
        pinned_ = false;
    }

private:
    const Runner& runner_;
    pid_t pid_;
    bool pinned_ = false;
};

RunTextOutcome Runner::run_in(Worker worker, bool from_spare, const CheckedPackage& package, const Json& state,
    std::string_view state_text, std::string_view action, const CancelToken* cancel, Form form)
{
    // A worker that answered only waits to be let go; any other is ended at once (it may still be running).
    struct Disposal {
        Runner& runner;
        Worker& worker;
        bool answered = false;
        ~Disposal()
        {
            if (answered)
                runner.retire(worker);
            else
                runner.dispose(worker);
        }
    } disposal {*this, worker};

    auto fail_with = [](std::string_view message) { return std::unexpected(RunError {std::string(message)}); };
    auto start_deadline = Clock::now() + options_.start_timeout;
    while (!worker.ready) {
        Outgoing nothing;
        auto waited = await_frame(worker.fd, worker.inbox, start_deadline, cancel, nothing);
        if (waited.kind == Wait::Cancelled) return std::unexpected(cancelled_run());
        if (waited.kind == Wait::TimedOut) return fail_with(could_not_start);
        if (waited.kind == Wait::Closed && from_spare) {
            // The spare died while it waited (killed from outside): start a fresh worker once.
            dispose(worker);
            from_spare = false;
            auto fresh = spawn(cancel);
            if (!fresh && cancel && cancel->cancelled()) return std::unexpected(cancelled_run());
            if (!fresh) return fail_with(could_not_start);
            worker = std::move(*fresh);
            continue;
        }
        if (waited.kind != Wait::Frame || !is_ready_frame(waited.frame)) return fail_with(could_not_start);
        worker.ready = true;
    }

    // The frame is written in place: the package's part was written once, when it was checked. A state the
    // caller received as text goes as that text when it reads back as the same value (the worker parses it
    // either way), rather than being written again.
    std::string request(protocol::header_bytes, '\0');
    request += package.request_head();
    std::string end;
    Outgoing outgoing;
    if (!state_text.empty() && numbers_survive_writing(state)) {
        protocol::append_request_end(end, action);
        protocol::seal_frame(request, state_text.size() + end.size());
        outgoing.parts = {request, state_text, end};
    } else {
        protocol::append_request_tail(request, state, action);
        protocol::seal_frame(request);
        outgoing.parts = {request};
    }
    auto run_deadline = Clock::now() + options_.run_timeout;
    Waited waited;
    {
        // On a small virtual machine a process woken on another, idle processor may wait milliseconds for it; one
        // woken on the processor its waker is about to leave runs at once. So the worker is held to the
        // caller's processor while the run is short, and let go on any other one for the rest of a long run,
        // and before it is torn down.
        Pin pin(*this, worker);
        auto short_run = std::min(run_deadline, Clock::now() + pinned_time);
        waited = await_frame(worker.fd, worker.inbox, short_run, cancel, outgoing);
        pin.release();
        if (waited.kind == Wait::TimedOut && short_run < run_deadline)
            waited = await_frame(worker.fd, worker.inbox, run_deadline, cancel, outgoing);
    }
    // The next run's worker is forked once this one has answered: forking and warming it up while the run
    // works would take a core from the run on a small machine, and the next run comes after the answer.
    refill_spare();
    if (waited.kind == Wait::Cancelled) return std::unexpected(cancelled_run());
    if (waited.kind == Wait::TimedOut) return fail_with("Execution timed out");
    if (waited.kind == Wait::Closed) return fail_with("Runtime worker ended without an answer");
    if (waited.kind == Wait::TooLarge) return fail_with(output_too_long);
    disposal.answered = true;

    // The worker's checks are not taken on trust: the output limit and the result rule again, on what
    // arrived. A result answer adds {"result":…} to the result's JSON text; an error answer is short
    // unless the script's own message is long.
    constexpr size_t wrapper_units = std::string_view(R"({"result":})").size();
    const bool over_output_limit = waited.frame.size() > Limits {}.output_units + wrapper_units
        && text::utf16_length(waited.frame) > Limits {}.output_units + wrapper_units;
    // Passed on as it came when it reads back as exactly itself: parsing it and writing it again would give
    // the same bytes, at a cost that grows with the result (a 10 MiB document's tree is most of a run's reply).
    if (form == Form::TextWhenExact && !over_output_limit)
        if (auto where = protocol::exact_result(waited.frame, Limits {}.error_units))
            return ResultText {std::move(waited.frame), std::move(*where)};
    auto answer = Json::parse(waited.frame);
    if (answer && answer->is_object()) {
        if (Json* error = answer->as_object().find("error"); error && error->is_string())
            return fail_with(error->as_string());
        if (Json* result = answer->as_object().find("result")) {
            if (over_output_limit) return fail_with(output_too_long);
            auto checked = check_run_result(std::move(*result));
            if (!checked) return fail_with(checked.error().message);
            return std::move(*checked);
        }
    }
    return fail_with("Runtime worker sent an invalid answer");
}

template<typename Run> auto Runner::registered(const std::string& id, Run run)
{
    CancelToken token;
    {
        std::lock_guard lock(mutex_);
        runs_.insert_or_assign(id, token);
    }
    auto outcome = run(&token);
    std::lock_guard lock(mutex_);
    if (auto found = runs_.find(id); found != runs_.end() && found->second == token) runs_.erase(found);
    return outcome;
}

RunOutcome Runner::run_as(const std::string& id, const CheckedPackage& package, const Json& state,
    std::string_view action)
{
    return registered(id, [&](const CancelToken* token) { return run(package, state, action, token); });
}

RunTextOutcome Runner::run_text_as(const std::string& id, const CheckedPackage& package, const Json& state,
    std::string_view action, std::string_view state_text)
{
    return registered(id, [&](const CancelToken* token) {
        return run_any(package, state, state_text, action, token, Form::TextWhenExact);
    });
}

RunOutcome Runner::run_as(const std::string& id, const Json& package, const Json& state, std::string_view action)
{
    auto checked = CheckedPackage::check(package);
    if (!checked) return std::unexpected(RunError {checked.error().message});
    return run_as(id, **checked, state, action);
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
    if (!options_.keep_spare) return;
    auto worker = take_or_await_spare();
    if (!worker) worker = spawn();
    if (!worker) return;
    if (!worker->ready) {
        Outgoing nothing;
        auto waited = await_frame(worker->fd, worker->inbox, Clock::now() + options_.start_timeout, nullptr, nothing);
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
