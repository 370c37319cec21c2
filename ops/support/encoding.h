#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "ops/support/base64.h"
#include "ops/support/text.h"

// Byte encodings shared by the crypto, token and certificate operations.
namespace larkspan::ops::encoding {

// The Base64 decoder's message for input it refuses.
using larkspan::encoding::base64_error;

// The forgiving Base64 decoder, for callers that word their own message; nullopt where it refuses.
inline std::optional<std::string> base64_decode(std::string_view text)
{
    auto bytes = base64::decode(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Base64url without padding, as compact JWS writes every part.
using larkspan::encoding::base64url_encode;

// The UTF-8 encoding of a text as TextEncoder gives it: a lone surrogate (held as WTF-8) becomes U+FFFD.
inline std::string utf8(const std::string& text)
{
    return textutil::utf8_bytes(text);
}

inline std::string hex(std::string_view bytes, bool upper = false)
{
    return larkspan::encoding::hex(bytes, upper ? larkspan::encoding::Letters::Upper : larkspan::encoding::Letters::Lower);
}
inline std::string hex(std::span<const uint8_t> bytes, bool upper = false)
{
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), upper);
}

}
