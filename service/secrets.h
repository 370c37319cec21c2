#pragma once
#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/random.h"
#include "common/result.h"

namespace larkspan::service {

// `bytes` random bytes from the system's secure source, as lower-case hex.
Result<std::string> random_hex(size_t bytes);
// A random session or device token: 256 bits, URL-safe Base64 without padding.
Result<std::string> random_token();
// Version 4 UUIDs are the shared ones.
using random::random_uuid;
// `length` characters drawn uniformly from `alphabet` (rejection sampling, no modulo bias).
Result<std::string> random_from(std::string_view alphabet, size_t length);

// SHA-256 as lower-case hex, the only form in which tokens are stored, and the comparison
// for secrets are the shared ones.
using digest::constant_time_equal;
using digest::sha256_hex;

// Memory-hard password hash (Argon2id) in its self-describing encoded form, salt included.
Result<std::string> hash_password(std::string_view password);
// Constant-time check of `password` against an encoded hash; false for a malformed hash.
bool verify_password(std::string_view password, std::string_view encoded);

}
