#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

// The OpenSSL edge of the packages library: encodings, digests, random ids and Ed25519 keys.
namespace larkspan::packages::crypto {

// What a Base64 decoder says about text it refuses (the wording of the browser's atob).
inline constexpr std::string_view base64_error = "The string to be decoded is not correctly encoded.";

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict standard Base64: the alphabet with "+" and "/", padding to a multiple of four, nothing else.
Result<std::string> base64_decode(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A random version 4 UUID, lower-case and hyphenated.
Result<std::string> random_uuid();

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
