#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace larkspan::ops {

// Splits a command line into words with POSIX shell quoting: single quotes, double quotes,
// backslash escapes and line continuations. Anything the shell would expand or treat as an
// operator ($, `, ;, |, &, <, >) is refused rather than guessed at, so the words are exactly
// what the user typed.
Result<std::vector<std::string>> split_shell_words(std::string_view text);

}
