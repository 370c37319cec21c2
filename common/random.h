#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

// Secure random values from OpenSSL's generator.
namespace larkspan::random {

// `size` bytes from the system's secure source.
Result<std::string> random_bytes(size_t size);
// The lower-case hyphenated text of a UUID's 16 bytes.
std::string uuid_text(std::string_view bytes);
// 16 random bytes marked as a version 4 UUID, written out lower-case and hyphenated.
std::string uuid_v4_from(std::string bytes);
// A random version 4 UUID, lower-case and hyphenated.
Result<std::string> random_uuid();

}
