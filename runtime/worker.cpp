#include "runtime/worker.h"

#include <string>
#include <sys/resource.h>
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

}
