#pragma once

// LARKSPAN_TRACE=1 prints start-up stamps to stderr, in ms since the process started (as the kernel
// records it, to 10 ms), so one run shows where the time goes before the workbench is drawn.
namespace larkspan::host::trace {

bool on();
void mark(const char* what);

}
