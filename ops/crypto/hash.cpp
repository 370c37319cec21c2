#include <openssl/evp.h>

#include "ops/crypto/digests.h"
#include "ops/support/encoding.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

std::string evp_digest(const EVP_MD* md, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &size, md, nullptr)) return {};
    return std::string(reinterpret_cast<char*>(out), size);
}

}

Result<Json> hash(const Args& args)
{
    std::string bytes;
    if (args.flag("base64")) {
        auto decoded = encoding::base64_decode(args.string("base64"));
        if (!decoded) return fail(std::string(encoding::base64_error));
        bytes = std::move(*decoded);
    } else {
        bytes = encoding::utf8(args.text());
    }
    bool upper = !args.flag("lowercase");
    auto hex = [upper](auto const& digest) { return encoding::hex(digest, upper); };

    JsonObject out;
    out.append("MD2", hex(digest::md2(bytes)));
    out.append("MD4", hex(digest::md4(bytes)));
    out.append("MD5", hex(evp_digest(EVP_md5(), bytes)));
    out.append("SHA1", hex(evp_digest(EVP_sha1(), bytes)));
    out.append("SHA224", hex(evp_digest(EVP_sha224(), bytes)));
    out.append("SHA256", hex(evp_digest(EVP_sha256(), bytes)));
    out.append("SHA384", hex(evp_digest(EVP_sha384(), bytes)));
    out.append("SHA512", hex(evp_digest(EVP_sha512(), bytes)));
    out.append("Keccak-256", hex(digest::keccak256(bytes)));
    return Json(std::move(out));
}

}
