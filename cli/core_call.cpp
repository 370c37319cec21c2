#include <cstdio>

#include "cli/commands.h"
#include "common/text.h"
#include "core/commands.h"
#include "runtime/runner.h"

namespace larkspan::cli {

Result<Json> call_core(std::string_view command, const Json& args)
{
    runtime::Runner::Options options;
    options.keep_spare = false; // one command: a spare worker would only be started to be killed
    runtime::Runner runner(options);
    core::Commands commands(core::Config {}, runner);
    return commands.call(command, args);
}

std::string file_text(std::string_view bytes)
{
    std::string text = text::decode_utf8_lossy(bytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

int print(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

}
