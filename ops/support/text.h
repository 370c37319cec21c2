#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <unicode/ustring.h>

#include "common/result.h"
#include "common/text.h"
#include "ops/operation.h"

// Small helpers shared by the text and encoding operations.
namespace larkspan::ops::textutil {

// True for the three-byte WTF-8 form of a lone surrogate at `i` (ED A0..BF xx).
inline bool surrogate_at(std::string_view s, size_t i)
{
    return static_cast<unsigned char>(s[i]) == 0xED && i + 1 < s.size()
        && static_cast<unsigned char>(s[i + 1]) >= 0xA0;
}

inline bool has_lone_surrogate(std::string_view s)
{
    const char* p = s.data();
    const char* end = p + s.size();
    while ((p = static_cast<const char*>(std::memchr(p, 0xED, end - p)))) {
        if (surrogate_at(s, p - s.data())) return true;
        ++p;
    }
    return false;
}

// The UTF-8 bytes of a text, as TextEncoder gives them: a lone surrogate becomes U+FFFD.
inline std::string utf8_bytes(std::string_view wtf8)
{
    if (!has_lone_surrogate(wtf8)) return std::string(wtf8);
    std::string out;
    out.reserve(wtf8.size());
    for (size_t i = 0; i < wtf8.size();) {
        if (surrogate_at(wtf8, i)) {
            out += "\xEF\xBF\xBD";
            i += 3;
        } else {
            out += wtf8[i++];
        }
    }
    return out;
}

// Strict UTF-8 validation (no surrogates, no overlong forms).
inline bool valid_utf8(std::string_view bytes)
{
    return text::is_valid_utf8(bytes);
}

// Bytes as text by strict UTF-8; an invalid sequence fails with the decoder's message.
inline Result<std::string> strict_utf8(std::string bytes)
{
    if (!valid_utf8(bytes)) return fail("The encoded data was not valid for encoding utf-8");
    return bytes;
}

// Sets the size for a buffer the caller fills completely. A plain resize: libstdc++ 12's
// resize_and_overwrite left stray bytes at the end of results.
inline void resize_uninitialized(std::string& s, size_t size)
{
    s.resize(size);
}

inline bool has_non_ascii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// WTF-8 to UTF-16; lone surrogates stay lone code units, as in a JavaScript string.
inline std::u16string to_utf16(std::string_view wtf8)
{
    std::u16string out;
    out.reserve(wtf8.size());
    for (size_t pos = 0; pos < wtf8.size();) {
        uint32_t cp = text::next_code_point(wtf8, pos);
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// UTF-16 to WTF-8; a surrogate pair joins, a lone surrogate is kept as is.
inline std::string from_utf16(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        text::append_code_point(out, u);
    }
    return out;
}

// Locale-independent full case mapping, as String.prototype.toUpperCase/toLowerCase do.
inline std::u16string change_case(std::u16string_view in, bool upper)
{
    std::u16string out(in.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        auto* dest = reinterpret_cast<UChar*>(out.data());
        auto* src = reinterpret_cast<const UChar*>(in.data());
        int32_t n = upper ? u_strToUpper(dest, static_cast<int32_t>(out.size()), src, static_cast<int32_t>(in.size()), "", &status)
                          : u_strToLower(dest, static_cast<int32_t>(out.size()), src, static_cast<int32_t>(in.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(n, u'\0');
            continue;
        }
        if (U_FAILURE(status)) return std::u16string(in);
        out.resize(n);
        return out;
    }
    return std::u16string(in);
}

inline std::string to_upper(std::string_view wtf8)
{
    return from_utf16(change_case(to_utf16(wtf8), true));
}

inline std::string to_lower(std::string_view wtf8)
{
    if (!has_non_ascii(wtf8)) {
        std::string out(wtf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    return from_utf16(change_case(to_utf16(wtf8), false));
}

}
