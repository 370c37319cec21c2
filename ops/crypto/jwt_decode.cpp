#include "common/text.h"
#include "ops/crypto/jwt_parts.h"
#include "ops/support/encoding.h"

namespace larkspan::ops {

using jwt::decode_json_part;
using jwt::split_dots;

Result<Json> jwt_decode(const Args& args)
{
    std::string_view token = args.text();
    auto parts = split_dots(token);
    constexpr std::string_view bad_header = "Invalid Token or Protected Header formatting";
    // The shape is checked before anything is decoded, so a missing payload is named as such.
    if (parts.size() != 3 && parts.size() != 5) return fail(std::string(bad_header));
    if (parts.size() == 3 && parts[1].empty()) return fail("JWTs must contain a payload");
    auto header = parts[0].empty() ? std::nullopt : decode_json_part(parts[0]);
    if (!header || !header->is_object()) return fail(std::string(bad_header));
    if (parts.size() == 5) return fail("Only JWTs using Compact JWS serialization can be decoded");

    auto bytes = encoding::base64_decode(parts[1]);
    if (!bytes) return fail("Failed to base64url decode the payload");
    auto payload = Json::parse(text::decode_utf8_lossy(*bytes));
    if (!payload) return fail("Failed to parse the decoded payload as JSON");
    if (!payload->is_object()) return fail("Invalid JWT Claims Set");

    JsonObject out;
    out.append("header", std::move(*header));
    out.append("payload", std::move(*payload));
    return Json(std::move(out));
}

}
