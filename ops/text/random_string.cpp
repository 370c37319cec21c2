/*
 * Generates lines of random strings drawn from an alphabet of distinct code points. It uses
 * OpenSSL random bytes with rejection sampling, so each character is equally likely.
 */
#include <openssl/rand.h>

#include <array>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

constexpr std::string_view default_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Secure random bytes drawn 4,096 at a time.
class RandomBlocks {
public:
    Result<unsigned char> next()
    {
        if (used_ == block_.size()) {
            if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1)
                return fail("The secure random generator failed");
            used_ = 0;
        }
        return block_[used_++];
    }

private:
    std::array<unsigned char, 4096> block_ {};
    // Starting full makes the first call to next fetch a block.
    size_t used_ = block_.size();
};

}

Result<Json> random_string(const Args& args)
{
    int64_t length = TRY(args.integer("length", 1, 4096, 32));
    int64_t count = TRY(args.integer("count", 1, 1000, 1));
    // The two bounds alone allow up to 4,096,000 characters, so the product is checked separately.
    if (length * count > 1048576) return fail("Random output exceeds 1 MiB");

    // Distinct code points in order of first occurrence, each kept as its WTF-8 bytes.
    std::string source = args.string("alphabet", default_alphabet);
    std::vector<std::string> alphabet;
    std::unordered_set<uint32_t> seen;
    for (size_t pos = 0; pos < source.size();) {
        size_t start = pos;
        uint32_t cp = text::next_code_point(source, pos);
        if (seen.insert(cp).second) alphabet.emplace_back(source.substr(start, pos - start));
        // Stopping at 257 entries is enough to know the alphabet is too large.
        if (alphabet.size() > 256) break;
    }
    if (alphabet.size() < 2 || alphabet.size() > 256) return fail("Alphabet needs 2\u2013256 distinct characters");

    // Rejection sampling: only bytes below the largest multiple of n keep every character equally likely.
    const unsigned n = static_cast<unsigned>(alphabet.size());
    // With the 62-character default, limit is 4 * 62 = 248, so bytes 248 to 255 are redrawn; with
    // 256 characters every byte is kept.
    const unsigned limit = 256 / n * n;
    RandomBlocks random;
    std::string out;
    // Reserves one byte per character plus one per line; multi-byte characters may still need
    // more.
    out.reserve(static_cast<size_t>(length * count + count));
    for (int64_t line = 0; line < count; ++line) {
        if (line) out += '\n';
        for (int64_t i = 0; i < length;) {
            unsigned b = TRY(random.next());
            if (b >= limit) continue;
            out += alphabet[b % n];
            ++i;
        }
    }
    return Json(std::move(out));
}

}
