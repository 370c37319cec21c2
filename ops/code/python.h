#pragma once
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::ops {

// Writes a JSON value as a one-line Python literal: None, True, False, numbers and strings as
// their JSON text, lists and dicts with ", " and ": " separators. Deeper than 100 fails with
// "Data is too complex".
Result<std::string> write_python_literal(const Json& value);

// An object's members in the order JavaScript enumerates them: array-index keys first in
// ascending order, then the others as inserted.
std::vector<const JsonMember*> members_in_js_order(const JsonObject& object);

}
