#pragma once
#include <string>
#include <string_view>

// Digests and comparisons for secrets.
namespace larkspan::digest {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Equality whose time depends only on the lengths, so a guessed key leaks nothing through timing.
bool constant_time_equal(std::string_view a, std::string_view b);

}
