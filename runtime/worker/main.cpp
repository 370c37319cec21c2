#include "runtime/worker.h"
#include "runtime/worker/heap.h"

// larkspan-worker: sandbox runs, one per process, spoken over standard input and output. The heap is set up
// before the fork server starts, so every worker forked from it inherits it.
int main(int argc, char** argv)
{
    larkspan::runtime::prepare_one_run_heap();
    return larkspan::runtime::worker_main(argc, argv);
}
