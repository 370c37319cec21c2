#include <array>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ops/support/encoding.h"
#include "ops/crypto/keys.h"

namespace larkspan::ops::jws {

namespace {

constexpr std::array algorithms = {
    Algorithm {"HS256", Family::Hmac, EVP_sha256, 0, {}},
    Algorithm {"HS384", Family::Hmac, EVP_sha384, 0, {}},
    Algorithm {"HS512", Family::Hmac, EVP_sha512, 0, {}},
    Algorithm {"RS256", Family::RsaPkcs1, EVP_sha256, 0, {}},
    Algorithm {"RS384", Family::RsaPkcs1, EVP_sha384, 0, {}},
    Algorithm {"RS512", Family::RsaPkcs1, EVP_sha512, 0, {}},
    Algorithm {"PS256", Family::RsaPss, EVP_sha256, 32, {}},
    Algorithm {"PS384", Family::RsaPss, EVP_sha384, 48, {}},
    Algorithm {"PS512", Family::RsaPss, EVP_sha512, 64, {}},
    Algorithm {"ES256", Family::Ecdsa, EVP_sha256, 32, "prime256v1"},
    Algorithm {"ES384", Family::Ecdsa, EVP_sha384, 48, "secp384r1"},
    Algorithm {"ES512", Family::Ecdsa, EVP_sha512, 66, "secp521r1"},
    Algorithm {"EdDSA", Family::EdDsa, nullptr, 0, {}},
    Algorithm {"Ed25519", Family::EdDsa, nullptr, 0, {}},
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SigFree>;

// OpenSSL's error queue is per thread; empty it so no detail of a refused key lingers.
template<typename T>
T clean(T value)
{
    ERR_clear_error();
    return value;
}

// The DER inside a PEM text: the marker lines and all whitespace removed, the rest Base64.
std::optional<std::string> pem_body(std::string_view pem, std::string_view begin, std::string_view end)
{
    std::string body;
    body.reserve(pem.size());
    size_t i = 0;
    while (i < pem.size()) {
        if (pem.substr(i, begin.size()) == begin) {
            i += begin.size();
        } else if (pem.substr(i, end.size()) == end) {
            i += end.size();
        } else {
            body += pem[i++];
        }
    }
    return encoding::base64_decode(body);
}

// A key's PEM block and how the messages name its form.
struct PemForm {
    std::string_view begin, end, argument, format;
};
constexpr PemForm pkcs8_form {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "pkcs8", "PKCS#8"};
constexpr PemForm spki_form {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----", "spki", "SPKI"};

// The DER bytes of a PEM key of that form.
Result<std::string> pem_der(std::string_view pem, const PemForm& form)
{
    if (!pem.starts_with(form.begin))
        return fail("\"" + std::string(form.argument) + "\" must be " + std::string(form.format) + " formatted string");
    auto der = pem_body(pem, form.begin, form.end);
    if (!der) return fail("The " + std::string(form.format) + " key is not valid Base64");
    return std::move(*der);
}

Result<Key> check_key(PKey pkey, const Algorithm& algorithm)
{
    std::string mismatch = "The key does not match the algorithm " + std::string(algorithm.name);
    int id = EVP_PKEY_get_base_id(pkey.get());
    switch (algorithm.family) {
    case Family::Hmac:
        return fail(mismatch);
    case Family::RsaPkcs1:
    case Family::RsaPss:
        if (id != EVP_PKEY_RSA && !(id == EVP_PKEY_RSA_PSS && algorithm.family == Family::RsaPss)) return fail(mismatch);
        if (EVP_PKEY_get_bits(pkey.get()) < 2048)
            return fail(std::string(algorithm.name) + " requires key modulusLength to be 2048 bits or larger");
        break;
    case Family::Ecdsa: {
        if (id != EVP_PKEY_EC) return fail(mismatch);
        char group[64] = {};
        size_t length = 0;
        if (!EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length)
            || std::string_view(group, length) != algorithm.curve)
            return clean(fail(mismatch));
        break;
    }
    case Family::EdDsa:
        if (id != EVP_PKEY_ED25519) return fail(mismatch);
        break;
    }
    return Key {{}, std::move(pkey)};
}

bool configure_padding(const Algorithm& algorithm, EVP_PKEY_CTX* pctx)
{
    if (algorithm.family != Family::RsaPss) return true;
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0
        && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, algorithm.size) > 0
        && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, algorithm.digest()) > 0;
}

}

