#include <cstdio>

#include "cli/commands.h"
#include "common/text.h"
#include "packages/package.h"

namespace larkspan::cli {

int check(std::span<char* const> args)
{
    if (args.size() != 1) {
        std::fprintf(stderr, "Usage: larkspan check FILE\n");
        return 2;
    }
    auto bytes = read_file(args[0]);
    if (!bytes) return report(bytes.error());
    std::string text = text::decode_utf8_lossy(*bytes);
    // A byte-order mark is not part of the text, as a browser's decoder drops it too.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    auto parsed = Json::parse(text);
    if (!parsed) return report(parsed.error());
    auto checked = packages::check_package(*parsed);
    if (!checked) return report(checked.error());
    std::string out = checked->stringify("  ");
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}
