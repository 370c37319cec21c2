#pragma once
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

}
