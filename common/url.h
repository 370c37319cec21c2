#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// A WHATWG URL: the parser, the record and its serialisations, as a browser's URL class has them.
namespace larkspan::url {

class Url {
public:
    // The accessors of the URL class: serialised and percent-encoded as stored.
    std::string href() const;
    std::string protocol() const { return scheme_ + ":"; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;
    std::string hostname() const { return host_ ? *host_ : std::string(); }
    std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
    std::string pathname() const;
    std::string search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
    std::string hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }
    std::string origin() const;

    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    // The query without "?" (nullopt when the URL has none).
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    std::optional<uint16_t> port_number() const { return port_; }

private:
    friend class Parser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_; // serialised: domain, dotted IPv4, "[IPv6]", opaque host or ""
    std::optional<uint16_t> port_;    // nullopt when absent or the scheme's default
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses `input` (WTF-8; lone surrogates read as U+FFFD) against an optional base URL.
// Fails with "Invalid URL".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The scheme's default port, or -1 (special schemes other than "file" have one).
int default_port(std::string_view scheme);

// Percent-decodes bytes; "%" not followed by two hexadecimal digits stays as written.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded parsing: name and value pairs in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

}
