#pragma once
#include <cstddef>
#include <string_view>

namespace larkspan::json {

// The length of what append_quoted appends for `s`, without writing it: a buffer is sized once for it.
size_t quoted_size(std::string_view s);

}
