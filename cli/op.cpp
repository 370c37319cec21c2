#include <cstdio>

#include "cli/commands.h"
#include "ops/operation.h"

namespace larkspan::cli {

int op(std::span<char* const> args)
{
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "Usage: larkspan op NAME [ARGS-JSON|@file]\n");
        return 2;
    }
    Json arguments = Json::object();
    if (args.size() == 2) {
        auto text = text_or_file(args[1]);
        if (!text) return report(text.error());
        auto parsed = Json::parse(*text);
        if (!parsed) return report(parsed.error());
        arguments = std::move(*parsed);
    }
    auto result = ops::call(args[0], arguments);
    if (!result) return report(result.error());
    std::string out = result->stringify("  ");
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}
