#include "runtime/worker.h"

// larkspan-worker: one sandbox run per process, spoken over standard input and output.
int main()
{
    larkspan::runtime::confine_worker_process();
    return larkspan::runtime::serve_one_run();
}
