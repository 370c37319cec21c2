#include "runtime/worker.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <set>
#include <string>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/protocol.h"

namespace larkspan::runtime {

namespace {

// Generous beside the 128 MiB engine limit: the operations decode images and build large texts too.
constexpr rlim_t worker_address_space = rlim_t {1} << 30;
// A run gets 2,200 ms of wall time from the runner; CPU time past this means the runner is gone.
constexpr rlim_t worker_cpu_seconds = 5;
// A run talks over standard input and output and opens nothing; the sanitizer runtime reads a few files.
constexpr rlim_t worker_descriptors = 8;

void set_limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit limit {soft, hard};
    ::setrlimit(resource, &limit);
}

// What a set-up worker may still do. Everything a run needs from the system past this point is memory,
// time and its channel; opening, connecting, forking, executing and signalling are not on the list.
constexpr int run_system_calls[] = {
    SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
    SCMP_SYS(futex), SCMP_SYS(getrandom), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask),
    // OpenSSL's random generator compares the process id to notice a fork.
    SCMP_SYS(getpid),
    SCMP_SYS(exit), SCMP_SYS(exit_group),
};

#ifdef LARKSPAN_ADDRESS_SANITIZER
// The sanitizer runtime's own needs: reading /proc/self/maps and its options for a report, an alternate
// signal stack, the leak check at exit, which runs a tracer thread over the process's other threads, and the
// type checks' probe of whether memory is readable (a write into a pipe of its own).
constexpr int sanitizer_system_calls[] = {
    SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(write),
    SCMP_SYS(read), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(lseek),
    SCMP_SYS(readlink), SCMP_SYS(getdents64), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(sched_yield),
    SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigaction), SCMP_SYS(prctl), SCMP_SYS(clone), SCMP_SYS(ptrace),
    SCMP_SYS(wait4), SCMP_SYS(getrlimit), SCMP_SYS(prlimit64), SCMP_SYS(mprotect), SCMP_SYS(mmap),
};
#endif

// Built once before the fork server forks, so a worker only loads it.
scmp_filter_ctx build_filter()
{
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!filter) return nullptr;
    bool ok = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
    for (int call : run_system_calls)
        ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    // Its own channel only: requests come in on standard input, answers go out on standard output, and
    // tests let sanitizer reports through on standard error.
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, STDIN_FILENO)) == 0;
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO)) == 0;
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO)) == 0;
    // Libraries ask whether a descriptor is a terminal (the YAML parser's diagnostics do); none is.
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 0) == 0;
#ifdef LARKSPAN_ADDRESS_SANITIZER
    for (int call : sanitizer_system_calls)
        ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    // Files are opened for reading only.
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
        SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT, O_RDONLY)) == 0;
#else
    // Memory never becomes executable: nothing in a run generates or loads code.
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
#endif
    if (!ok) {
        ::seccomp_release(filter);
        return nullptr;
    }
    return filter;
}

scmp_filter_ctx system_call_filter()
{
    static scmp_filter_ctx filter = build_filter();
    return filter;
}

}

void confine_worker_process()
{
    ::close_range(3, ~0U, 0);
    // Nothing is read or written by path; "/" keeps the starter's directory out of reach of a relative one.
    [[maybe_unused]] int moved = ::chdir("/");
    set_limit(RLIMIT_CPU, worker_cpu_seconds, worker_cpu_seconds + 1);
    set_limit(RLIMIT_CORE, 0, 0);
    set_limit(RLIMIT_NOFILE, worker_descriptors, worker_descriptors);
#ifndef LARKSPAN_ADDRESS_SANITIZER
    // A run starts no process and writes no file. The sanitizer runtime's leak check starts a thread, which
    // counts as a process, and its reports may go to a file.
    set_limit(RLIMIT_NPROC, 0, 0);
    set_limit(RLIMIT_FSIZE, 0, 0);
    // AddressSanitizer reserves terabytes of shadow address space; sanitizer builds rely on the other fences.
    set_limit(RLIMIT_AS, worker_address_space, worker_address_space);
#endif
}

bool fence_system_calls()
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    scmp_filter_ctx filter = system_call_filter();
    return filter && ::seccomp_load(filter) == 0;
}

int serve_one_run(const Dispatcher& dispatch)
{
    if (!protocol::write_frame(STDOUT_FILENO, R"({"ready":true})")) return 1;
    auto frame = protocol::read_frame(STDIN_FILENO);
    // The runner closed the channel without a request: a spare worker that is no longer needed.
    if (!frame) return 0;

    Result<Json> outcome = fail("Invalid run request");
    // A plain result is written once, as the answer's text, straight from the engine's values.
    CheckedText written {R"({"result":)", "}"};
    auto request = Json::parse(*frame);
    // The request's text is not needed past here; with a large state it is as big as the input.
    *frame = std::string();
    if (request && request->is_object()) {
        const Json* package = request->get("pkg");
        const Json* state = request->get("state");
        const Json* action = request->get("action");
        // The runner checked the package before sending what a run needs of it: its id and its script.
        const Json* checked = request->get("checked");
        Limits limits;
        if (checked && checked->is_bool() && checked->as_bool()) {
            limits.package_check = PackageCheck::AlreadyChecked;
            const Json* script = package ? package->get("script") : nullptr;
            const Json* definition = package ? package->get("definition") : nullptr;
            const Json* id = definition ? definition->get("id") : nullptr;
            if (!script || !script->is_string() || !id || !id->is_string()) package = nullptr;
        }
        if (package && state && (!action || action->is_string()))
            outcome = run_sandbox(*package, std::move(*request->as_object().find("state")),
                action ? std::string_view(action->as_string()) : "change", limits, dispatch, written);
    }

    std::string answer;
    // Sized once: a large result's text would otherwise be copied at every doubling.
    if (outcome && !written.text) answer.reserve(protocol::text_size_bound(*outcome) + 16);
    if (outcome && written.text) {
        answer = std::move(*written.text);
    } else if (outcome) {
        answer = "{\"result\":";
        outcome->stringify_to(answer);
        answer += '}';
    } else {
        answer = "{\"error\":";
        json::append_quoted(answer, outcome.error().message);
        answer += '}';
    }
    if (!protocol::write_frame(STDOUT_FILENO, answer)) return 1;
    // The run's memory goes back while the runner reads the answer: the heap of a one-run worker is never
    // trimmed on its own, and held until the runner hangs up it would add up with the runner's.
    answer = std::string();
    outcome = Json();
#ifndef LARKSPAN_ADDRESS_SANITIZER
    ::malloc_trim(0);
#endif
    // Ends only once the runner has hung up: tearing the process down takes about a millisecond of CPU, which
    // would otherwise compete with the runner taking the answer (on the same core, when it was put beside it).
    char byte;
    for (;;) {
        ssize_t received = ::read(STDIN_FILENO, &byte, 1);
        if (received == 0 || (received < 0 && errno != EINTR)) break;
    }
    return 0;
}

