#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Texts are held as WTF-8: UTF-8 that may also carry lone surrogates (as JavaScript strings can).
namespace larkspan::text {

// Length in UTF-16 code units, the unit every length limit counts.
size_t utf16_length(std::string_view wtf8);

// Appends the code point (or lone surrogate) as WTF-8.
void append_code_point(std::string& out, uint32_t cp);

// Decodes one code point at `pos` (advancing it). Invalid bytes decode as U+FFFD, one byte at a time.
uint32_t next_code_point(std::string_view s, size_t& pos);

// Bytes as UTF-8, replacing every invalid sequence with U+FFFD (what a browser's TextDecoder does).
std::string decode_utf8_lossy(std::string_view bytes);

// A WTF-8 text as UTF-8 the way a browser's TextEncoder writes it: a lone surrogate becomes U+FFFD.
std::string encode_utf8(std::string_view wtf8);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// Appends `in` as HTML text or a quoted attribute value: & < > " ' as character references.
void append_html_escaped(std::string& out, std::string_view in);

}
