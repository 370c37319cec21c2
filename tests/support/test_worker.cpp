#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "runtime/protocol.h"
#include "runtime/worker.h"
#include "tests/support/test_ops.h"

// larkspan-test-worker: the worker with the test operations plugged into the SDK bridge, plus operations that
// act as a hostile or broken worker would:
//   "test.syscall" {call} makes a raw system call a run may not make ("socket", "execve", "open", "openat"
//                  for writing) and answers with its result, should it return at all;
//   "test.send"    {answer} sends `answer` as the worker's answer frame, unchecked; with {pad, unit} the
//                  answer is a result whose patch holds `pad` copies of `unit` ("x" by default); {announce,
//                  bytes} sends a frame header announcing `announce` bytes followed by `bytes` filler bytes;
//                  then it blocks, so the runner acts on what it got.
namespace {

using larkspan::Json;
using larkspan::Result;

long forbidden_call(const std::string& call)
{
    if (call == "socket") return ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
    if (call == "execve") {
        const char* argv[] = {"/bin/true", nullptr};
        const char* envp[] = {nullptr};
        return ::syscall(SYS_execve, "/bin/true", argv, envp);
    }
    if (call == "open") return ::syscall(SYS_open, "/etc/hostname", O_RDONLY);
    if (call == "openat") return ::syscall(SYS_openat, AT_FDCWD, "/tmp/larkspan-worker-escape", O_WRONLY | O_CREAT, 0600);
    return -1;
}

void send_all(const std::string& bytes)
{
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

void send(const Json& args)
{
    using namespace larkspan::runtime;
    if (const Json* answer = args.get("answer")) {
        std::string text = answer->stringify();
        if (const Json* pad = args.get("pad"); pad && pad->is_number()) {
            const Json* unit = args.get("unit");
            std::string fill = unit && unit->is_string() ? unit->as_string() : "x";
            text = R"({"result":{"patch":{"output":")";
            for (auto n = static_cast<size_t>(pad->as_number()); n > 0; --n)
                text += fill;
            text += R"("}}})";
        }
        protocol::write_frame(STDOUT_FILENO, text);
    } else {
        const Json* announce = args.get("announce");
        const Json* bytes = args.get("bytes");
        auto length = static_cast<uint32_t>(announce && announce->is_number() ? announce->as_number() : 0);
        std::string header = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
        send_all(header);
        const std::string filler(1 << 20, 'x');
        for (double left = bytes && bytes->is_number() ? bytes->as_number() : 0; left > 0; left -= filler.size())
            send_all(filler);
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

Result<Json> dispatch(std::string_view name, const Json& args)
{
    if (name == "test.syscall") {
        const Json* call = args.get("call");
        return Json(static_cast<double>(forbidden_call(call && call->is_string() ? call->as_string() : "")));
    }
    if (name == "test.send") {
        send(args);
        return Json(nullptr);
    }
    return larkspan::testing::test_dispatch(name, args);
}

}

int main(int argc, char** argv)
{
    return larkspan::runtime::worker_main(argc, argv, dispatch);
}
