#pragma once
#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/encoding.h"
#include "common/random.h"
#include "common/result.h"

// The OpenSSL edge of the packages library: Ed25519 keys and signatures.
namespace larkspan::packages::crypto {

// The encodings, digest and ids the release files use are the shared ones.
using encoding::base64_decode;
using encoding::base64_encode;
using encoding::base64_error;
using digest::sha256_hex;
using random::random_uuid;

struct KeyPair {
    std::string private_pem; // PKCS #8 PEM; secret
    std::string public_key;  // SubjectPublicKeyInfo DER in Base64: 60 characters
};

// A fresh Ed25519 key pair.
Result<KeyPair> generate_ed25519();
// The public key (SubjectPublicKeyInfo in Base64) of an Ed25519 private key in PEM.
Result<std::string> ed25519_public_key(std::string_view private_pem);
// The 64-byte Ed25519 signature of `message`.
Result<std::string> ed25519_sign(std::string_view private_pem, std::string_view message);

enum class Signature { Valid, Invalid };
// Verifies with a public key given as SubjectPublicKeyInfo DER bytes. Fails only when the key cannot be used.
Result<Signature> ed25519_verify(std::string_view public_key_der, std::string_view message, std::string_view signature);

}
