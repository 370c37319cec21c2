#include "cli/commands.h"

namespace larkspan::cli {

int check(std::span<char* const> args)
{
    if (args.size() != 1) return usage_error("check");
    auto bytes = file_or_stdin(args[0]);
    if (!bytes) return report(bytes.error());
    auto checked = call_core("check_package", JsonObject {{"text", file_text(*bytes)}});
    if (!checked) return report(checked.error());
    return print(checked->stringify("  "));
}

}
