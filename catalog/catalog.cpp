/*
 * Builds the official catalog once. assemble places the featured packages in featured_order and
 * then appends the generic packages in their declared order. official_catalog keeps the result in
 * a function-local static, and find_official scans it by definition id.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <array>
#include <string>

#include "catalog/scripts.h"

namespace larkspan::catalog {

namespace {

// The featured tools lead the catalog in this order, whatever order they are declared in.
constexpr std::array featured_order {
    "unix-time", "json", "base64", "base64-image", "jwt", "regex", "url", "uuid", "diff", "yaml-json", "hash", "markdown",
};

// This assumes every package has a definition with a string id, which holds for packages produced
// by official_tool.
std::string_view id_of(const Json& package) { return package.get("definition")->get("id")->as_string(); }

JsonArray assemble()
{
    auto generic = generic_tools();
    auto featured = featured_tools();
    JsonArray catalog;
    catalog.reserve(featured.size() + generic.size());
    for (std::string_view name : featured_order) {
        auto const id = "official." + std::string(name);
        auto it = std::find_if(featured.begin(), featured.end(), [&](const Json& p) { return id_of(p) == id; });
        // A name in featured_order with no matching package is fatal.
        if (it == featured.end()) build_defect("featured tool missing: " + id);
        catalog.push_back(std::move(*it));
        // Erasing the taken package means that any featured package whose name is missing from
        // featured_order is left out of the catalog.
        featured.erase(it);
    }
    for (auto& package : generic)
        catalog.push_back(std::move(package));
    return catalog;
}

}

const JsonArray& official_catalog()
{
    static const JsonArray catalog = assemble();
    return catalog;
}

const Json* find_official(std::string_view id)
{
    // A linear scan that returns the first package whose id matches.
    for (auto const& package : official_catalog())
        if (id_of(package) == id) return &package;
    return nullptr;
}

}
