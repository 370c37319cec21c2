#include <cstdio>
#include <string>

#include "cli/commands.h"

namespace larkspan::cli {

int import_file(std::span<char* const> args)
{
    if (args.size() != 1 && !(args.size() == 3 && std::string_view(args[1]) == "--document")) return usage_error("import");
    if (args.size() == 3 && is_stdin(args[0]) && is_stdin(args[2])) {
        std::fputs("Standard input can be read only once\n", stderr);
        return usage_error("import");
    }
    auto bytes = file_or_stdin(args[0]);
    if (!bytes) return report(bytes.error());

    Json document = JsonObject {{"order", Json::array()}, {"hidden", Json::array()}, {"tools", Json::array()}};
    if (args.size() == 3) {
        auto given = text_or_file(args[2]);
        if (!given) return report(given.error());
        auto parsed = Json::parse(file_text(*given));
        if (!parsed) return report(parsed.error());
        document = std::move(*parsed);
    }
    auto imported = call_core("import_package", JsonObject {{"text", file_text(*bytes)}, {"document", std::move(document)}});
    if (!imported) return report(imported.error());
    return print(imported->stringify("  "));
}

int export_tool(std::span<char* const> args)
{
    if (args.size() != 1) return usage_error("export");
    auto package = call_core("official_package", JsonObject {{"id", std::string(args[0])}});
    if (!package) return report(package.error());
    auto file = call_core("export_package", JsonObject {{"package", std::move(*package)}});
    if (!file) return report(file.error());
    // Exactly the file's text, so that redirecting the output writes the file export would save.
    auto const& text = file->get("text")->as_string();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return exit_done;
}

}
