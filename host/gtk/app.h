#pragma once

namespace larkspan::host {

struct DesktopOptions {
    bool automation = false; // WebKit automation, for WebDriver-driven tests only
};

// Runs the desktop application until its last window closes; returns the process exit status
// (101 when it cannot start).
int run_desktop(int argc, char** argv, DesktopOptions options);

}
