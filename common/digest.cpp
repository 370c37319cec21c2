#include "common/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/encoding.h"

namespace larkspan::digest {

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return encoding::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}
