/*
 * String checks used around the package check: locale fallback, a definition's "<id>@<version>"
 * key, and hand-written matchers for the patterns stated in package.h. The matchers compare single
 * bytes, so any non-ASCII byte fails their character tests.
 */
#include "packages/package.h"

namespace larkspan::packages {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits starting at `pos`; advances past them.
bool digit_run(std::string_view s, size_t& pos)
{
    size_t start = pos;
    while (pos < s.size() && is_digit(s[pos]))
        ++pos;
    return pos > start;
}

}

// For example, locale "zh-CN" with only an "en" member yields the English text; non-string members
// are skipped like missing ones.
std::string localise(const Json* text, std::string_view locale)
{
    if (!text) return {};
    if (auto const* own = text->get(locale); own && own->is_string()) return own->as_string();
    if (auto const* en = text->get("en"); en && en->is_string()) return en->as_string();
    return {};
}

std::string tool_key(const Json& definition)
{
    auto text = [&](std::string_view key) {
        auto const* member = definition.get(key);
        return member && member->is_string() ? member->as_string() : std::string();
    };
    // Missing or non-string members become empty, so a definition with neither yields "@".
    return text("id") + "@" + text("version");
}

bool is_binding_name(std::string_view name)
{
    if (name.empty() || !is_ascii_letter(name[0])) return false;
    for (char c : name)
        if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '.' && c != '-') return false;
    // Each dotted segment becomes a property name when the path is read, so the ones that
    // reach an object's prototype machinery are refused.
    size_t start = 0;
    // The <= bound also visits the segment after the last dot, empty when the name ends in ".";
    // "a.__proto__" checks "a", then "__proto__", and is refused.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        auto segment = name.substr(start, dot - start);
        if (segment == "__proto__" || segment == "prototype" || segment == "constructor") return false;
        start = dot + 1;
    }
    return true;
}

bool is_package_id(std::string_view id)
{
    std::string_view rest;
    // 9 and 5 are the lengths of "official." and "user.".
    if (id.starts_with("official.")) rest = id.substr(9);
    else if (id.starts_with("user.")) rest = id.substr(5);
    else return false;
    // 101 is the leading character plus at most 100 more, as in the pattern.
    if (rest.empty() || rest.size() > 101) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c); };
    if (!lower_or_digit(rest[0])) return false;
    for (char c : rest.substr(1))
        if (!lower_or_digit(c) && c != '.' && c != '-') return false;
    return true;
}

bool is_version(std::string_view version)
{
    size_t pos = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (pos >= version.size() || version[pos] != '.') return false;
            ++pos;
        }
        if (!digit_run(version, pos)) return false;
    }
    return pos == version.size();
}

}
