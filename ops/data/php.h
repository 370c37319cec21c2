#pragma once
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

// PHP data: the literal syntax (php.parse, php.stringify, curl.code) and serialize() format
// (php.serialize, php.unserialize).
namespace larkspan::ops {

// Reads the data subset of PHP literal syntax (arrays, strings, numbers, true, false, null),
// after removing "<?php", "?>" and a leading "return". At most 100,000 values and depth 100.
Result<Json> read_php_literal(std::string_view text);

// Writes a JSON value as a PHP short-array literal, two spaces per level; deeper than 100 fails
// with "PHP data is too complex".
Result<std::string> write_php_literal(const Json& value);

// The value as PHP's serialize() writes it.
Result<std::string> serialize_php(const Json& value);

// A serialize() text (surrounding white space allowed) as a JSON value.
Result<Json> unserialize_php(std::string_view text);

}
