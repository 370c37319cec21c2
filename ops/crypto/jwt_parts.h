#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/crypto/keys.h"
#include "ops/operation.h"

// What jwt.decode, jwt.sign and jwt.verify share: the parts of a compact token and the key arguments.
namespace larkspan::ops::jwt {

// The dot-separated parts of a compact token, empty parts included.
std::vector<std::string_view> split_dots(std::string_view text);

// Base64url part → bytes → text (invalid UTF-8 replaced, as TextDecoder does) → JSON.
std::optional<Json> decode_json_part(std::string_view part);

// The "algorithm" argument, HS256 when absent.
std::string algorithm_name(const Args& args);

// The key for signing or verifying: the secret's bytes for HMAC, else an imported PEM key.
Result<jws::Key> load_key(const Args& args, std::string_view name, bool for_signing);

}
