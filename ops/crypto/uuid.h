#pragma once
#include <cstdint>
#include <string_view>

// What uuid.generate and uuid.decode agree on.
namespace larkspan::ops::uuid {

// The ULID alphabet (Crockford's Base32).
constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// From the Gregorian reform (1582-10-15), where version 1 timestamps start, to 1970.
constexpr int64_t gregorian_offset_ms = 12'219'292'800'000;

}
