#include "common/text.h"
#include "ops/crypto/jwt_parts.h"
#include "ops/support/encoding.h"

namespace larkspan::ops::jwt {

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

}
