#pragma once
#include "runtime/sandbox.h"

namespace larkspan::runtime {

// Fences the worker process before it runs anything: closes every descriptor it may have inherited beyond
// its standard ones and limits its CPU time and address space, behind QuickJS's own limits.
void confine_worker_process();

// A worker's whole life on standard input and output: announce readiness, read the one request, run it in
// the sandbox with `dispatch`, answer with the result or the failure. Returns the process exit status.
int serve_one_run(const Dispatcher& dispatch = {});

}
