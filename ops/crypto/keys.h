#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/result.h"

// JSON Web Signature algorithms over OpenSSL: key import from PEM, signing and verification.
// Messages never carry key material.
namespace larkspan::ops::jws {

enum class Family { Hmac, RsaPkcs1, RsaPss, Ecdsa, EdDsa };

struct Algorithm {
    std::string_view name;
    Family family;
    const EVP_MD* (*digest)(); // nullptr for EdDSA
    int size; // PSS salt length, ECDSA coordinate length
    std::string_view curve; // OpenSSL group name for ECDSA
};

// The algorithm of that exact name, or nullptr.
const Algorithm* find(std::string_view name);

std::string not_supported(std::string_view name);

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// A key for one call: the HMAC secret's bytes or an imported asymmetric key.
struct Key {
    std::string secret;
    PKey pkey;
};

// The HMAC secret (its UTF-8 bytes), refused when empty.
Result<Key> hmac_key(std::string secret);
// A PEM PKCS #8 private key, checked against the algorithm.
Result<Key> import_pkcs8(std::string_view pem, const Algorithm& algorithm);
// A PEM SubjectPublicKeyInfo public key, checked against the algorithm.
Result<Key> import_spki(std::string_view pem, const Algorithm& algorithm);

// The JWS signature (ECDSA in the r || s form).
Result<std::string> sign(const Algorithm& algorithm, const Key& key, std::string_view input);
bool verify(const Algorithm& algorithm, const Key& key, std::string_view input, std::string_view signature);

}
