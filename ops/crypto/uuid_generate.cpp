#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <openssl/rand.h>

#include "common/random.h"
#include "common/text.h"
#include "ops/crypto/uuid.h"
#include "ops/operation.h"
#include "ops/support/civil_date.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

using uuid::crockford;
using uuid::gregorian_offset_ms;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// RAND_bytes fails only when the system offers no entropy at all; the call then fails as a whole.
struct Random {
    bool failed = false;

    void bytes(uint8_t* out, size_t n)
    {
        if (RAND_bytes(out, int(n)) != 1) failed = true;
    }

    template<typename T>
    T value()
    {
        T v {};
        bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
        return v;
    }
};

std::string format_uuid(const uint8_t (&b)[16])
{
    return larkspan::random::uuid_text(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

void put_be(uint8_t* out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = uint8_t(value);
}

// State of the time-based generators, kept for the life of the worker process.
struct Clock {
    std::mutex mutex;
    // Version 1.
    bool v1_ready = false;
    int64_t v1_last_ms = 0;
    uint32_t v1_counter = 0;
    uint16_t clock_sequence = 0;
    uint8_t node[6] = {};
    // Version 7.
    bool v7_ready = false;
    int64_t v7_last_ms = 0;
    uint32_t v7_counter = 0;

    void new_v1_identity(Random& random)
    {
        clock_sequence = random.value<uint16_t>() & 0x3FFF;
        random.bytes(node, 6);
        node[0] |= 0x01;
    }
};

Clock& clock_state()
{
    static Clock clock;
    return clock;
}

std::string uuid_v4(Random& random)
{
    uint8_t b[16];
    random.bytes(b, 16);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    return format_uuid(b);
}

std::string uuid_v1(Clock& c, Random& random)
{
    int64_t ms = now_ms();
    if (!c.v1_ready) {
        c.new_v1_identity(random);
        c.v1_ready = true;
        c.v1_last_ms = ms;
        c.v1_counter = 0;
    } else if (ms > c.v1_last_ms) {
        c.v1_last_ms = ms;
        c.v1_counter = 0;
    } else if (ms < c.v1_last_ms) {
        c.new_v1_identity(random);
        c.v1_last_ms = ms;
        c.v1_counter = 0;
    } else if (++c.v1_counter == 10'000) {
        c.new_v1_identity(random);
        c.v1_counter = 0;
    }
    uint64_t timestamp = uint64_t(ms + gregorian_offset_ms) * 10'000 + c.v1_counter;
    uint8_t b[16];
    put_be(b, timestamp & 0xFFFFFFFF, 4);
    put_be(b + 4, (timestamp >> 32) & 0xFFFF, 2);
    put_be(b + 6, ((timestamp >> 48) & 0x0FFF) | 0x1000, 2);
    put_be(b + 8, c.clock_sequence | 0x8000, 2);
    std::copy(c.node, c.node + 6, b + 10);
    return format_uuid(b);
}

std::string uuid_v7(Clock& c, Random& random)
{
    int64_t ms = now_ms();
    if (!c.v7_ready || ms > c.v7_last_ms) {
        c.v7_ready = true;
        c.v7_last_ms = ms;
        c.v7_counter = random.value<uint32_t>() & 0x7FFFFFFF;
    } else if (++c.v7_counter == 0) {
        // Same millisecond (or the clock went back): the counter moves on, and on wrapping the time does.
        ++c.v7_last_ms;
    }
    uint8_t b[16];
    random.bytes(b, 16);
    put_be(b, uint64_t(c.v7_last_ms) & 0xFFFFFFFFFFFF, 6);
    uint32_t counter = c.v7_counter;
    b[6] = uint8_t(0x70 | (counter >> 28));
    b[7] = uint8_t(counter >> 20);
    b[8] = uint8_t(0x80 | ((counter >> 14) & 0x3F));
    b[9] = uint8_t(counter >> 6);
    b[10] = uint8_t((counter << 2) | (b[10] & 0x03));
    return format_uuid(b);
}

std::string ulid(Random& random_source)
{
    uint64_t ms = uint64_t(now_ms()) & 0xFFFFFFFFFFFF;
    std::string out(26, '0');
    for (int i = 9; i >= 0; --i, ms >>= 5)
        out[size_t(i)] = crockford[ms & 31];
    uint8_t random[16];
    random_source.bytes(random, 16);
    for (int i = 0; i < 16; ++i)
        out[size_t(10 + i)] = crockford[random[i] & 31];
    return out;
}

}

Result<Json> uuid_generate(const Args& args)
{
    double requested = 1;
    if (auto const* member = args.get("count")) requested = to_number(*member);
    if (std::isnan(requested) || requested == 0) requested = 1;
    requested = std::trunc(std::clamp(requested, 1.0, 10'000.0));
    size_t count = size_t(requested);

    std::string kind = args.string("kind");
    std::string out;
    auto& clock = clock_state();
    std::lock_guard lock(clock.mutex);
    Random random;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '\n';
        if (kind == "v1")
            out += uuid_v1(clock, random);
        else if (kind == "v7")
            out += uuid_v7(clock, random);
        else if (kind == "ulid")
            out += ulid(random);
        else
            out += uuid_v4(random);
    }
    if (random.failed) return fail("The system's random generator is not available");
    return Json(std::move(out));
}

}
