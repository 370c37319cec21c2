/*
 * Moves custom tool packages into and out of a workspace document whose "tools" array holds
 * entries of the form {package, deletedAt}. Import parses and checks a package, gives official ids
 * a fresh user id, and rebuilds the array with any same-id entry dropped and the new one appended.
 * Removal only stamps deletedAt on entries, and live_custom_tools filters on that stamp. Each
 * function takes the document by const reference and returns a new value.
 */
#include "packages/import_export.h"

#include "packages/crypto.h"
#include "packages/package.h"

namespace larkspan::packages {

namespace {

// Follows package.definition.id and yields null at any missing step or when the id is not a
// string, so malformed entries never match an id.
const Json* entry_id(const Json& entry)
{
    auto const* package = entry.get("package");
    auto const* definition = package ? package->get("definition") : nullptr;
    auto const* id = definition ? definition->get("id") : nullptr;
    return id && id->is_string() ? id : nullptr;
}

bool has_id(const Json& entry, std::string_view id)
{
    auto const* own = entry_id(entry);
    return own && own->as_string() == id;
}

const JsonArray* tools_of(const Json& document)
{
    auto const* tools = document.get("tools");
    return tools && tools->is_array() ? &tools->as_array() : nullptr;
}

}

Result<Imported> import_package(std::string_view text, const Json& document)
{
    auto candidate = TRY(Json::parse(text));
    auto package = TRY(check_package(candidate));

    // A reference into package, so reassigning id below rewrites the stored definition before
    // package is moved into its entry.
    auto& id = package.as_object().find("definition")->as_object().find("id")->as_string();
    // Official ids belong to the catalog and to signed releases; a file never takes one over.
    if (id.starts_with("official.")) id = "user." + TRY(crypto::random_uuid());
    // Copied now because id refers into package, which is moved out below.
    std::string imported_id = id;

    JsonArray tools;
    // Matching uses the possibly renamed id, so re-importing a user id replaces the earlier entry
    // whether it is live or removed.
    if (auto const* earlier = tools_of(document))
        for (auto const& entry : *earlier)
            if (!has_id(entry, imported_id)) tools.push_back(entry);
    tools.push_back(JsonObject {{"package", std::move(package)}, {"deletedAt", nullptr}});

    // A document that is not an object is replaced by an empty object; an object keeps its other
    // members.
    Json next = document.is_object() ? document : Json::object();
    next.as_object().set("tools", std::move(tools));
    return Imported {std::move(next), std::move(imported_id)};
}

ExportFile export_package(const Json& package)
{
    auto const* definition = package.get("definition");
    auto const* id = definition ? definition->get("id") : nullptr;
    // Without a string id the file name becomes just ".larkspan.json".
    std::string name = id && id->is_string() ? id->as_string() : std::string();
    return {name + ".larkspan.json", package.stringify("  "), "application/json"};
}

Json remove_custom_tool(const Json& document, std::string_view id, double now)
{
    Json next = document;
    // Any id outside "user.", such as "official.x", returns the copy unchanged.
    if (!id.starts_with("user.") || !next.is_object()) return next;
    if (auto* tools = next.as_object().find("tools"); tools && tools->is_array())
        for (auto& entry : tools->as_array())
            if (has_id(entry, id)) entry.as_object().set("deletedAt", now);
    return next;
}

JsonArray live_custom_tools(const Json& document)
{
    JsonArray live;
    if (auto const* tools = tools_of(document))
        for (auto const& entry : *tools) {
            auto const* deleted = entry.get("deletedAt");
            auto const* package = entry.get("package");
            // A missing deletedAt counts as live, like null; entries without a package are
            // skipped.
            if (package && (!deleted || deleted->is_null())) live.push_back(*package);
        }
    return live;
}

}
