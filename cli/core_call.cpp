#include "cli/commands.h"
#include "common/text.h"
#include "core/commands.h"
#include "runtime/runner.h"

namespace larkspan::cli {

namespace {

core::Commands& commands()
{
    // Built on the first call only: `op` and `release` never need a runner.
    static runtime::Runner runner(runtime::Runner::Options {.keep_spare = false, .use_fork_server = false});
    static core::Commands commands(core::Config {}, runner);
    return commands;
}

}

Result<Json> call_core(std::string_view command, const Json& args)
{
    return commands().call(command, args);
}

Result<Json> call_core(std::string_view command, Json&& args)
{
    return commands().call(command, std::move(args));
}

std::string file_text(std::string_view bytes)
{
    std::string text = text::decode_utf8_lossy(bytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

}
