#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

// Byte-to-text encodings: hexadecimal and Base64 in its two alphabets.
namespace larkspan::encoding {

enum class Letters { Lower, Upper };

// Two hexadecimal digits per byte.
std::string hex(std::string_view bytes, Letters letters = Letters::Lower);

// What a strict Base64 decoder says about text it refuses (the wording of the browser's atob).
inline constexpr std::string_view base64_error = "The string to be decoded is not correctly encoded.";

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Base64url without padding, as compact JWS and URL-borne tokens write it.
std::string base64url_encode(std::string_view bytes);
// Strict standard Base64: the alphabet with "+" and "/", padding to a multiple of four, nothing else.
Result<std::string> base64_decode(std::string_view text);

}
