#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"

// Byte encodings shared by the crypto, token and certificate operations.
namespace larkspan::ops::encoding {

// The Base64 decoder's message for input it refuses.
using larkspan::encoding::base64_error;

// Forgiving Base64 (as atob does, ASCII whitespace removed, up to two trailing "=" when the
// length is a multiple of four) that accepts both the standard and the URL-safe alphabet.
std::optional<std::string> base64_decode(std::string_view text);

// Base64url without padding, as compact JWS writes every part.
using larkspan::encoding::base64url_encode;

// The UTF-8 encoding of a text as TextEncoder gives it: a lone surrogate (held as WTF-8) becomes U+FFFD.
std::string utf8(const std::string& text);

inline std::string hex(std::string_view bytes, bool upper = false)
{
    return larkspan::encoding::hex(bytes, upper ? larkspan::encoding::Letters::Upper : larkspan::encoding::Letters::Lower);
}
inline std::string hex(std::span<const uint8_t> bytes, bool upper = false)
{
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), upper);
}

}
