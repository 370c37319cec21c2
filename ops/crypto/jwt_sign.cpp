#include "ops/crypto/jwt_parts.h"
#include "ops/support/encoding.h"

namespace larkspan::ops {

Result<Json> jwt_sign(const Args& args)
{
    std::string name = jwt::algorithm_name(args);
    Json header = TRY(Json::parse(args.string("header")));
    Json payload = TRY(Json::parse(args.string("payload")));
    if (!payload.is_object()) return fail("JWT Claims Set MUST be an object");
    if (!header.is_object()) return fail("JWS Protected Header MUST be an object");
    if (name.empty()) return fail("JWS \"alg\" (Algorithm) Header Parameter missing or invalid");

    jws::Key key = TRY(jwt::load_key(args, name, true));
    auto const* algorithm = jws::find(name);
    if (!algorithm) return fail(jws::not_supported(name));

    header.as_object().set("alg", Json(name));
    std::string input = encoding::base64url_encode(header.stringify()) + '.' + encoding::base64url_encode(payload.stringify());
    std::string signature = TRY(jws::sign(*algorithm, key, input));
    return Json(input + '.' + encoding::base64url_encode(signature));
}

}
