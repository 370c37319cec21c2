#include "common/text.h"
#include "ops/crypto_encoding.h"

namespace larkspan::ops::encoding {

namespace {

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Decodes Base64 digits of either alphabet; nullopt on a stray character or a dangling digit.
std::optional<std::string> decode_sextets(std::string_view s)
{
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 4 * 3 + 2);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : s) {
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}

std::optional<std::string> base64_decode(std::string_view text)
{
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (!is_ascii_space(c)) s.push_back(c);
    if (s.size() % 4 == 0 && !s.empty()) {
        if (s.back() == '=') s.pop_back();
        if (!s.empty() && s.back() == '=') s.pop_back();
    }
    return decode_sextets(s);
}

std::string utf8(const std::string& text)
{
    if (text::is_valid_utf8(text)) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED && i + 2 < text.size()
            && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}
