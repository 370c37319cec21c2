#include <chrono>
#include <cmath>
#include <vector>

#include "common/text.h"
#include "ops/crypto_encoding.h"
#include "ops/crypto_keys.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Base64url part → bytes → text (invalid UTF-8 replaced, as TextDecoder does) → JSON.
std::optional<Json> decode_json_part(std::string_view part)
{
    auto bytes = encoding::base64_decode(part);
    if (!bytes) return std::nullopt;
    auto parsed = Json::parse(text::decode_utf8_lossy(*bytes));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string algorithm_name(const Args& args)
{
    return args.string("algorithm", "HS256");
}

// The key for signing or verifying: the secret's bytes for HMAC, else an imported PEM key.
Result<jws::Key> load_key(const Args& args, std::string_view name, bool for_signing)
{
    auto const* algorithm = jws::find(name);
    if (name.starts_with("HS")) return jws::hmac_key(encoding::utf8(args.string("secret")));
    std::string pem = args.string("secret");
    if (!algorithm) {
        // The PEM check comes first so a pasted public key still gets the format hint.
        auto header = for_signing ? std::string_view("-----BEGIN PRIVATE KEY-----") : std::string_view("-----BEGIN PUBLIC KEY-----");
        if (!std::string_view(pem).starts_with(header))
            return fail(for_signing ? "\"pkcs8\" must be PKCS#8 formatted string" : "\"spki\" must be SPKI formatted string");
        return fail(jws::not_supported(name));
    }
    return for_signing ? jws::import_pkcs8(pem, *algorithm) : jws::import_spki(pem, *algorithm);
}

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

Result<Json> jwt_sign(const Args& args)
{
    std::string name = algorithm_name(args);
    Json header = TRY(Json::parse(args.string("header")));
    Json payload = TRY(Json::parse(args.string("payload")));
    if (!payload.is_object()) return fail("JWT Claims Set MUST be an object");
    if (!header.is_object()) return fail("JWS Protected Header MUST be an object");
    if (name.empty()) return fail("JWS \"alg\" (Algorithm) Header Parameter missing or invalid");

    jws::Key key = TRY(load_key(args, name, true));
    auto const* algorithm = jws::find(name);
    if (!algorithm) return fail(jws::not_supported(name));

    header.as_object().set("alg", Json(name));
    std::string input = encoding::base64url_encode(header.stringify()) + '.' + encoding::base64url_encode(payload.stringify());
    std::string signature = TRY(jws::sign(*algorithm, key, input));
    return Json(input + '.' + encoding::base64url_encode(signature));
}

Result<Json> jwt_verify(const Args& args)
{
    std::string name = algorithm_name(args);
    jws::Key key = TRY(load_key(args, name, false));
    auto verified = verify_token(args.text(), name, key);
    if (!verified) return Json("Invalid: " + verified.error().message);
    return Json("Valid");
}

}
