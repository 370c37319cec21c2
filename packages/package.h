#pragma once
#include <array>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::packages {

// The package check: size, shape (every violation reported with its path), UI tree limits.
// Returns the checked package (defaults filled in, members in their canonical order); never
// changes `candidate`.
Result<Json> check_package(const Json& candidate);

// A localised text in `locale` ("en" or "zh-CN"), falling back to "en", then to "".
std::string localise(const Json* text, std::string_view locale);

// "<id>@<version>" of a definition.
std::string tool_key(const Json& definition);

// ^[a-zA-Z][a-zA-Z0-9_.-]*$ with no segment "__proto__", "prototype" or "constructor".
bool is_binding_name(std::string_view name);

// ^(official|user)\.[a-z0-9][a-z0-9.-]{0,100}$
bool is_package_id(std::string_view id);

// ^\d+\.\d+\.\d+$ (ASCII digits; leading zeros allowed).
bool is_version(std::string_view version);

// The UI node types a tree may use.
inline constexpr std::array<std::string_view, 19> node_types = {
    "stack", "split", "group", "toolbar", "text", "editor", "input", "select", "radio", "checkbox",
    "button", "result", "tree", "table", "image", "markdown", "html", "diff", "matches",
};

// Limits of the package format, in UTF-16 units where they measure text.
inline constexpr size_t max_package_units = 1024 * 1024;
inline constexpr size_t max_script_units = 262'144;
inline constexpr size_t max_localised_units = 20'000;
inline constexpr size_t max_icon_units = 8;
inline constexpr size_t max_keywords = 30;
inline constexpr size_t max_samples = 10;
inline constexpr size_t max_children = 128;
inline constexpr size_t max_tree_nodes = 256;
inline constexpr size_t max_tree_depth = 24;

}
