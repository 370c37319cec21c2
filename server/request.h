#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The head of an HTTP/1.1 request, read from untrusted bytes with hard limits on its size and field count.
namespace larkspan::server {

struct HeadLimits {
    size_t max_bytes = 32 * 1024;
    size_t max_fields = 100;
};

struct RequestHead {
    std::string method;
    std::string target; // origin-form, as sent: path and optional "?query"
    int minor_version = 1;
    std::vector<std::pair<std::string, std::string>> fields; // names in lower case, values trimmed

    // The value of the only field of that name (lower case); nullopt when absent or repeated.
    std::optional<std::string_view> field(std::string_view name) const;
    size_t count(std::string_view name) const;
    std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
    std::string_view query() const;
    // Whether the client asked to keep the connection open afterwards.
    bool keep_alive() const;
};

struct ParsedHead {
    enum class State { Incomplete, Complete, Invalid };
    State state = State::Incomplete;
    RequestHead head;
    size_t consumed = 0; // bytes of the head, blank line included (Complete only)
    int status = 0;      // the refusal to send (Invalid only): 400, 414, 431 or 505
    std::string message;
};

// Reads one request head from the start of `data`. Incomplete means "send more bytes"; it is never the
// answer once `data` holds `limits.max_bytes` bytes or more than `limits.max_fields` fields.
ParsedHead parse_head(std::string_view data, const HeadLimits& limits = {});

// The declared body length: 0 without Content-Length, nullopt when the length is unusable (not digits,
// repeated with different values, absurdly long) or the body is chunked.
std::optional<size_t> content_length(const RequestHead& head);

}
