#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

// The one Base64 codec of the operations, tuned for large inputs (base64.encode and base64.decode
// see texts of many megabytes); the token and certificate operations use it too.
namespace larkspan::ops::base64 {

// Standard Base64 with padding.
std::string encode(std::string_view bytes);

// Forgiving Base64 as atob reads it, in either alphabet ("-" and "_" read as "+" and "/"): ASCII
// white space is dropped and up to two "=" end a text whose length is a multiple of four.
// Fails with the atob message.
Result<std::string> decode(std::string_view text);

}
