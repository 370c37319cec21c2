#include <cstring>

#include "host/gtk/app.h"

// `larkspan` without a command replaces itself with this program, passing its arguments through.
// --automation lets WebDriver drive the app (tests only); other arguments go to GTK.
int main(int argc, char** argv)
{
    larkspan::host::DesktopOptions options;
    if (argc > 1 && !std::strcmp(argv[1], "--automation")) {
        options.automation = true;
        argv[1] = argv[0];
        return larkspan::host::run_desktop(argc - 1, argv + 1, options);
    }
    return larkspan::host::run_desktop(argc, argv, options);
}
