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

// Milliseconds since 1970 as Date.prototype.toISOString writes them.
std::string iso_time(int64_t ms) { return iso_text(utc_fields(static_cast<double>(ms))); }

using ascii::hex_value;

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
