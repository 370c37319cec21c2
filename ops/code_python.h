#pragma once
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::ops {

// A JSON value as a Python literal on one line: None, True, False, JSON numbers and strings, lists and dicts.
// Nesting deeper than 100 fails with "Data is too complex".
Result<std::string> python_literal(const Json& value);

}
