#include "service/secrets.h"

#include <sodium.h>

#include <array>

#include "common/encoding.h"

namespace larkspan::service {

namespace {

// libsodium must be initialised once before its generator and hashes are used; sodium_init is
// itself safe to call again, but a function-local static keeps the check to one place.
bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}

Result<std::string> random_hex(size_t bytes)
{
    auto secret = TRY(random::random_bytes(bytes));
    std::string hex = encoding::hex(secret);
    sodium_memzero(secret.data(), secret.size());
    return hex;
}

Result<std::string> random_token()
{
    auto secret = TRY(random::random_bytes(32));
    std::string token = encoding::base64url_encode(secret);
    sodium_memzero(secret.data(), secret.size());
    return token;
}

Result<std::string> random_from(std::string_view alphabet, size_t length)
{
    if (alphabet.empty())
        return fail("An empty alphabet has nothing to draw from");
    if (!sodium_ready())
        return fail("The system's random source is unavailable");
    std::string out;
    out.reserve(length);
    // randombytes_uniform rejects the values that would make a plain modulo favour some letters.
    for (size_t i = 0; i < length; ++i)
        out += alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
    return out;
}

Result<std::string> hash_password(std::string_view password)
{
    if (!sodium_ready())
        return fail("The password hash is unavailable");
    // The interactive limits (a few hundred milliseconds at most, 64 MiB) keep sign-in answers
    // quick on a small server while staying memory-hard; the parameters are part of the encoded
    // hash, so raising them later still verifies older hashes.
    std::array<char, crypto_pwhash_STRBYTES> encoded {};
    if (crypto_pwhash_str_alg(encoded.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return fail("The password could not be hashed");
    return std::string(encoded.data());
}

bool verify_password(std::string_view password, std::string_view encoded)
{
    if (!sodium_ready())
        return false;
    // The encoded form is NUL-terminated text inside a fixed-size buffer.
    if (encoded.size() >= crypto_pwhash_STRBYTES || encoded.find('\0') != std::string_view::npos)
        return false;
    std::array<char, crypto_pwhash_STRBYTES> buffer {};
    encoded.copy(buffer.data(), encoded.size());
    return crypto_pwhash_str_verify(buffer.data(), password.data(), password.size()) == 0;
}

}
