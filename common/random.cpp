#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/encoding.h"

namespace larkspan::random {

Result<std::string> random_bytes(size_t size)
{
    std::string bytes(size, '\0');
    if (size > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
        // OpenSSL keeps failures in a per-thread queue; leave it empty so a later call starts clean.
        ERR_clear_error();
        return fail("The system's random source is unavailable");
    }
    return bytes;
}

std::string uuid_text(std::string_view bytes)
{
    std::string hex = encoding::hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

std::string uuid_v4_from(std::string bytes)
{
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80); // RFC 9562 variant
    return uuid_text(bytes);
}

Result<std::string> random_uuid() { return uuid_v4_from(TRY(random_bytes(16))); }

}
