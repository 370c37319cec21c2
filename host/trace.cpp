/*
 * Prints timed start-up marks to stderr when LARKSPAN_TRACE is set, each as the milliseconds
 * between now and the process start. now_ms reads the boot-time clock and started_ms converts the
 * kernel's start time from clock ticks to the same scale, so their difference is the age of the
 * process.
 */
#include "host/trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

namespace larkspan::host::trace {

namespace {

double now_ms()
{
    timespec t {};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Field 22 of /proc/self/stat: start time in clock ticks after boot.
double started_ms()
{
    // Read once and cached; if the stat line has no ')', the first call's own time is used as the
    // start.
    static const double value = [] {
        std::ifstream in("/proc/self/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');
        if (close == std::string::npos) return now_ms();
        // The command name in parentheses may hold spaces, so fields are counted from the last
        // ')'; skipping ") " makes field 3 the first read, and the loop stops with field 22 held.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i) {}
        return std::strtod(field.c_str(), nullptr) * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }();
    return value;
}

}

bool on()
{
    // Only presence is tested, so any value, even an empty one, turns tracing on.
    static const bool enabled = std::getenv("LARKSPAN_TRACE") != nullptr;
    return enabled;
}

void mark(const char* what)
{
    if (!on()) return;
    std::fprintf(stderr, "larkspan-trace %8.1f ms %s\n", now_ms() - started_ms(), what);
}

}
