#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/text.h"
#include "runtime/worker/heap.h"

namespace larkspan::cli {

namespace {

struct RunArguments {
    std::string_view tool;
    const char* state = nullptr;
    const char* input = nullptr;
    const char* output = nullptr;
    std::string action = "change";
};

enum class Parsed { Ok, Help, Bad };

Parsed parse(std::span<char* const> args, RunArguments& into)
{
    if (args.empty()) return Parsed::Bad;
    into.tool = args[0];
    for (size_t i = 1; i < args.size(); i += 2) {
        std::string_view option = args[i];
        if (option == "--help" || option == "-h") return Parsed::Help;
        if (i + 1 >= args.size()) return Parsed::Bad;
        if (option == "--state") into.state = args[i + 1];
        else if (option == "--action") into.action = args[i + 1];
        else if (option == "--input") into.input = args[i + 1];
        else if (option == "--output") into.output = args[i + 1];
        else return Parsed::Bad;
    }
    return Parsed::Ok;
}

// The checked package a TOOL-ID or a package file names: official ids first, then package files.
Result<Json> find_package(std::string_view tool)
{
    auto official = call_core("official_package", JsonObject {{"id", std::string(tool)}});
    if (official) return official;
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::string(tool), error)) return fail("Unknown tool: " + std::string(tool));
    auto bytes = TRY(read_file(std::string(tool)));
    return call_core("check_package", JsonObject {{"text", file_text(bytes)}});
}

// The input as a browser reads it: valid UTF-8 (the usual case) is kept as it is, without a copy.
std::string input_text(std::string bytes)
{
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::decode_utf8_lossy(bytes);
}

// The tool's initial state, with the given state laid over it member by member, then the input.
Result<Json> starting_state(const Json& package, const RunArguments& given)
{
    Json state = *package.get("definition")->get("initialState");
    if (given.state) {
        auto text = TRY(text_or_file(given.state));
        auto overlay = TRY(Json::parse(text));
        if (!overlay.is_object()) return fail("The state must be a JSON object");
        for (auto& [key, value] : overlay.as_object())
            state.as_object().set(key, std::move(value));
    }
    if (given.input) {
        state.as_object().set("input", input_text(TRY(text_or_file(given.input))));
    } else if (!(given.state && is_stdin(given.state)) && !::isatty(STDIN_FILENO)) {
        // Piped or redirected standard input is the input, as for any filter.
        state.as_object().set("input", input_text(TRY(read_stdin())));
    }
    return state;
}

// A member of the state by its dotted path, as bindings name them.
const Json* member(const Json& state, std::string_view path)
{
    const Json* node = &state;
    for (;;) {
        size_t dot = path.find('.');
        if (!node->is_object()) return nullptr;
        node = node->get(path.substr(0, dot));
        if (!node || dot == std::string_view::npos) return node;
        path.remove_prefix(dot + 1);
    }
}

// Prints the state as `stringify("  ")` writes it, one top-level member at a time: with a large input and
// output, the text of the whole state would be the largest block the command holds.
void print_state(const Json& state)
{
    // Index-like keys are written first, out of member order; such a state is written whole.
    auto index_key = [](auto const& member) { return json::is_array_index(member.first); };
    if (!state.is_object() || state.as_object().empty() || std::any_of(state.as_object().begin(), state.as_object().end(), index_key)) {
        print(state.stringify("  "));
        return;
    }
    std::string text;
    bool first = true;
    for (auto const& [key, value] : state.as_object()) {
        text = first ? "{\n  " : ",\n  ";
        first = false;
        json::append_quoted(text, key);
        text += ": ";
        std::fwrite(text.data(), 1, text.size(), stdout);
        text.clear();
        value.stringify_to(text, "  ");
        // The member's own lines sit one level deeper; a line break inside a string is written escaped.
        std::string_view rest = text;
        for (size_t line_end; (line_end = rest.find('\n')) != std::string_view::npos;) {
            std::fwrite(rest.data(), 1, line_end, stdout);
            std::fwrite("\n  ", 1, 3, stdout);
            rest.remove_prefix(line_end + 1);
        }
        std::fwrite(rest.data(), 1, rest.size(), stdout);
    }
    std::fputs("\n}\n", stdout);
}

}

int run(std::span<char* const> args)
{
    RunArguments given;
    switch (parse(args, given)) {
    case Parsed::Ok: break;
    case Parsed::Help: return usage_help("run");
    case Parsed::Bad: return usage_error("run");
    }
    if (given.state && given.input && is_stdin(given.state) && is_stdin(given.input)) {
        std::fputs("Standard input can be read only once\n", stderr);
        return usage_error("run");
    }
    // The command does one run and ends; with a large input it moves tens of MiB through the heap.
    runtime::prepare_one_run_heap();

    auto package = find_package(given.tool);
    if (!package) return report(package.error());
    auto state = starting_state(*package, given);
    if (!state) return report(state.error());

    // One run from the command line: the core's runner starts exactly one worker for it. The arguments are
    // built by moving the values in (a braced list would copy them), and the state is taken back for the
    // patch: with a large input each copy is as big as the input.
    JsonObject run_args;
    run_args.append("runId", "cli");
    run_args.append("pkg", std::move(*package));
    run_args.append("state", std::move(*state));
    run_args.append("action", std::string(given.action));
    Json run_call(std::move(run_args));
    auto result = call_core("run_tool", run_call);
    if (!result) return report(result.error());
    JsonObject patch_args;
    patch_args.append("state", std::move(*run_call.as_object().find("state")));
    patch_args.append("patch", std::move(*result->as_object().find("patch")));
    auto next = call_core("apply_patch", Json(std::move(patch_args)));
    if (!next) return report(next.error());

    if (given.output) {
        const Json* value = member(*next, given.output);
        if (!value) return report(Error {"The state has no member " + std::string(given.output)});
        // A text prints as it is, so the output can go straight into another program.
        print(value->is_string() ? value->as_string() : value->stringify("  "));
    } else {
        print_state(*next);
    }
    // The tool's own error message: the patch is applied and shown, the run still reports failure.
    if (const Json* error = result->get("error")) return report(Error {error->as_string()});
    return exit_done;
}

}
