#pragma once
#include <string_view>

#include "common/json.h"

namespace larkspan::catalog {

// The 47 official tools as checked packages: the featured tools in their order, then the generic
// list. Built on first use (thread-safe) and shared read-only for the life of the process.
const JsonArray& official_catalog();

// The official package with this id, or nullptr.
const Json* find_official(std::string_view id);

// The two halves, in the order they are declared.
JsonArray featured_tools();
JsonArray generic_tools();

}
