#pragma once
#include <string_view>

#include "common/json.h"
#include "common/result.h"

// Readers shared between the data-format operations (and their tests).
namespace larkspan::ops {

// The deepest nesting these readers and writers accept; their recursion stays well inside a
// worker thread's stack even in instrumented builds.
constexpr int max_nesting = 1000;

// JSON5 (json5.org): comments, trailing commas, single quotes, unquoted keys, hexadecimal,
// Infinity and NaN, leading or trailing decimal points, plus signs, escaped line breaks.
Result<Json> parse_json5(std::string_view text);

// Evaluates a classic JSONPath expression; the matches in document order.
Result<Json> query_jsonpath(const Json& document, std::string_view path);

// One YAML 1.2 document with the core schema, as a JSON value.
Result<Json> parse_yaml(std::string_view text);
// The same through the event parser alone, without the shortcut parse_yaml takes for plain block
// documents; both must agree on every input.
Result<Json> parse_yaml_events(std::string_view text);

// Block-style YAML that parse_yaml reads back to the same value. Deeper than max_nesting fails.
Result<std::string> write_yaml(const Json& value);

}
