#include <cstdio>
#include <string>

#include "cli/commands.h"

namespace larkspan::cli {

namespace {

constexpr const char* import_usage = "Usage: larkspan import FILE [--document JSON|@file]\n";
constexpr const char* export_usage = "Usage: larkspan export TOOL-ID\n";

}

int import_file(std::span<char* const> args)
{
    if (args.size() != 1 && !(args.size() == 3 && std::string_view(args[1]) == "--document")) {
        std::fputs(import_usage, stderr);
        return 2;
    }
    auto bytes = read_file(args[0]);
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
    if (args.size() != 1) {
        std::fputs(export_usage, stderr);
        return 2;
    }
    std::string_view id = args[0];
    auto catalog = call_core("catalog", Json::object());
    if (!catalog) return report(catalog.error());
    for (auto const& package : catalog->as_array()) {
        if (package.get("definition")->get("id")->as_string() != id) continue;
        auto file = call_core("export_package", JsonObject {{"package", package}});
        if (!file) return report(file.error());
        // Exactly the file's text, so that redirecting the output writes the file export would save.
        auto const& text = file->get("text")->as_string();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    return report(Error {"Unknown tool: " + std::string(id)});
}

}
