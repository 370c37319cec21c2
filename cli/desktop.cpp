#include "cli/commands.h"
#include "host/gtk/app.h"

namespace larkspan::cli {

int desktop(int argc, char** argv, bool automation) { return host::run_desktop(argc, argv, {.automation = automation}); }

}
