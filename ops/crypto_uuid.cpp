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
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int64_t gregorian_offset_ms = 12'219'292'800'000;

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

// Milliseconds since 1970 as Date.prototype.toISOString writes them.
std::string iso_time(int64_t ms)
{
    int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
    int64_t in_day = ms - days * 86'400'000;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char year[16];
    if (y >= 0 && y <= 9999)
        std::snprintf(year, sizeof year, "%04d", int(y));
    else
        std::snprintf(year, sizeof year, "%c%06d", y < 0 ? '-' : '+', int(y < 0 ? -y : y));
    char out[64];
    std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02d.%03dZ", year, int(m), int(d), int(in_day / 3'600'000),
        int(in_day / 60'000 % 60), int(in_day / 1000 % 60), int(in_day % 1000));
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<Json> decode_ulid(std::string_view text)
{
    // Read from the tenth character back, so the rightmost bad character is the one named.
    std::vector<uint32_t> head;
    for (size_t pos = 0; head.size() < 10 && pos < text.size();)
        head.push_back(text::next_code_point(text, pos));
    double value = 0, scale = 1;
    for (size_t i = head.size(); i-- > 0;) {
        uint32_t c = head[i];
        if (c >= 'a' && c <= 'z') c -= 32;
        auto index = c < 128 ? crockford.find(char(c)) : std::string_view::npos;
        if (index == std::string_view::npos) {
            std::string character;
            text::append_code_point(character, c);
            return fail("Time decode error: Invalid character: " + character + " (DEC_TIME_CHAR)");
        }
        value += double(index) * scale;
        scale *= 32;
    }
    constexpr double max_time = 281474976710655.0;
    if (value > max_time)
        return fail("Malformed ULID: timestamp too large: " + json::number_to_string(value) + " (DEC_TIME_MALFORMED)");
    JsonObject out;
    out.append("type", "ULID");
    out.append("time", iso_time(int64_t(value)));
    out.append("timestamp", value);
    return Json(std::move(out));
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

Result<Json> uuid_decode(const Args& args)
{
    const std::string& text = args.text();
    if (text::utf16_length(text) == 26) return decode_ulid(text);

    constexpr std::string_view invalid = "Invalid UUID / ULID";
    if (text.size() != 36) return fail(std::string(invalid));
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return fail(std::string(invalid));
            continue;
        }
        int high = hex_value(text[i]), low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return fail(std::string(invalid));
        bytes[n++] = uint8_t(high << 4 | low);
        ++i;
    }
    bool nil = std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
    bool max = std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0xFF; });
    int version = bytes[6] >> 4;
    if (!nil && !max && (version < 1 || version > 8 || (bytes[8] & 0xC0) != 0x80)) return fail(std::string(invalid));

    std::string lower;
    for (char c : text)
        lower += (c >= 'A' && c <= 'F') ? char(c + 32) : c;
    std::string raw;
    for (char c : lower)
        if (c != '-') raw += c;

    std::string time;
    if (!nil && !max && version == 1) {
        uint64_t timestamp = uint64_t(bytes[6] & 0x0F) << 56 | uint64_t(bytes[7]) << 48 | uint64_t(bytes[4]) << 40
            | uint64_t(bytes[5]) << 32 | uint64_t(bytes[0]) << 24 | uint64_t(bytes[1]) << 16 | uint64_t(bytes[2]) << 8
            | bytes[3];
        time = iso_time(int64_t(timestamp / 10'000) - gregorian_offset_ms);
    } else if (!nil && !max && version == 7) {
        uint64_t ms = 0;
        for (int i = 0; i < 6; ++i)
            ms = ms << 8 | bytes[i];
        time = iso_time(int64_t(ms));
    }

    JsonObject out;
    out.append("standard", lower);
    out.append("raw", raw);
    out.append("version", version);
    out.append("variant", (bytes[8] & 0xC0) == 0x80 ? "RFC 4122" : "Other");
    out.append("time", time);
    out.append("node", !nil && !max && version == 1 ? text.substr(24) : std::string());
    return Json(std::move(out));
}

}
