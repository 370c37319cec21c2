/*
 * Wraps OpenSSL to generate, read, sign with and verify Ed25519 keys. Keys, digest contexts and
 * BIOs are held in unique_ptrs whose deleter calls the matching OpenSSL free function, so every
 * early return releases them. Private keys arrive as PEM text and pass through read_private_key,
 * which both the public-key and signing entry points use. Public keys leave as Base64 of
 * SubjectPublicKeyInfo DER, while verification takes the raw DER bytes. Failures go through
 * crypto_failure, which empties OpenSSL's error queue first.
 */
#include "packages/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace larkspan::packages::crypto {

namespace {

// The free function is a template value argument, so the deleter is an empty type and each handle
// stores only its pointer.
template<auto Free>
struct Deleter {
    template<typename T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// OpenSSL keeps failures in a per-thread queue; leave it empty so a later call starts clean.
std::unexpected<Error> crypto_failure(std::string message)
{
    ERR_clear_error();
    return fail(std::move(message));
}

// A PEM password callback that declines: an encrypted key is refused instead of prompting on the terminal.
int no_password(char*, int, int, void*) { return 0; }

Result<Key> read_private_key(std::string_view pem)
{
    // A memory BIO over pem reads its bytes in place, so pem must stay alive while bio is used; it
    // does within this call.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return crypto_failure("Out of memory");
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    // PEM_read_bio_PrivateKey accepts any key type, so RSA or EC keys are refused here and only
    // Ed25519 keys reach signing.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return crypto_failure("The release signing key is not an unencrypted Ed25519 private key in PEM");
    return key;
}

Result<std::string> public_key_of(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself; the bytes are copied out before
    // OPENSSL_free. An Ed25519 key encodes to 44 bytes, which is 15 Base64 groups, or 60
    // characters.
    int size = i2d_PUBKEY(key, &der);
    if (size <= 0) return crypto_failure("Cannot encode the public key");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return base64_encode(bytes);
}

}

Result<KeyPair> generate_ed25519()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return crypto_failure("Cannot generate an Ed25519 key");
    Bio bio(BIO_new(BIO_s_mem()));
    // A null cipher writes unencrypted PKCS #8, the only form read_private_key can read back,
    // since no_password declines every prompt.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return crypto_failure("Cannot encode the private key");
    char* data = nullptr;
    // The data pointer refers into the BIO's buffer and has no terminator, so it is copied with
    // its length before bio is freed.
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
    // Ed25519 signatures are 64 bytes; size enters as the buffer's capacity and comes back as the
    // length written.
    std::string signature(64, '\0');
    size_t size = signature.size();
    // Ed25519 signs in one shot, so no digest is named and EVP_DigestSign is used rather than
    // separate update and final calls.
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
    // d2i_PUBKEY advances der past what it parsed; the end-of-input comparison below refuses keys
    // followed by trailing bytes.
    Key key(d2i_PUBKEY(nullptr, &der, static_cast<long>(public_key_der.size())));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519
        || der != reinterpret_cast<const unsigned char*>(public_key_der.data()) + public_key_der.size())
        return crypto_failure("The release verification key is not an Ed25519 public key");
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return crypto_failure("The release verification key is not an Ed25519 public key");
    // 1 means the signature matches; 0 or a negative result both become Invalid rather than a
    // failure, and the queue is cleared because a mismatch can leave entries in it.
    int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
        signature.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    return verified == 1 ? Signature::Valid : Signature::Invalid;
}

}
