#pragma once
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::packages {

// Limits of the release envelope and manifest.
inline constexpr size_t max_payload_chars = 512'000;
inline constexpr size_t max_signature_chars = 200;
inline constexpr size_t max_release_packages = 100;

// Negative, zero or positive as `a` is older than, equal to or newer than `b`; each of the three
// dot-separated parts compares as a number ("1.10.0" > "1.9.9", "01.0.0" == "1.0.0"). Both must be versions.
int compare_versions(std::string_view a, std::string_view b);

// The verification key as SubjectPublicKeyInfo DER: PEM armour and whitespace removed, then 60 characters
// of Base64.
Result<std::string> decode_release_key(std::string_view key);

// Checks the envelope's shape (before the key is used), verifies the Ed25519 signature over the decoded
// payload bytes and yields the manifest after checking its shape.
Result<Json> verify_release(const Json& envelope, std::string_view key);

// Checks one downloaded package text against its manifest entry: size, SHA-256 of the UTF-8 text,
// the package check, then id and version. Yields the checked package. The text is never run.
Result<Json> check_release_package(const Json& entry, std::string_view text);

// The SHA-256 of a text's UTF-8 encoding, as a manifest entry lists it.
std::string package_digest(std::string_view text);

// A signed envelope {payload, signature} for the manifest, signed with an Ed25519 private key in PEM.
Result<Json> sign_release(const Json& manifest, std::string_view private_pem);

}
