#include "service/secrets.h"

#include <sodium.h>

#include <array>
#include <vector>

namespace larkspan::service {

namespace {

// libsodium must be initialised once before its generator and hashes are used; sodium_init is
// itself safe to call again, but a function-local static keeps the check to one place.
bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string to_hex(const unsigned char* bytes, size_t size)
{
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

Result<std::vector<unsigned char>> random_bytes(size_t size)
{
    if (!sodium_ready())
        return fail("The system's random source is unavailable");
    std::vector<unsigned char> bytes(size);
    if (size > 0)
        randombytes_buf(bytes.data(), size);
    return bytes;
}

}

Result<std::string> random_hex(size_t bytes)
{
    auto random = TRY(random_bytes(bytes));
    std::string hex = to_hex(random.data(), random.size());
    sodium_memzero(random.data(), random.size());
    return hex;
}

Result<std::string> random_token()
{
    auto random = TRY(random_bytes(32));
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string token(sodium_base64_ENCODED_LEN(32, variant), '\0');
    sodium_bin2base64(token.data(), token.size(), random.data(), random.size(), variant);
    sodium_memzero(random.data(), random.size());
    token.resize(std::char_traits<char>::length(token.c_str()));
    return token;
}

Result<std::string> random_uuid()
{
    auto random = TRY(random_bytes(16));
    random[6] = static_cast<unsigned char>((random[6] & 0x0F) | 0x40); // version 4
    random[8] = static_cast<unsigned char>((random[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string hex = to_hex(random.data(), random.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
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

std::string sha256_hex(std::string_view text)
{
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest {};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return to_hex(digest.data(), digest.size());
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

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}
