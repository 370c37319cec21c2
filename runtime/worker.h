#pragma once
#include "runtime/sandbox.h"

// AddressSanitizer builds: the sanitizer runtime reserves terabytes of shadow memory and, to report and to
// check for leaks at exit, reads /proc, starts a tracer thread and reads its options from the environment,
// so the worker's fence leaves it that much more room.
#include "common/sanitizer.h"

namespace larkspan::runtime {

// Fences the worker process before it runs anything: closes every descriptor it may have inherited beyond
// its standard ones, moves to "/" and limits its CPU time, address space, descriptors, processes and file
// size, behind QuickJS's own limits.
void confine_worker_process();

// The last step of a worker's set-up, before it reads a request: no new privileges, and a system-call filter
// that lets through only what a run needs (its own standard descriptors, memory, clocks, futexes, exit).
// Any other call kills the process. False when the filter could not be installed.
bool fence_system_calls();

// A worker's whole life on standard input and output: announce readiness, read the one request, run it in
// the sandbox with `dispatch`, answer with the result or the failure, and wait until the runner hangs up.
// Returns the process exit status.
int serve_one_run(const Dispatcher& dispatch = {});

// The fork server: the program is loaded and initialised once, and every run is a fork of this process,
// which itself never reads a request. Spoken on standard input, a local datagram socket: "F" asks for a
// worker (the answer is its pid, with our end of its channel attached, or -1 alone); "K" and a pid kill and
// reap one of its workers. Only the parent can kill a worker without racing pid reuse, so workers are never
// reaped before the runner says so. Ends, killing every worker, when the runner closes the socket.
int serve_fork_server(const Dispatcher& dispatch = {});

// The worker program's main: a fork server with "--fork-server", otherwise one run (its channel is standard
// input and output).
int worker_main(int argc, char** argv, const Dispatcher& dispatch = {});

}
