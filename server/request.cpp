#include "server/request.h"

#include <algorithm>
#include <cctype>

namespace larkspan::server {

namespace {

bool is_token_char(unsigned char c)
{
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII, space, tab and bytes of other encodings; never a control character.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

ParsedHead invalid(int status, std::string message)
{
    ParsedHead parsed;
    parsed.state = ParsedHead::State::Invalid;
    parsed.status = status;
    parsed.message = std::move(message);
    return parsed;
}

bool parse_request_line(std::string_view line, RequestHead& head, ParsedHead& error)
{
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) {
        error = invalid(400, "Malformed request line");
        return false;
    }
    auto method = line.substr(0, first);
    auto target = line.substr(first + 1, last - first - 1);
    auto version = line.substr(last + 1);
    if (method.empty() || method.size() > 16 || !std::ranges::all_of(method, is_token_char)) {
        error = invalid(400, "Malformed method");
        return false;
    }
    if (!version.starts_with("HTTP/") || version.size() != 8 || version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[5]))
        || !std::isdigit(static_cast<unsigned char>(version[7]))) {
        error = invalid(400, "Malformed HTTP version");
        return false;
    }
    if (version[5] != '1') {
        error = invalid(505, "HTTP version not supported");
        return false;
    }
    // Only the origin form ("/path?query") names a resource of ours; visible ASCII only.
    if (target.empty() || target.front() != '/'
        || !std::ranges::all_of(target, [](unsigned char c) { return c > 0x20 && c < 0x7f; })) {
        error = invalid(400, "Malformed request target");
        return false;
    }
    head.method = method;
    head.target = target;
    head.minor_version = version[7] - '0';
    return true;
}

bool has_token(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        auto end = list.find(',');
        auto item = trim(list.substr(0, end));
        if (item.size() == token.size()
            && std::ranges::equal(item, token, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

}

std::optional<std::string_view> RequestHead::field(std::string_view name) const
{
    std::optional<std::string_view> found;
    for (auto const& [n, v] : fields) {
        if (n != name) continue;
        if (found) return std::nullopt;
        found = v;
    }
    return found;
}

size_t RequestHead::count(std::string_view name) const
{
    return std::ranges::count_if(fields, [&](auto const& f) { return f.first == name; });
}

std::string_view RequestHead::query() const
{
    auto mark = target.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

bool RequestHead::keep_alive() const
{
    auto connection = field("connection").value_or("");
    if (minor_version == 0) return has_token(connection, "keep-alive");
    return !has_token(connection, "close") && count("connection") <= 1;
}

ParsedHead parse_head(std::string_view data, const HeadLimits& limits)
{
    auto window = data.substr(0, limits.max_bytes);
    size_t pos = 0;
    // A client may send blank lines between requests; they are not part of the head.
    while (pos < window.size() && (window[pos] == '\n' || (window[pos] == '\r' && pos + 1 < window.size() && window[pos + 1] == '\n')))
        pos += window[pos] == '\r' ? 2 : 1;

    ParsedHead parsed;
    bool have_request_line = false;
    while (true) {
        auto end = window.find('\n', pos);
        if (end == std::string_view::npos) break;
        auto line = window.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return invalid(400, "Stray carriage return in the request head");
        pos = end + 1;
        if (!have_request_line) {
            if (!parse_request_line(line, parsed.head, parsed)) return parsed;
            have_request_line = true;
            continue;
        }
        if (line.empty()) {
            parsed.state = ParsedHead::State::Complete;
            parsed.consumed = pos;
            return parsed;
        }
        if (parsed.head.fields.size() == limits.max_fields) return invalid(431, "Too many header fields");
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos || !std::ranges::all_of(line.substr(0, colon), is_token_char))
            return invalid(400, "Malformed header field");
        auto value = line.substr(colon + 1);
        if (!std::ranges::all_of(value, is_value_char)) return invalid(400, "Malformed header field");
        parsed.head.fields.emplace_back(lower(line.substr(0, colon)), std::string(trim(value)));
    }
    if (data.size() >= limits.max_bytes) {
        if (!have_request_line) return invalid(414, "Request line too long");
        return invalid(431, "Request head too large");
    }
    // Only whole lines were read; the rest arrives later.
    return ParsedHead {};
}

std::optional<size_t> content_length(const RequestHead& head)
{
    if (head.count("transfer-encoding") > 0) return std::nullopt;
    if (head.count("content-length") == 0) return 0;
    auto value = head.field("content-length");
    if (!value || value->empty() || value->size() > 15 || !std::ranges::all_of(*value, [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    size_t length = 0;
    for (char c : *value)
        length = length * 10 + static_cast<size_t>(c - '0');
    return length;
}

}
