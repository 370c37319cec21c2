#include "common/encoding.h"

#include <cstdint>

namespace larkspan::encoding {

namespace {

constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { Keep, Drop };

std::string encode(std::string_view bytes, std::string_view alphabet, Padding padding)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        if (i + 1 < bytes.size()) out += alphabet[(group >> 6) & 63];
        else if (padding == Padding::Keep) out += '=';
        if (i + 2 < bytes.size()) out += alphabet[group & 63];
        else if (padding == Padding::Keep) out += '=';
    }
    return out;
}

int sextet(char c)
{
    auto at = standard.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}

std::string hex(std::string_view bytes, Letters letters)
{
    const char* digits = letters == Letters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard, Padding::Keep); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_safe, Padding::Drop); }

Result<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0) return fail(std::string(base64_error));
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int value = sextet(text[i]);
        if (value < 0) return fail(std::string(base64_error));
        group = (group << 6) | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
        }
    }
    // The bits a padded group leaves unused must be zero, so every byte string has one encoding.
    if (padding == 1) {
        if (group & 0x3) return fail(std::string(base64_error));
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    } else if (padding == 2) {
        if (group & 0xF) return fail(std::string(base64_error));
        out += static_cast<char>(group >> 4);
    }
    return out;
}

}
