/*
 * Validates a synchronised workspace document and rebuilds it from checked parts. check_workspace
 * first requires exactly the members order, hidden and tools through check_members, then bounds
 * the two id arrays with check_ids and passes each tools entry through check_tool, which checks
 * deletedAt and hands package to packages::check_package. The first failure returns at once, with
 * a message that names the path of the bad member. On success, order and hidden are copied as
 * given and tools holds the checked package forms.
 */
#include "service/workspace.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "packages/package.h"

namespace larkspan::service {

namespace {

// A member name from the request, quoted and cut short: it is echoed in a message.
std::string quoted_name(std::string_view name)
{
    // The key is echoed inside an error message, so only its first 64 characters are shown: a
    // 100-character key appears as its first 64 characters followed by "...".
    constexpr size_t shown = 64;
    std::string out;
    json::append_quoted(out, name.size() > shown ? name.substr(0, shown) : name);
    // Inserting at size() - 1 puts the ellipsis before the last character that append_quoted
    // wrote, so it stays inside the closing quote.
    if (name.size() > shown) out.insert(out.size() - 1, "...");
    return out;
}

// Exactly the members `allowed`, each present.
template<size_t N>
Result<void> check_members(const Json& value, std::string_view path, const std::array<std::string_view, N>& allowed)
{
    // This returns before any as_object call, since both loops below need an object.
    if (!value.is_object()) return fail(std::string(path) + " must be an object");
    // Unknown members are reported before missing ones, so an object with both faults gets the
    // unknown-member message.
    for (auto const& [key, member] : value.as_object()) {
        bool known = false;
        for (auto name : allowed)
            known = known || key == name;
        if (!known) return fail(std::string(path) + " has an unknown member " + quoted_name(key));
    }
    // Second pass: every allowed name must be present. Together with the first pass, this means
    // the object holds exactly `allowed`.
    for (auto name : allowed)
        if (!value.as_object().contains(name)) return fail(std::string(path) + "." + std::string(name) + " is missing");
    return {};
}

// Only the shape and the count are checked: the text of each id and any duplicate ids pass. The
// bound is inclusive, so exactly `bound` entries are accepted.
Result<void> check_ids(const Json& value, const std::string& path, size_t bound)
{
    if (!value.is_array()) return fail(path + " must be an array of strings");
    auto const& items = value.as_array();
    // The count is checked before the element types, so an over-long array fails with the count
    // message even if it also holds non-strings.
    if (items.size() > bound) return fail(path + " has more than " + std::to_string(bound) + " entries");
    for (size_t i = 0; i < items.size(); ++i)
        if (!items[i].is_string()) return fail(path + "[" + std::to_string(i) + "] must be a string");
    return {};
}

Result<Json> check_tool(const Json& entry, const std::string& path)
{
    // After this check, both get() calls below are known to find their member.
    TRY(check_members(entry, path, std::array<std::string_view, 2> {"package", "deletedAt"}));
    auto const& deleted_at = *entry.get("deletedAt");
    // Accepts null or a finite number. NaN, infinities, strings and booleans fail.
    if (!deleted_at.is_null() && !(deleted_at.is_number() && std::isfinite(deleted_at.as_number())))
        return fail(path + ".deletedAt must be null or a finite number");
    auto package = packages::check_package(*entry.get("package"));
    if (!package) return fail(path + ".package: " + package.error().message);
    // The entry is rebuilt from the checked package and the original deletedAt, so it keeps only
    // these two members.
    return Json(JsonObject {{"package", std::move(*package)}, {"deletedAt", deleted_at}});
}

}

Json default_workspace()
{
    return JsonObject {{"order", Json::array()}, {"hidden", Json::array()}, {"tools", Json::array()}};
}

Result<Json> check_workspace(const Json& document)
{
    TRY(check_members(document, "document", std::array<std::string_view, 3> {"order", "hidden", "tools"}));
    auto const& order = *document.get("order");
    auto const& hidden = *document.get("hidden");
    auto const& tools = *document.get("tools");
    TRY(check_ids(order, "document.order", max_order_entries));
    TRY(check_ids(hidden, "document.hidden", max_hidden_entries));
    // tools is not passed to check_ids because its entries are objects, not strings.
    if (!tools.is_array()) return fail("document.tools must be an array");
    if (tools.as_array().size() > max_tool_entries)
        return fail("document.tools has more than " + std::to_string(max_tool_entries) + " entries");

    JsonArray checked_tools;
    checked_tools.reserve(tools.as_array().size());
    for (size_t i = 0; i < tools.as_array().size(); ++i)
        checked_tools.push_back(TRY(check_tool(tools.as_array()[i], "document.tools[" + std::to_string(i) + "]")));
    return Json(JsonObject {{"order", order}, {"hidden", hidden}, {"tools", Json(std::move(checked_tools))}});
}

}