const Algorithm* find(std::string_view name)
{
    for (auto const& algorithm : algorithms)
        if (algorithm.name == name) return &algorithm;
    return nullptr;
}

std::string not_supported(std::string_view name)
{
    return "alg " + std::string(name) + " is not supported";
}

Result<Key> hmac_key(std::string secret)
{
    if (secret.empty()) return fail("An HMAC secret must not be empty");
    return Key {std::move(secret), nullptr};
}

Result<Key> import_pkcs8(std::string_view pem, const Algorithm& algorithm)
{
    auto der = TRY(pem_der(pem, pkcs8_form));
    auto const* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
    bool whole = info && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    PKey pkey(whole ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    OPENSSL_cleanse(der.data(), der.size());
    if (!pkey) return clean(fail("The PKCS#8 private key could not be imported"));
    return check_key(std::move(pkey), algorithm);
}

Result<Key> import_spki(std::string_view pem, const Algorithm& algorithm)
{
    auto der = TRY(pem_der(pem, spki_form));
    auto const* p = reinterpret_cast<const unsigned char*>(der.data());
    PKey pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
    if (!pkey || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return clean(fail("The SPKI public key could not be imported"));
    return check_key(std::move(pkey), algorithm);
}

Result<std::string> sign(const Algorithm& algorithm, const Key& key, std::string_view input)
{
    auto const* data = reinterpret_cast<const unsigned char*>(input.data());
    if (algorithm.family == Family::Hmac) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!HMAC(algorithm.digest(), key.secret.data(), int(key.secret.size()), data, input.size(), mac, &length))
            return clean(fail("HMAC signing failed"));
        return std::string(reinterpret_cast<char*>(mac), length);
    }
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* md = algorithm.digest ? algorithm.digest() : nullptr;
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.pkey.get()) <= 0
        || !configure_padding(algorithm, pctx)
        || EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) <= 0)
        return clean(fail("Signing with " + std::string(algorithm.name) + " failed"));
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()) <= 0)
        return clean(fail("Signing with " + std::string(algorithm.name) + " failed"));
    signature.resize(length);
    if (algorithm.family != Family::Ecdsa) return signature;

    // JOSE writes ECDSA signatures as the two fixed-length integers r and s, not as DER.
    auto const* p = reinterpret_cast<const unsigned char*>(signature.data());
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, long(signature.size())));
    if (!sig) return clean(fail("Signing with " + std::string(algorithm.name) + " failed"));
    std::string raw(size_t(2 * algorithm.size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, algorithm.size) < 0
        || BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + algorithm.size, algorithm.size) < 0)
        return clean(fail("Signing with " + std::string(algorithm.name) + " failed"));
    return raw;
}

bool verify(const Algorithm& algorithm, const Key& key, std::string_view input, std::string_view signature)
{
    if (algorithm.family == Family::Hmac) {
        auto expected = sign(algorithm, key, input);
        return expected && expected->size() == signature.size()
            && CRYPTO_memcmp(expected->data(), signature.data(), signature.size()) == 0;
    }
    std::string der;
    if (algorithm.family == Family::Ecdsa) {
        if (signature.size() != size_t(2 * algorithm.size)) return false;
        auto const* raw = reinterpret_cast<const unsigned char*>(signature.data());
        EcdsaSig sig(ECDSA_SIG_new());
        BIGNUM* r = BN_bin2bn(raw, algorithm.size, nullptr);
        BIGNUM* s = BN_bin2bn(raw + algorithm.size, algorithm.size, nullptr);
        if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
            BN_free(r);
            BN_free(s);
            return clean(false);
        }
        unsigned char* out = nullptr;
        int length = i2d_ECDSA_SIG(sig.get(), &out);
        if (length <= 0) return clean(false);
        der.assign(reinterpret_cast<char*>(out), size_t(length));
        OPENSSL_free(out);
        signature = der;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* md = algorithm.digest ? algorithm.digest() : nullptr;
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.pkey.get()) > 0
        && configure_padding(algorithm, pctx)
        && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(input.data()), input.size())
            == 1;
    return clean(ok);
}

}
