/*
 * Dispatches named commands, each taking a JSON object of arguments, to handler functions listed
 * in a fixed table. Each handler reads its arguments through small helpers that refuse an absent
 * or mistyped value with "Missing or invalid argument: " and the argument's name, then calls into
 * the catalog, packages or runtime code. The const `call` looks a name up and runs its copying
 * handler; the rvalue `call` prefers a handler that takes values out of the arguments and
 * otherwise falls back to the const one. `run_tool` and `run_tool_text` share `run_arguments`,
 * which resolves the run's package through the `PackageCache`.
 */
#include "core/commands.h"

#include <utility>

#include "catalog/catalog.h"
#include "packages/import_export.h"
#include "packages/package.h"
#include "packages/release.h"
#include "runtime/patch.h"

namespace larkspan::core {

namespace {

using Handler = Result<Json> (*)(Commands&, const Json& args);
// For the few commands that can use their arguments up: a caller that hands them over spares a copy.
using TakingHandler = Result<Json> (*)(Commands&, Json& args);

// An absent key and a value of another type fail alike; the string is returned by value, copied
// out of `args`.
Result<std::string> string_argument(const Json& args, std::string_view name)
{
    auto const* value = args.get(name);
    if (!value || !value->is_string()) return fail("Missing or invalid argument: " + std::string(name));
    return value->as_string();
}

// The pointer refers into `args`, so it is valid only while `args` is alive and unchanged.
Result<const Json*> object_argument(const Json& args, std::string_view name)
{
    auto const* value = args.get(name);
    if (!value || !value->is_object()) return fail("Missing or invalid argument: " + std::string(name));
    return value;
}

// No range or integer check is made: any JSON number passes, as `now` does for
// `remove_custom_tool`.
Result<double> number_argument(const Json& args, std::string_view name)
{
    auto const* value = args.get(name);
    if (!value || !value->is_number()) return fail("Missing or invalid argument: " + std::string(name));
    return value->as_number();
}

// A workspace document: an object whose `tools`, when present, is a list.
Result<const Json*> document_argument(const Json& args)
{
    // A `tools` member that is present but not a list fails with a message naming `document`, not
    // `tools`.
    auto const* document = TRY(object_argument(args, "document"));
    if (auto const* tools = document->get("tools"); tools && !tools->is_array())
        return fail("Missing or invalid argument: document");
    return document;
}

Result<std::string> version_argument(const Json& args, std::string_view name)
{
    // A string that `is_version` rejects is refused in the same words as a missing one.
    auto version = TRY(string_argument(args, name));
    if (!packages::is_version(version)) return fail("Missing or invalid argument: " + std::string(name));
    return version;
}

Result<Json> catalog(Commands&, const Json&)
{
    return Json(catalog::official_catalog());
}

// One official tool, without copying the whole catalog as `catalog` does.
Result<Json> official_package(Commands&, const Json& args)
{
    auto id = TRY(string_argument(args, "id"));
    if (auto const* package = catalog::find_official(id)) return *package;
    return fail("Unknown tool: " + id);
}

// A package file's text, parsed and checked as every package is where it enters.
Result<Json> check_package(Commands&, const Json& args)
{
    auto text = TRY(string_argument(args, "text"));
    // Text that is not JSON fails here with the parser's error, before any package check.
    auto candidate = TRY(Json::parse(text));
    return packages::check_package(candidate);
}

Result<Json> config(Commands& commands, const Json&)
{
    return Json(JsonObject {{"apiBase", commands.config().api_base}, {"publicKey", commands.config().public_key}});
}

// A run's package: `pkg` itself (kept for later runs when a `rev` names it), or the one kept under `key`
// and `rev`. Whichever way it comes, it has been checked here once and the worker does not check it again.
Result<std::shared_ptr<const runtime::CheckedPackage>> run_package(Commands& commands, const Json& args)
{
    // `rev` is validated before `pkg` or `key` are read, so an empty or overlong `rev` fails even
    // when a valid `pkg` is sent.
    auto const* revision = args.get("rev");
    if (revision
        && (!revision->is_string() || revision->as_string().empty()
            || revision->as_string().size() > PackageCache::max_revision_length))
        return fail("Missing or invalid argument: rev");
    auto const* key = args.get("key");
    if (key && !key->is_string()) return fail("Missing or invalid argument: key");

    // A present `pkg` takes priority over a key lookup; a `pkg` that is not an object fails in
    // `object_argument` rather than falling back to `key`.
    if (args.get("pkg")) {
        auto const* candidate = TRY(object_argument(args, "pkg"));
        // With a revision, `keep` checks the package and stores it for later runs; without one, it
        // is only checked and nothing is stored.
        auto package = revision ? TRY(commands.packages().keep(*candidate, revision->as_string()))
                                : TRY(runtime::CheckedPackage::check(*candidate));
        // A `key` sent along with `pkg` must equal the checked package's own key; otherwise the
        // call fails after the package may already have been kept.
        if (key && key->as_string() != package->key()) return fail("Missing or invalid argument: key");
        return package;
    }
    // Without `pkg`, both `key` and `rev` are needed; a cache miss yields `unknown_package`
    // followed by the key, which tells the page to send the package.
    if (!key) return fail("Missing or invalid argument: pkg");
    if (!revision) return fail("Missing or invalid argument: rev");
    if (auto package = commands.packages().find(key->as_string(), revision->as_string())) return package;
    return fail(std::string(unknown_package) + key->as_string());
}

// `state` points into the caller's arguments and must not outlive them.
struct RunArguments {
    std::string run_id;
    const Json* state;
    std::string action;
    std::shared_ptr<const runtime::CheckedPackage> package;
};

Result<RunArguments> run_arguments(Commands& commands, const Json& args)
{
    auto run_id = TRY(string_argument(args, "runId"));
    auto const* state = TRY(object_argument(args, "state"));
    auto action = TRY(string_argument(args, "action"));
    // The package is resolved last, so a call that lacks `runId`, `state` or `action` fails before
    // `keep` can store anything.
    auto package = TRY(run_package(commands, args));
    return RunArguments {std::move(run_id), state, std::move(action), std::move(package)};
}

Result<Json> run_tool(Commands& commands, const Json& args)
{
    auto run = TRY(run_arguments(commands, args));
    auto outcome = commands.runner().run_as(run.run_id, *run.package, *run.state, run.action);
    // Only the runner's message is carried into the failure.
    if (!outcome) return fail(outcome.error().message);
    return std::move(*outcome);
}

// The state a run result leaves: its patch merged into the state the run was given, all or nothing.
Result<Json> apply_patch(Commands&, const Json& args)
{
    auto const* state = TRY(object_argument(args, "state"));
    auto const* patch = TRY(object_argument(args, "patch"));
    return runtime::apply_patch(*state, *patch);
}

// The same, taking the state and the patch out of the arguments: with a large input and output each copy
// would be as big as they are.
Result<Json> take_and_apply_patch(Commands&, Json& args)
{
    // Both members are checked through the const helpers first, so the lookups below cannot return
    // null; after the move, `args` holds moved-from values.
    TRY(object_argument(args, "state"));
    TRY(object_argument(args, "patch"));
    Json* state = args.as_object().find("state");
    Json* patch = args.as_object().find("patch");
    return runtime::apply_patch(std::move(*state), std::move(*patch));
}

Result<Json> cancel_run(Commands& commands, const Json& args)
{
    auto run_id = TRY(string_argument(args, "runId"));
    return Json(commands.runner().cancel(run_id));
}

Result<Json> import_package(Commands&, const Json& args)
{
    auto text = TRY(string_argument(args, "text"));
    auto const* document = TRY(document_argument(args));
    auto imported = TRY(packages::import_package(text, *document));
    return Json(JsonObject {{"document", std::move(imported.document)}, {"id", std::move(imported.id)}});
}

Result<Json> export_package(Commands&, const Json& args)
{
    auto const* package = TRY(object_argument(args, "package"));
    auto file = packages::export_package(*package);
    return Json(JsonObject {
        {"fileName", std::move(file.file_name)}, {"text", std::move(file.text)}, {"mediaType", std::move(file.media_type)}});
}

Result<Json> remove_custom_tool(Commands&, const Json& args)
{
    auto const* document = TRY(document_argument(args));
    auto id = TRY(string_argument(args, "id"));
    auto now = TRY(number_argument(args, "now"));
    return packages::remove_custom_tool(*document, id, now);
}

Result<Json> verify_release(Commands&, const Json& args)
{
    // Any JSON type is accepted for `envelope`; only its presence is checked here, and its shape
    // is left to `verify_release`.
    auto const* envelope = args.get("envelope");
    if (!envelope) return fail("Missing or invalid argument: envelope");
    auto key = TRY(string_argument(args, "key"));
    return packages::verify_release(*envelope, key);
}

Result<Json> check_release_package(Commands&, const Json& args)
{
    auto const* entry = TRY(object_argument(args, "entry"));
    auto text = TRY(string_argument(args, "text"));
    return packages::check_release_package(*entry, text);
}

Result<Json> compare_versions(Commands&, const Json& args)
{
    auto a = TRY(version_argument(args, "a"));
    auto b = TRY(version_argument(args, "b"));
    return Json(packages::compare_versions(a, b));
}

// `taking` stays null for every command except those that can consume their arguments; `handler`
// is always set.
struct Entry {
    std::string_view name;
    Handler handler;
    TakingHandler taking = nullptr;
};

// Lookup is a linear scan that takes the first matching name, so each name must appear once.
constexpr Entry table[] = {
    {"catalog", catalog},
    {"official_package", official_package},
    {"check_package", check_package},
    {"config", config},
    {"run_tool", run_tool},
    {"apply_patch", apply_patch, take_and_apply_patch},
    {"cancel_run", cancel_run},
    {"import_package", import_package},
    {"export_package", export_package},
    {"remove_custom_tool", remove_custom_tool},
    {"verify_release", verify_release},
    {"check_release_package", check_release_package},
    {"compare_versions", compare_versions},
};

}

Commands::Commands(Config config, runtime::Runner& runner)
    : config_(std::move(config))
    , runner_(runner)
{
}

Result<Json> Commands::call(std::string_view command, const Json& args)
{
    for (auto const& entry : table)
        if (entry.name == command) {
            // The object check runs only after the name matches, so an unknown command reports
            // itself as unknown even when its arguments are not an object.
            if (!args.is_object()) return fail("Arguments must be an object");
            return entry.handler(*this, args);
        }
    return fail("Unknown command: " + std::string(command));
}

Result<runtime::RunResult> Commands::run_tool_text(const Json& args, std::string_view state_text)
{
    // This entry point bypasses the table, so it repeats the object check itself.
    if (!args.is_object()) return fail("Arguments must be an object");
    auto run = TRY(run_arguments(*this, args));
    auto outcome = runner().run_text_as(run.run_id, *run.package, *run.state, run.action, state_text);
    if (!outcome) return fail(outcome.error().message);
    return std::move(*outcome);
}

Result<Json> Commands::call(std::string_view command, Json&& args)
{
    // Only commands with a taking handler are served here; for the rest the loop finds nothing and
    // the call falls through.
    for (auto const& entry : table)
        if (entry.name == command && entry.taking) {
            if (!args.is_object()) return fail("Arguments must be an object");
            return entry.taking(*this, args);
        }
    // `std::as_const` selects the const overload, which scans the table again and runs the copying
    // handler.
    return call(command, std::as_const(args));
}

}
