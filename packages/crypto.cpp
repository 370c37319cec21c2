#include "packages/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace larkspan::packages::crypto {

namespace {

template<auto Free>
struct Deleter {
    template<typename T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c)
{
    auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// OpenSSL keeps failures in a per-thread queue; leave it empty so a later call starts clean.
std::unexpected<Error> crypto_failure(std::string message)
{
    ERR_clear_error();
    return fail(std::move(message));
}

std::string to_hex(const unsigned char* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    return hex;
}

// A PEM password callback that declines: an encrypted key is refused instead of prompting on the terminal.
int no_password(char*, int, int, void*) { return 0; }

Result<Key> read_private_key(std::string_view pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return crypto_failure("Out of memory");
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return crypto_failure("The release signing key is not an unencrypted Ed25519 private key in PEM");
    return key;
}

Result<std::string> public_key_of(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(key, &der);
    if (size <= 0) return crypto_failure("Cannot encode the public key");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return base64_encode(bytes);
}

}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0) return fail(std::string(base64_error));
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int value = sextet(text[i]);
        if (value < 0) return fail(std::string(base64_error));
        group = (group << 6) | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
        }
    }
    // The bits a padded group leaves unused must be zero, so every byte string has one encoding.
    if (padding == 1) {
        if (group & 0x3) return fail(std::string(base64_error));
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    } else if (padding == 2) {
        if (group & 0xF) return fail(std::string(base64_error));
        out += static_cast<char>(group >> 4);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return to_hex(digest, size);
}

Result<std::string> random_uuid()
{
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return crypto_failure("The system's random source is unavailable");
    random[6] = static_cast<unsigned char>((random[6] & 0x0F) | 0x40); // version 4
    random[8] = static_cast<unsigned char>((random[8] & 0x3F) | 0x80); // RFC 9562 variant
    std::string hex = to_hex(random, sizeof random);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

Result<KeyPair> generate_ed25519()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return crypto_failure("Cannot generate an Ed25519 key");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return crypto_failure("Cannot encode the private key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    KeyPair pair;
    pair.private_pem.assign(data, static_cast<size_t>(size));
    pair.public_key = TRY(public_key_of(key.get()));
    return pair;
}

Result<std::string> ed25519_public_key(std::string_view private_pem)
{
    auto key = TRY(read_private_key(private_pem));
    return public_key_of(key.get());
}

Result<std::string> ed25519_sign(std::string_view private_pem, std::string_view message)
{
    auto key = TRY(read_private_key(private_pem));
    MdContext context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    size_t size = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
            != 1)
        return crypto_failure("Cannot sign the release");
    signature.resize(size);
    return signature;
}

Result<Signature> ed25519_verify(std::string_view public_key_der, std::string_view message, std::string_view signature)
{
    auto const* der = reinterpret_cast<const unsigned char*>(public_key_der.data());
    Key key(d2i_PUBKEY(nullptr, &der, static_cast<long>(public_key_der.size())));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519
        || der != reinterpret_cast<const unsigned char*>(public_key_der.data()) + public_key_der.size())
        return crypto_failure("The release verification key is not an Ed25519 public key");
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return crypto_failure("The release verification key is not an Ed25519 public key");
    int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
        signature.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    return verified == 1 ? Signature::Valid : Signature::Invalid;
}

}
