#include "common/text.h"

namespace larkspan::text {

size_t utf16_length(std::string_view s)
{
    size_t units = 0;
    for (unsigned char c : s) {
        // Every lead byte starts one unit; four-byte sequences need a surrogate pair.
        units += (c & 0xC0) != 0x80;
        units += c >= 0xF0;
    }
    return units;
}

void append_code_point(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Length and minimum value of a sequence starting with `lead`; 0 for a byte that cannot start one.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes at pos; `allow_surrogates` accepts WTF-8. Returns the length used or 0 when invalid.
int decode(std::string_view s, size_t pos, uint32_t& cp, bool allow_surrogates)
{
    auto lead = static_cast<unsigned char>(s[pos]);
    int len = sequence_length(lead);
    if (len == 0 || pos + len > s.size()) return 0;
    if (len == 1) {
        cp = lead;
        return 1;
    }
    cp = lead & (0xFF >> (len + 1));
    for (int i = 1; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF) return 0;
    if (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

}

uint32_t next_code_point(std::string_view s, size_t& pos)
{
    uint32_t cp = 0;
    int len = decode(s, pos, cp, true);
    if (len == 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        uint32_t cp = 0;
        int len = decode(bytes, pos, cp, false);
        if (len == 0) {
            // Skip the maximal prefix of a valid sequence, as the WHATWG decoder does.
            auto lead = static_cast<unsigned char>(bytes[pos]);
            int want = sequence_length(lead);
            size_t skip = 1;
            if (want > 1) {
                unsigned char lo = 0x80, hi = 0xBF;
                if (lead == 0xE0) lo = 0xA0;
                if (lead == 0xED) hi = 0x9F;
                if (lead == 0xF0) lo = 0x90;
                if (lead == 0xF4) hi = 0x8F;
                for (int i = 1; i < want && pos + i < bytes.size(); ++i) {
                    auto c = static_cast<unsigned char>(bytes[pos + i]);
                    if (c < lo || c > hi) break;
                    lo = 0x80, hi = 0xBF;
                    ++skip;
                }
            }
            out += "\xEF\xBF\xBD";
            pos += skip;
            continue;
        }
        out.append(bytes.substr(pos, len));
        pos += len;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        uint32_t cp = 0;
        int len = decode(bytes, pos, cp, false);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

}
