#include "runtime/worker.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/protocol.h"

#if defined(__SANITIZE_ADDRESS__)
#    define LARKSPAN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#    if __has_feature(address_sanitizer)
#        define LARKSPAN_ADDRESS_SANITIZER 1
#    endif
#endif

namespace larkspan::runtime {

namespace {

// Generous beside the 128 MiB engine limit: the operations decode images and build large texts too.
constexpr rlim_t worker_address_space = rlim_t {1} << 30;
// A run gets 2,200 ms of wall time from the runner; CPU time past this means the runner is gone.
constexpr rlim_t worker_cpu_seconds = 5;

void set_limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit limit {soft, hard};
    ::setrlimit(resource, &limit);
}

}

void confine_worker_process()
{
    ::close_range(3, ~0U, 0);
    set_limit(RLIMIT_CPU, worker_cpu_seconds, worker_cpu_seconds + 1);
    set_limit(RLIMIT_CORE, 0, 0);
#ifndef LARKSPAN_ADDRESS_SANITIZER
    // AddressSanitizer reserves terabytes of shadow address space; sanitizer builds rely on the other fences.
    set_limit(RLIMIT_AS, worker_address_space, worker_address_space);
#endif
}

int serve_one_run(const Dispatcher& dispatch)
{
    if (!protocol::write_frame(STDOUT_FILENO, R"({"ready":true})")) return 1;
    auto frame = protocol::read_frame(STDIN_FILENO);
    // The runner closed the channel without a request: a spare worker that is no longer needed.
    if (!frame) return 0;

    Result<Json> outcome = fail("Invalid run request");
    auto request = Json::parse(*frame);
    if (request && request->is_object()) {
        const Json* package = request->get("pkg");
        const Json* state = request->get("state");
        const Json* action = request->get("action");
        if (package && state && (!action || action->is_string()))
            outcome = run_sandbox(*package, *state, action ? std::string_view(action->as_string()) : "change", {}, dispatch);
    }

    std::string answer;
    if (outcome) {
        answer = "{\"result\":";
        outcome->stringify_to(answer);
        answer += '}';
    } else {
        answer = "{\"error\":";
        json::append_quoted(answer, outcome.error().message);
        answer += '}';
    }
    return protocol::write_frame(STDOUT_FILENO, answer) ? 0 : 1;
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

// One run of a fixed script: in the server before the first fork, so every worker starts with the engine's
// code paged in and the allocator grown; and in each worker before it says it is ready, so the pages a run
// writes are already its own (copying them on first write is costly) when the request comes.
void warm_up(const Dispatcher& dispatch)
{
    auto definition = Json::parse(R"({"schemaVersion":1,"id":"user.warm-up","version":"1.0.0",
        "title":{"en":"Warm-up","zh-CN":"Warm-up"},"description":{"en":"","zh-CN":""},"icon":"W","keywords":[],
        "initialState":{"input":""},"ui":{"type":"stack"}})");
    JsonObject package;
    package.append("definition", std::move(*definition));
    package.append("script", "export async function run(input) {\n  return { patch: { output: JSON.stringify(input) } };\n}\n");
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
    std::exit(serve_one_run(dispatch));
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

}

int serve_fork_server(const Dispatcher& dispatch)
{
    warm_up(dispatch);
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
    confine_worker_process();
    return serve_one_run(dispatch);
}

}
