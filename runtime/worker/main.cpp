#include "runtime/worker.h"

// larkspan-worker: sandbox runs, one per process, spoken over standard input and output.
int main(int argc, char** argv)
{
    return larkspan::runtime::worker_main(argc, argv);
}
