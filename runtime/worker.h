#pragma once
#include "runtime/sandbox.h"

namespace larkspan::runtime {

// Fences the worker process before it runs anything: closes every descriptor it may have inherited beyond
// its standard ones and limits its CPU time and address space, behind QuickJS's own limits.
void confine_worker_process();

// A worker's whole life on standard input and output: announce readiness, read the one request, run it in
// the sandbox with `dispatch`, answer with the result or the failure. Returns the process exit status.
int serve_one_run(const Dispatcher& dispatch = {});

// The fork server: the program is loaded and initialised once, and every run is a fork of this process,
// which itself never reads a request. Spoken on standard input, a local datagram socket: "F" asks for a
// worker (the answer is its pid, with our end of its channel attached, or -1 alone); "K" and a pid kill and
// reap one of its workers. Only the parent can kill a worker without racing pid reuse, so workers are never
// reaped before the runner says so. Ends, killing every worker, when the runner closes the socket.
int serve_fork_server(const Dispatcher& dispatch = {});

// The worker program's main: a fork server with "--fork-server", otherwise one run.
int worker_main(int argc, char** argv, const Dispatcher& dispatch = {});

}
