#include "common/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace larkspan::url {

namespace {

constexpr uint32_t eof = 0xFFFFFFFF;

bool is_ascii_alpha(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(uint32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(uint32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
uint32_t ascii_lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
int hex_value(uint32_t c)
{
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Percent-encode sets, each a superset of the one before.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(uint32_t c, EncodeSet set)
{
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' || c == '{'
            || c == '}';
    case EncodeSet::Userinfo:
        return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
            || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void percent_encode(std::string& out, uint32_t c, EncodeSet set)
{
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    std::string bytes;
    text::append_code_point(bytes, c);
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 15];
    }
}

bool is_special_scheme(std::string_view s)
{
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s, bool normalized)
{
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot(std::string_view s)
{
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}

bool is_double_dot(std::string_view s)
{
    auto lower = [](std::string_view v) {
        std::string r(v);
        for (char& c : r)
            c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        return r;
    };
    if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
    auto l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_forbidden_host(uint32_t c)
{
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain(uint32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- IPv4 ----

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 saturate.
std::optional<uint64_t> ipv4_number(std::string_view s)
{
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    uint64_t value = 0;
    for (char ch : s) {
        int d = hex_value(static_cast<unsigned char>(ch));
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * radix + d;
        if (value > 0xFFFFFFFFFull) value = 0xFFFFFFFFFull;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view s)
{
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }))
        return true;
    return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s)
{
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "."
        + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input)
{
    std::array<uint16_t, 8> address {};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    auto c = [&]() -> uint32_t { return p < input.size() ? static_cast<unsigned char>(input[p]) : eof; };
    if (c() == ':') {
        if (p + 1 >= input.size() || input[p + 1] != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (c() != eof) {
        if (piece == 8) return std::nullopt;
        if (c() == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        uint32_t value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex(c())) {
            value = value * 16 + hex_value(c());
            ++p;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != eof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(c())) return std::nullopt;
                while (is_ascii_digit(c())) {
                    int number = static_cast<int>(c() - '0');
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (c() == ':') {
            ++p;
            if (c() == eof) return std::nullopt;
        } else if (c() != eof) {
            return std::nullopt;
        }
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address)
{
    // The first longest run of two or more zero pieces is compressed to "::".
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", address[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- Hosts ----

std::optional<std::string> domain_to_ascii(const std::string& domain)
{
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    std::string result;
    // An ASCII domain is only lowercased: refusing labels that merely look like Punycode ("xn--") would
    // refuse hosts that browsers reach.
    if (ascii) {
        result = domain;
        for (char& ch : result)
            ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
    } else {
        UErrorCode status = U_ZERO_ERROR;
        static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII
                | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
        if (!idna) return std::nullopt;
        status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        std::string out(domain.size() * 4 + 64, '\0');
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
            static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            info = UIDNA_INFO_INITIALIZER;
            out.assign(n, '\0');
            n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                static_cast<int32_t>(out.size()), &info, &status);
        }
        if (U_FAILURE(status)) return std::nullopt;
        // Hyphen placement and DNS lengths are not checked for URLs.
        constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG
            | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (info.errors & ~ignored) return std::nullopt;
        out.resize(n);
        result = std::move(out);
    }
    if (result.empty()) return std::nullopt;
    for (char ch : result)
        if (is_forbidden_domain(static_cast<unsigned char>(ch))) return std::nullopt;
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool special)
{
    if (!input.empty() && input[0] == '[') {
        if (input.back() != ']') return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (!special) {
        // An opaque host: anything but the forbidden code points, C0 controls and non-ASCII encoded.
        std::string out;
        for (size_t pos = 0; pos < input.size();) {
            uint32_t c = text::next_code_point(input, pos);
            if (is_forbidden_host(c)) return std::nullopt;
            percent_encode(out, c, EncodeSet::C0Control);
        }
        return out;
    }
    auto domain = text::decode_utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (ends_in_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return serialize_ipv4(*address);
    }
    return ascii;
}

}

// ---- The parser ----

class Parser {
public:
    Parser(std::u32string input, const Url* base)
        : input_(std::move(input))
        , base_(base)
    {
    }

    Result<Url> run();

private:
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
        SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
        PathStart, Path, OpaquePath, Query, Fragment,
    };

    uint32_t at(size_t i) const { return i < input_.size() ? input_[i] : eof; }
    bool remaining_starts_with(char32_t c) const { return pointer_ + 1 < input_.size() && input_[pointer_ + 1] == c; }
    // Whether the code points from `i` start with a Windows drive letter.
    bool starts_with_drive_letter(size_t i) const
    {
        if (i + 1 >= input_.size() || !is_ascii_alpha(input_[i]) || (input_[i + 1] != ':' && input_[i + 1] != '|'))
            return false;
        if (i + 2 == input_.size()) return true;
        auto c = input_[i + 2];
        return c == '/' || c == '\\' || c == '?' || c == '#';
    }
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path()
    {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) return;
        if (!path.empty()) path.pop_back();
    }
    void append_buffer_code_point(uint32_t c) { text::append_code_point(buffer_, c); }

    std::u32string input_;
    const Url* base_;
    Url url_;
    size_t pointer_ = 0;
    std::string buffer_;
    size_t buffer_code_points_ = 0;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

Result<Url> Parser::run()
{
    auto invalid = [] { return fail("Invalid URL"); };
    State state = State::SchemeStart;
    for (pointer_ = 0;; ++pointer_) {
        uint32_t c = at(pointer_);
        switch (state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                buffer_ += static_cast<char>(ascii_lower(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer_;
            }
            break;

        case State::Scheme:
            if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                buffer_ += static_cast<char>(ascii_lower(c));
            } else if (c == ':') {
                url_.scheme_ = buffer_;
                buffer_.clear();
                if (url_.scheme_ == "file") {
                    state = State::File;
                } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++pointer_;
                } else {
                    url_.opaque_path_ = std::string();
                    state = State::OpaquePath;
                }
            } else {
                buffer_.clear();
                state = State::NoScheme;
                pointer_ = static_cast<size_t>(-1); // start over from the first code point
            }
            break;

        case State::NoScheme:
            if (!base_ || (base_->has_opaque_path() && c != '#')) return invalid();
            if (base_->has_opaque_path() && c == '#') {
                url_.scheme_ = base_->scheme_;
                url_.opaque_path_ = base_->opaque_path_;
                url_.query_ = base_->query_;
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (base_->scheme_ != "file") {
                state = State::Relative;
                --pointer_;
            } else {
                state = State::File;
                --pointer_;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer_;
            } else {
                state = State::Relative;
                --pointer_;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer_;
            }
            break;

        case State::Relative:
            url_.scheme_ = base_->scheme_;
            if (c == '/') {
                state = State::RelativeSlash;
            } else if (special() && c == '\\') {
                state = State::RelativeSlash;
            } else {
                url_.username_ = base_->username_;
                url_.password_ = base_->password_;
                url_.host_ = base_->host_;
                url_.port_ = base_->port_;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query_.reset();
                    shorten_path();
                    state = State::Path;
                    --pointer_;
                }
            }
            break;

        case State::RelativeSlash:
            if (special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url_.username_ = base_->username_;
                url_.password_ = base_->password_;
                url_.host_ = base_->host_;
                url_.port_ = base_->port_;
                state = State::Path;
                --pointer_;
            }
            break;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining_starts_with('/')) ++pointer_;
            else --pointer_;
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer_;
            }
            break;

        case State::Authority:
            if (c == '@') {
                if (at_sign_seen_) buffer_.insert(0, "%40");
                at_sign_seen_ = true;
                for (size_t pos = 0; pos < buffer_.size();) {
                    uint32_t cp = text::next_code_point(buffer_, pos);
                    if (cp == ':' && !password_token_seen_) {
                        password_token_seen_ = true;
                        continue;
                    }
                    percent_encode(password_token_seen_ ? url_.password_ : url_.username_, cp, EncodeSet::Userinfo);
                }
                buffer_.clear();
                buffer_code_points_ = 0;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen_ && buffer_.empty()) return invalid();
                pointer_ -= buffer_code_points_ + 1;
                buffer_.clear();
                buffer_code_points_ = 0;
                state = State::Host;
            } else {
                append_buffer_code_point(c);
                ++buffer_code_points_;
            }
            break;

        case State::Host:
            if (c == ':' && !inside_brackets_) {
                if (buffer_.empty()) return invalid();
                auto host = parse_host(buffer_, special());
                if (!host) return invalid();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state = State::Port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --pointer_;
                if (special() && buffer_.empty()) return invalid();
                auto host = parse_host(buffer_, special());
                if (!host) return invalid();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets_ = true;
                if (c == ']') inside_brackets_ = false;
                append_buffer_code_point(c);
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                buffer_ += static_cast<char>(c);
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer_.empty()) {
                    uint32_t port = 0;
                    for (char d : buffer_) {
                        port = port * 10 + (d - '0');
                        if (port > 65535) return invalid();
                    }
                    if (static_cast<int>(port) == default_port(url_.scheme_)) url_.port_.reset();
                    else url_.port_ = static_cast<uint16_t>(port);
                    buffer_.clear();
                }
                state = State::PathStart;
                --pointer_;
            } else {
                return invalid();
            }
            break;

        case State::File:
            url_.scheme_ = "file";
            url_.host_ = std::string();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base_ && base_->scheme_ == "file") {
                url_.host_ = base_->host_;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query_.reset();
                    if (!starts_with_drive_letter(pointer_)) shorten_path();
                    else url_.path_.clear();
                    state = State::Path;
                    --pointer_;
                }
            } else {
                state = State::Path;
                --pointer_;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base_ && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    if (!starts_with_drive_letter(pointer_) && !base_->path_.empty()
                        && is_windows_drive_letter(base_->path_[0], true))
                        url_.path_.push_back(base_->path_[0]);
                }
                state = State::Path;
                --pointer_;
            }
            break;

        case State::FileHost:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer_;
                if (is_windows_drive_letter(buffer_, false)) {
                    // The drive letter stays in the buffer and becomes the first path segment.
                    state = State::Path;
                } else if (buffer_.empty()) {
                    url_.host_ = std::string();
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer_, true);
                    if (!host) return invalid();
                    if (*host == "localhost") host = std::string();
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state = State::PathStart;
                }
            } else {
                append_buffer_code_point(c);
            }
            break;

        case State::PathStart:
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --pointer_;
            } else if (c == '?') {
                url_.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c != eof) {
                state = State::Path;
                if (c != '/') --pointer_;
            }
            break;

