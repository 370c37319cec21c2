#include "runtime/worker.h"
#include "tests/support/test_ops.h"

// larkspan-test-worker: the worker with the test operations plugged into the SDK bridge.
int main(int argc, char** argv)
{
    return larkspan::runtime::worker_main(argc, argv, larkspan::testing::test_dispatch);
}
