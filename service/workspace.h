#pragma once
#include <cstddef>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::service {

inline constexpr size_t max_order_entries = 500;
inline constexpr size_t max_hidden_entries = 500;
inline constexpr size_t max_tool_entries = 50;

// {"order":[],"hidden":[],"tools":[]}: what an account that never synchronised holds.
Json default_workspace();

// The synchronised workspace document: exactly "order" and "hidden" (arrays of strings, at most
// 500 each) and "tools" (at most 50 entries of exactly "package" and "deletedAt"). Every package
// goes through the package check; the result holds the checked packages. A failure names the
// member ("document.tools[3].package: ...").
Result<Json> check_workspace(const Json& document);

}
