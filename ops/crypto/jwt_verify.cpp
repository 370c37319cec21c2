#include <chrono>
#include <cmath>

#include "common/text.h"
#include "ops/crypto/jwt_parts.h"
#include "ops/support/encoding.h"

namespace larkspan::ops {

namespace {

using jwt::decode_json_part;
using jwt::split_dots;

// Verification proper; an error here is a reason for "Invalid: ", not a failed operation.
Result<void> verify_token(std::string_view token, std::string_view name, const jws::Key& key)
{
    auto parts = split_dots(token);
    if (parts.size() != 3) return fail("Invalid Compact JWS");
    JsonObject header;
    if (!parts[0].empty()) {
        auto parsed = decode_json_part(parts[0]);
        if (!parsed || !parsed->is_object()) return fail("JWS Protected Header is invalid");
        header = std::move(parsed->as_object());
    }

    bool crit_b64 = false;
    if (auto const* crit = header.find("crit")) {
        bool valid = crit->is_array() && !crit->as_array().empty();
        if (valid)
            for (auto const& item : crit->as_array())
                valid = valid && item.is_string() && !item.as_string().empty();
        if (!valid) return fail("Extension Header Parameter \"crit\" must be an array of non-empty strings when present");
        for (auto const& item : crit->as_array()) {
            auto const& parameter = item.as_string();
            if (parameter != "b64") return fail("Extension Header Parameter \"" + parameter + "\" is not recognized");
            if (!header.contains(parameter)) return fail("Extension Header Parameter \"" + parameter + "\" is missing");
            crit_b64 = true;
        }
    }
    bool b64 = true;
    if (auto const* member = header.find("b64")) {
        if (!member->is_bool()) return fail("The \"b64\" (base64url-encode payload) Header Parameter must be a boolean");
        b64 = member->as_bool();
    }

    auto const* alg = header.find("alg");
    if (!alg || !alg->is_string() || alg->as_string().empty())
        return fail("JWS \"alg\" (Algorithm) Header Parameter missing or invalid");
    if (alg->as_string() != name) return fail("\"alg\" (Algorithm) Header Parameter value not allowed");
    auto const* algorithm = jws::find(name);
    if (!algorithm) return fail(jws::not_supported(name));

    auto signature = encoding::base64_decode(parts[2]);
    if (!signature) return fail("Failed to base64url decode the signature");
    std::string_view input = token.substr(0, parts[0].size() + 1 + parts[1].size());
    if (!jws::verify(*algorithm, key, input, *signature)) return fail("signature verification failed");

    std::string payload_bytes;
    if (b64) {
        auto decoded = encoding::base64_decode(parts[1]);
        if (!decoded) return fail("Failed to base64url decode the payload");
        payload_bytes = std::move(*decoded);
    } else {
        payload_bytes = parts[1];
    }
    if (crit_b64 && !b64) return fail("JWTs MUST NOT use unencoded payload");

    auto claims = Json::parse(text::decode_utf8_lossy(payload_bytes));
    if (!claims || !claims->is_object()) return fail("JWT Claims Set must be a top-level JSON object");

    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    double now = std::floor(double(now_ms) / 1000);
    auto const* iat = claims->get("iat");
    if (iat && !iat->is_number()) return fail("\"iat\" claim must be a number");
    if (auto const* nbf = claims->get("nbf")) {
        if (!nbf->is_number()) return fail("\"nbf\" claim must be a number");
        if (nbf->as_number() > now) return fail("\"nbf\" claim timestamp check failed");
    }
    if (auto const* exp = claims->get("exp")) {
        if (!exp->is_number()) return fail("\"exp\" claim must be a number");
        if (exp->as_number() <= now) return fail("\"exp\" claim timestamp check failed");
    }
    return {};
}

}

Result<Json> jwt_verify(const Args& args)
{
    std::string name = jwt::algorithm_name(args);
    jws::Key key = TRY(jwt::load_key(args, name, false));
    auto verified = verify_token(args.text(), name, key);
    if (!verified) return Json("Invalid: " + verified.error().message);
    return Json("Valid");
}

}
