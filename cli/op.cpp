#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "cli/commands.h"
#include "common/text.h"
#include "ops/operation.h"

#include "common/sanitizer.h"

namespace larkspan::cli {

namespace {

// An operation from the command line gets the fences it has inside a run: the runner's execution time and the
// worker's address space.
constexpr auto time_limit = std::chrono::milliseconds(2200);
constexpr rlim_t address_space = rlim_t {1} << 30;
// What a script may hand to one `sdk.call`, in UTF-16 units of the arguments' JSON text.
constexpr size_t argument_limit = size_t {20} << 20;

// The operation's outcome as the text to print, or its message. An allocation past the address-space limit
// ends the operation with the message the sandbox gives for its own memory limit.
Result<std::string> compute(std::string_view name, const Json& arguments)
{
    try {
        auto result = TRY(ops::call(name, arguments));
        return result.stringify("  ");
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}

// In the forked child: tells the parent the work is done (the time limit covers the operation, not the
// printing of its result, which may wait on a slow reader), then prints.
[[noreturn]] void serve_child(int done_fd, std::string_view name, const Json& arguments)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#ifndef LARKSPAN_ADDRESS_SANITIZER
    // AddressSanitizer reserves terabytes of shadow address space; sanitizer builds go without this fence.
    rlimit limit {address_space, address_space};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    auto outcome = compute(name, arguments);
    while (::write(done_fd, "!", 1) < 0 && errno == EINTR) { }
    ::close(done_fd);
    int status = outcome ? print(*outcome) : report(outcome.error());
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// Waits for the child's word that it is done, at most until the deadline.
bool wait_done(int done_fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p {done_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Readable: the word, or the end of a child that died without saying it.
        return ready != 0;
    }
}

// Runs the operation in a child process under the limits, so that neither a runaway operation nor memory
// exhaustion can take more than a run would, and a crash still ends in one message.
int call_limited(std::string_view name, const Json& arguments)
{
    int done[2];
    if (::pipe2(done, O_CLOEXEC) < 0) return report(Error {"Runtime could not start"});
    std::fflush(stdout);
    std::fflush(stderr);
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(done[0]);
        ::close(done[1]);
        return report(Error {"Runtime could not start"});
    }
    if (pid == 0) {
        ::close(done[0]);
        serve_child(done[1], name, arguments);
    }
    ::close(done[1]);
    bool finished = wait_done(done[0], deadline);
    ::close(done[0]);
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (!finished) return report(Error {"Execution timed out"});
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return report(Error {"Operation ended without an answer"});
}

}

int op(std::span<char* const> args)
{
    if (args.empty() || args.size() > 2) return usage_error("op");
    Json arguments = Json::object();
    if (args.size() == 2) {
        auto text = text_or_file(args[1]);
        if (!text) return report(text.error());
        auto parsed = Json::parse(*text);
        if (!parsed) return report(parsed.error());
        arguments = std::move(*parsed);
        if (text::utf16_length(arguments.stringify()) > argument_limit)
            return report(Error {"SDK input exceeds runtime limit"});
    }
    return call_limited(args[0], arguments);
}

}
