#include "core/commands.h"

#include "catalog/catalog.h"

namespace larkspan::core {

namespace {

using Handler = Result<Json> (*)(Commands&, const Json& args);

Result<std::string> string_argument(const Json& args, std::string_view name)
{
    auto const* value = args.get(name);
    if (!value || !value->is_string()) return fail("Missing or invalid argument: " + std::string(name));
    return value->as_string();
}

Result<const Json*> object_argument(const Json& args, std::string_view name)
{
    auto const* value = args.get(name);
    if (!value || !value->is_object()) return fail("Missing or invalid argument: " + std::string(name));
    return value;
}

Result<Json> catalog(Commands&, const Json&)
{
    return Json(catalog::official_catalog());
}

Result<Json> config(Commands& commands, const Json&)
{
    return Json(JsonObject {{"apiBase", commands.config().api_base}, {"publicKey", commands.config().public_key}});
}

Result<Json> run_tool(Commands& commands, const Json& args)
{
    auto run_id = TRY(string_argument(args, "runId"));
    auto const* package = TRY(object_argument(args, "pkg"));
    auto const* state = TRY(object_argument(args, "state"));
    auto action = TRY(string_argument(args, "action"));
    auto outcome = commands.runner().run_as(run_id, *package, *state, action);
    if (!outcome) return fail(outcome.error().message);
    return std::move(*outcome);
}

Result<Json> cancel_run(Commands& commands, const Json& args)
{
    auto run_id = TRY(string_argument(args, "runId"));
    return Json(commands.runner().cancel(run_id));
}

struct Entry {
    std::string_view name;
    Handler handler;
};

constexpr Entry table[] = {
    {"catalog", catalog},
    {"config", config},
    {"run_tool", run_tool},
    {"cancel_run", cancel_run},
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
            if (!args.is_object()) return fail("Arguments must be an object");
            return entry.handler(*this, args);
        }
    return fail("Unknown command: " + std::string(command));
}

}