        case State::Path:
            if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot(buffer_)) {
                    shorten_path();
                    if (!slash) url_.path_.emplace_back();
                } else if (is_single_dot(buffer_) && !slash) {
                    url_.path_.emplace_back();
                } else if (!is_single_dot(buffer_)) {
                    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_, false))
                        buffer_[1] = ':';
                    url_.path_.push_back(buffer_);
                }
                buffer_.clear();
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                }
            } else {
                percent_encode(buffer_, c, EncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                url_.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c == ' ') {
                // A space right before the query or fragment is encoded so that serialising and parsing
                // again cannot strip it as trailing space.
                bool last = remaining_starts_with('?') || remaining_starts_with('#');
                *url_.opaque_path_ += last ? "%20" : " ";
            } else if (c != eof) {
                percent_encode(*url_.opaque_path_, c, EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == '#' || c == eof) {
                auto set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                for (size_t pos = 0; pos < buffer_.size();)
                    percent_encode(*url_.query_, text::next_code_point(buffer_, pos), set);
                buffer_.clear();
                if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                }
            } else {
                append_buffer_code_point(c);
            }
            break;

        case State::Fragment:
            if (c != eof) percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
            break;
        }
        // The machine stops once a state has handled the end of input without stepping back.
        if (pointer_ == input_.size()) break;
    }
    return std::move(url_);
}

Result<Url> parse(std::string_view input, const Url* base)
{
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::u32string code_points;
    code_points.reserve(end - begin);
    for (size_t pos = begin; pos < end;) {
        uint32_t c = text::next_code_point(input, pos);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD; // a lone surrogate is not a scalar value
        code_points.push_back(c);
    }
    return Parser(std::move(code_points), base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

int default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

std::string Url::host() const
{
    if (!host_) return {};
    return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::pathname() const
{
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (auto const& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const
{
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host();
    }
    // "/." keeps a path that starts with an empty segment from reading as a host.
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const
{
    if (scheme_ == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
        return scheme_ + "://" + host();
    return "null";
}

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1]))
            && is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16
                + hex_value(static_cast<unsigned char>(input[i + 2])));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        for (char& ch : plus)
            if (ch == '+') ch = ' ';
        return text::decode_utf8_lossy(percent_decode(plus));
    };
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        auto sequence = query.substr(start, amp - start);
        if (!sequence.empty()) {
            size_t eq = sequence.find('=');
            if (eq == std::string_view::npos) pairs.emplace_back(decode(sequence), std::string());
            else pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return pairs;
}

}