namespace {

// Sends the pid, with the descriptor attached when there is one.
void answer_fork(int control, pid_t pid, int fd)
{
    int32_t value = pid;
    iovec part {&value, sizeof value};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] {};
    if (fd >= 0) {
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    while (::sendmsg(control, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) { }
}

// Operations whose libraries set themselves up on first use by reading files (OpenSSL its configuration,
// the C library the local time zone, ICU its time zone data), which a fenced worker can no longer do:
// called once while the program is set up, before any filter.
constexpr std::string_view priming_script = "export async function run(input, sdk) {\n"
                                            "  await sdk.call('hash', { text: 'x' });\n"
                                            "  await sdk.call('uuid.generate', {});\n"
                                            "  await sdk.call('random.string', {});\n"
                                            "  await sdk.call('date.formats', { timestamp: 0, zone: '' });\n"
                                            "  await sdk.call('date.formats', { timestamp: 0, zone: 'Asia/Shanghai' });\n"
                                            "  await sdk.call('cron.parse', { text: '0 0 * * *', zone: 'Asia/Shanghai' });\n"
                                            "  return { patch: { output: JSON.stringify(input) } };\n"
                                            "}\n";
constexpr std::string_view warm_up_script
    = "export async function run(input) {\n  return { patch: { output: JSON.stringify(input) } };\n}\n";

// One run of a fixed script: in the program's set-up (the priming script), so every worker starts with the
// engine's code paged in, the allocator grown and the libraries initialised; and in each forked worker
// before it says it is ready, so the pages a run writes are already its own (copying them on first write is
// costly) when the request comes.
void warm_up(const Dispatcher& dispatch, std::string_view script = warm_up_script)
{
    auto definition = Json::parse(R"({"schemaVersion":1,"id":"user.warm-up","version":"1.0.0",
        "title":{"en":"Warm-up","zh-CN":"Warm-up"},"description":{"en":"","zh-CN":""},"icon":"W","keywords":[],
        "initialState":{"input":""},"ui":{"type":"stack"}})");
    JsonObject package;
    package.append("definition", std::move(*definition));
    package.append("script", std::string(script));
    JsonObject state;
    state.append("input", "");
    [[maybe_unused]] auto outcome = run_sandbox(Json(std::move(package)), Json(std::move(state)), "change", {}, dispatch);
}

[[noreturn]] void become_worker(int channel, pid_t server, const Dispatcher& dispatch)
{
    // Dies with the server, so a runner that loses the server loses its workers too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server) ::_exit(1);
    ::dup2(channel, STDIN_FILENO);
    ::dup2(channel, STDOUT_FILENO);
    confine_worker_process();
    warm_up(dispatch);
    if (!fence_system_calls()) ::_exit(1);
    std::exit(serve_one_run(dispatch));
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

}

int serve_fork_server(const Dispatcher& dispatch)
{
    warm_up(dispatch, priming_script);
    system_call_filter();
    const int control = STDIN_FILENO;
    const pid_t self = ::getpid();
    std::set<pid_t> workers;
    for (;;) {
        char request[1 + sizeof(int32_t)];
        ssize_t size = ::recv(control, request, sizeof request, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) break;
        if (request[0] == 'F' && size == 1) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
                answer_fork(control, -1, -1);
                continue;
            }
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(pair[0]);
                become_worker(pair[1], self, dispatch);
            }
            ::close(pair[1]);
            if (pid > 0) workers.insert(pid);
            answer_fork(control, pid > 0 ? pid : -1, pid > 0 ? pair[0] : -1);
            ::close(pair[0]);
        } else if (request[0] == 'K' && size == static_cast<ssize_t>(sizeof request)) {
            int32_t pid;
            std::memcpy(&pid, request + 1, sizeof pid);
            if (workers.erase(pid)) {
                ::kill(pid, SIGKILL);
                reap(pid);
            }
        }
    }
    for (pid_t pid : workers) {
        ::kill(pid, SIGKILL);
        reap(pid);
    }
    return 0;
}

int worker_main(int argc, char** argv, const Dispatcher& dispatch)
{
    if (argc == 2 && std::string_view(argv[1]) == "--fork-server") {
        ::close_range(3, ~0U, 0);
        return serve_fork_server(dispatch);
    }
    // The same set-up as a forked worker's: whatever the first run initialises lazily (and might need a file
    // for) is done before the filter is in place.
    confine_worker_process();
    warm_up(dispatch, priming_script);
    if (!fence_system_calls()) return 1;
    return serve_one_run(dispatch);
}

}
