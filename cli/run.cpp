#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "cli/commands.h"
#include "common/text.h"
#include "packages/package.h"
#include "runtime/patch.h"
#include "runtime/runner.h"

namespace larkspan::cli {

namespace {

constexpr const char* run_usage = "Usage: larkspan run (TOOL-ID | PACKAGE-FILE) [--state JSON|@file] [--action NAME] "
                                   "[--input TEXT|@file]\n";

// The checked package a TOOL-ID or a package file names. This is the one place where tool ids are looked up;
// official ids are looked up first, then package files.
Result<Json> find_package(std::string_view tool)
{
    if (auto const* official = catalog::find_official(tool)) return *official;
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::string(tool), error)) return fail("Unknown tool: " + std::string(tool));
    auto text = TRY(read_file(std::string(tool)));
    auto candidate = TRY(Json::parse(text));
    return packages::check_package(candidate);
}

}

int run(std::span<char* const> args)
{
    if (args.empty()) {
        std::fputs(run_usage, stderr);
        return 2;
    }
    std::string_view tool = args[0];
    const char* state_argument = nullptr;
    const char* input_argument = nullptr;
    std::string action = "change";
    for (size_t i = 1; i < args.size(); i += 2) {
        std::string_view option = args[i];
        if (i + 1 >= args.size() || (option != "--state" && option != "--action" && option != "--input")) {
            std::fputs(run_usage, stderr);
            return 2;
        }
        if (option == "--state") state_argument = args[i + 1];
        if (option == "--action") action = args[i + 1];
        if (option == "--input") input_argument = args[i + 1];
    }

    auto package = find_package(tool);
    if (!package) return report(package.error());

    // The tool's initial state, with the given state laid over it member by member, then the input.
    Json state = *package->get("definition")->get("initialState");
    if (state_argument) {
        auto text = text_or_file(state_argument);
        if (!text) return report(text.error());
        auto overlay = Json::parse(*text);
        if (!overlay) return report(overlay.error());
        if (!overlay->is_object()) return report(Error {"The state must be a JSON object"});
        for (auto const& [key, value] : overlay->as_object())
            state.as_object().set(key, value);
    }
    if (input_argument) {
        auto text = text_or_file(input_argument);
        if (!text) return report(text.error());
        state.as_object().set("input", text::decode_utf8_lossy(*text));
    }

    runtime::Runner::Options options;
    options.keep_spare = false; // one run: a spare would only be started to be killed
    runtime::Runner runner(options);
    auto result = runner.run(*package, state, action);
    if (!result) return report(Error {result.error().message});

    auto next = runtime::apply_patch(state, *result->get("patch"));
    if (!next) return report(next.error());
    std::string out = next->stringify("  ");
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The tool's own error message: the patch is applied and shown, the run still reports failure.
    if (const Json* error = result->get("error")) return report(Error {error->as_string()});
    return 0;
}

}
