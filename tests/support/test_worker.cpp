#include "runtime/worker.h"
#include "tests/support/test_ops.h"

// larkspan-test-worker: the worker with the test operations plugged into the SDK bridge.
int main()
{
    larkspan::runtime::confine_worker_process();
    return larkspan::runtime::serve_one_run(larkspan::testing::test_dispatch);
}
