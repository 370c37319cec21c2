/*
 * Converts an integer written in one base from 2 to 36 into another, at arbitrary precision. Input
 * digits are read in chunks that fit in 32 bits and folded into a BigNumber by multiply_add.
 * Output digits come from repeatedly dividing by the largest power of the target base, built least
 * significant first and then reversed.
 */
#include <algorithm>
#include <vector>

#include "ops/operation.h"
#include "ops/support/text.h"

namespace larkspan::ops {

namespace {

// A non-negative integer as little-endian base-2^32 limbs; small enough for 20,000 digits.
class BigNumber {
public:
    // Computes value * factor + addend. A product of two 32-bit values plus a 32-bit carry stays
    // below 2^64, so nothing overflows.
    void multiply_add(uint32_t factor, uint32_t addend)
    {
        uint64_t carry = addend;
        for (auto& limb : limbs_) {
            uint64_t v = static_cast<uint64_t>(limb) * factor + carry;
            limb = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        // Limbs grow only by a nonzero carry, so zero never gains limbs and is_zero can test for
        // emptiness.
        if (carry) limbs_.push_back(static_cast<uint32_t>(carry));
    }

    // Divides in place and returns the remainder.
    uint32_t divide(uint32_t divisor)
    {
        uint64_t remainder = 0;
        for (size_t i = limbs_.size(); i-- > 0;) {
            uint64_t v = (remainder << 32) | limbs_[i];
            // Since remainder < divisor, v / divisor always fits in 32 bits.
            limbs_[i] = static_cast<uint32_t>(v / divisor);
            remainder = v % divisor;
        }
        // Dropping high zero limbs keeps is_zero exact after a division reaches zero.
        while (!limbs_.empty() && limbs_.back() == 0)
            limbs_.pop_back();
        return static_cast<uint32_t>(remainder);
    }

    bool is_zero() const { return limbs_.empty(); }

private:
    std::vector<uint32_t> limbs_;
};

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    // 99 exceeds every base, so any other character fails the digit check.
    return 99;
}

// The largest power of `base` that fits in 32 bits, and its exponent.
std::pair<uint32_t, int> chunk(uint32_t base)
{
    uint64_t power = base;
    int digits = 1;
    // For base 10 this stops at 10^9 with 9 digits, since 10^10 exceeds 32 bits. For base 16 it
    // stops at 16^7 with 7 digits.
    while (power * base <= 0xFFFFFFFFull) {
        power *= base;
        ++digits;
    }
    return {static_cast<uint32_t>(power), digits};
}

}

Result<Json> number_base(const Args& args)
{
    auto from = static_cast<uint32_t>(TRY(args.integer("from", 2, 36, 10)));
    auto to = static_cast<uint32_t>(TRY(args.integer("to", 2, 36, 16)));

    // Full lower-casing: the Kelvin sign becomes the digit "k".
    std::string digits = textutil::to_lower(trim_js_space(args.text()));
    std::string_view rest = digits;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    // The prefix is checked after the sign, and lower-casing makes "0X" match too.
    if ((from == 16 && rest.starts_with("0x")) || (from == 2 && rest.starts_with("0b")) || (from == 8 && rest.starts_with("0o")))
        rest.remove_prefix(2);
    if (rest.empty() || text::utf16_length(rest) > 20000) return fail("Invalid or oversized integer");

    BigNumber value;
    auto [in_power, in_digits] = chunk(from);
    for (size_t i = 0; i < rest.size();) {
        size_t take = std::min<size_t>(in_digits, rest.size() - i);
        uint32_t part = 0, scale = 1;
        for (size_t k = 0; k < take; ++k) {
            int d = digit_value(rest[i + k]);
            if (d >= static_cast<int>(from)) return fail("Invalid digit for base " + std::to_string(from));
            part = part * from + d;
            scale *= from;
        }
        // A short final chunk scales by its own power. "12345678901" in base 10 takes "123456789",
        // then "01", giving 123456789 * 100 + 1.
        value.multiply_add(take == static_cast<size_t>(in_digits) ? in_power : scale, part);
        i += take;
    }

    std::string out;
    auto [out_power, out_digits] = chunk(to);
    constexpr char symbols[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    while (!value.is_zero()) {
        uint32_t part = value.divide(out_power);
        // Every chunk emits exactly out_digits digits, zero-padded, so inner chunks keep their
        // zeros; only the padding of the top chunk is trimmed below.
        for (int k = 0; k < out_digits; ++k) {
            out += symbols[part % to];
            part /= to;
        }
    }
    while (out.size() > 1 && out.back() == '0')
        out.pop_back();
    // Zero input never enters the division loop and leaves out empty.
    if (out.empty()) out = "0";
    // The sign is appended before reversing, so it ends up first; "-0" yields "0" with no sign.
    if (negative && out != "0") out += '-';
    std::reverse(out.begin(), out.end());
    return Json(std::move(out));
}

}
