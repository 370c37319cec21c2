#pragma once
#include <cstdint>
#include <string_view>

// Character tests and trimming over ASCII bytes. Each grammar has its own idea of white space, so
// each set is named after the grammar that defines it rather than folded into one.
namespace larkspan::ops::ascii {

// ASCII white space as HTML, CSS and atob define it: tab, line feed, form feed, carriage return, space.
constexpr bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// White space as C's isspace has it: the HTML set plus vertical tab.
constexpr bool is_c_space(char c) { return is_html_space(c) || c == '\v'; }

// White space of XML and JSON: tab, line feed, carriage return, space.
constexpr bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using SpaceTest = bool (*)(char);

// `s` without leading and trailing characters of the given white-space set.
constexpr std::string_view trim(std::string_view s, SpaceTest is_space)
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The value of a hexadecimal digit of either case, or -1 (a negative char is no digit either).
constexpr int hex_value(uint32_t c)
{
    if (c - '0' < 10) return static_cast<int>(c - '0');
    if ((c | 0x20) - 'a' < 6) return static_cast<int>((c | 0x20) - 'a' + 10);
    return -1;
}

// Removes a leading "+" or "-" from `s`; true when it was "-".
constexpr bool take_sign(std::string_view& s)
{
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    return negative;
}

}
