#include "server/member_text.h"

#include <cstring>

#include "common/json_scan.h"

namespace larkspan::server {

namespace {

// Past the string literal that starts at `p` (on its opening quote); the text is known to be valid.
const char* skip_string(const char* p, const char* end)
{
    ++p;
    for (;;) {
        p = json::find_string_special(p, end);
        if (p >= end) return end;
        if (*p == '"') return p + 1;
        // A backslash and the character it escapes; the rest of a \u escape is plain text.
        p += *p == '\\' ? 2 : 1;
    }
}

// Past the value that starts at `p`, nested ones included.
const char* skip_value(const char* p, const char* end)
{
    if (p < end && *p != '"' && *p != '{' && *p != '[') {
        while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            ++p;
        return p;
    }
    size_t depth = 0;
    while (p < end) {
        char c = *p;
        if (c == '"') {
            p = skip_string(p, end);
            if (depth == 0) return p;
            continue;
        }
        ++p;
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return p;
    }
    return p;
}

}

std::optional<std::string_view> member_text(std::string_view object, std::string_view key)
{
    const char* p = object.data();
    const char* end = p + object.size();
    p = json::skip_white_space(p, end);
    if (p >= end || *p != '{') return std::nullopt;
    std::optional<std::string_view> found;
    for (++p;;) {
        p = json::skip_white_space(p, end);
        if (p >= end || *p != '"') return found;
        const char* name = p + 1;
        p = skip_string(p, end);
        std::string_view written(name, static_cast<size_t>(p - 1 - name));
        if (written.find('\\') != std::string_view::npos) return std::nullopt;
        p = json::skip_white_space(p, end);
        if (p >= end || *p != ':') return std::nullopt;
        p = json::skip_white_space(p + 1, end);
        const char* value = p;
        p = skip_value(p, end);
        if (written == key) found = std::string_view(value, static_cast<size_t>(p - value));
        p = json::skip_white_space(p, end);
        if (p >= end || *p != ',') return found;
        ++p;
    }
}

}
