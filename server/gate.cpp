/*
 * Decides web mode's answer from a request head alone, before any body is read. It refuses any
 * Host other than the two loopback spellings of our port. Core calls must then pass, in order, a
 * method, origin, launch-key and command-name check, and passing all four returns nullopt so the
 * body is read. Other requests that carry a "key" query field are answered by the key exchange
 * redirect; the rest are served from Assets, as stored Brotli or decompressed. The file also
 * builds the fixed security fields and reads Accept-Encoding.
 */
#include "server/gate.h"

#include <algorithm>
#include <cctype>

#include "common/digest.h"
#include "common/url.h"

namespace larkspan::server {

namespace {

Response text(int status, std::string body)
{
    Response response;
    response.status = status;
    response.fields = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
    response.body = std::move(body);
    return response;
}

Response json_refusal(int status, std::string_view message)
{
    Response response;
    response.status = status;
    response.fields = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    response.body = R"({"error":")" + std::string(message) + R"("})";
    return response;
}

Response not_allowed(std::string allow)
{
    auto response = text(405, "Method not allowed");
    response.fields.emplace_back("Allow", std::move(allow));
    return response;
}

bool is_command_name(std::string_view name)
{
    // An empty name, digits, capitals or a further "/" all fail, so "/core/" and "/core/a/b" both
    // get 404.
    return !name.empty() && std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// A query part put back into a Location: bytes that could end the query or change the address's meaning
// ("#", "\", spaces, quotes) are percent-encoded.
std::string query_safe(std::string_view part)
{
    // Characters in this set pass through unchanged. "%" is among them, so a part that is already
    // percent-encoded is not encoded a second time.
    static constexpr std::string_view kept = "-._~%!$&'()*+,;=:@/?";
    std::string out;
    for (unsigned char c : part) {
        if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            out += '%';
            // The high nibble is written first: a space (0x20) becomes "%20" and "#" (0x23)
            // becomes "%23".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

constexpr std::string_view open_printed = "Open the address that larkspan serve printed.";

}

Fields security_fields(const std::string& content_security_policy)
{
    return {
        {"Content-Security-Policy", content_security_policy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        // No other page may hold a handle to ours or embed our files.
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        // Devices and features the front end never uses; the clipboard stays allowed.
        {"Permissions-Policy",
            "accelerometer=(), autoplay=(), camera=(), display-capture=(), encrypted-media=(), fullscreen=(), geolocation=(), "
            "gyroscope=(), hid=(), idle-detection=(), magnetometer=(), microphone=(), midi=(), payment=(), "
            "picture-in-picture=(), publickey-credentials-get=(), screen-wake-lock=(), serial=(), sync-xhr=(), usb=(), "
            "xr-spatial-tracking=()"},
    };
}

bool accepts_brotli(std::string_view accept_encoding)
{
    auto trim = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
            t.remove_suffix(1);
        return t;
    };
    while (!accept_encoding.empty()) {
        auto end = accept_encoding.find(',');
        auto item = accept_encoding.substr(0, end);
        auto semicolon = item.find(';');
        // Only the first item whose coding is "br" decides the answer, and the coding is compared
        // byte for byte after trimming.
        if (trim(item.substr(0, semicolon)) == "br") {
            if (semicolon == std::string_view::npos) return true;
            auto param = trim(item.substr(semicolon + 1));
            if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
            // "q=0", "q=0.0", "q=0.000": explicitly refused.
            auto weight = param.substr(2);
            // Worked cases: "q=0.5" keeps the front '0' but contains '5', so it is true; "q=0.00"
            // has only zeros and dots, so it is false; "q=1" and a bare "q=" are true.
            return weight.empty() || weight.front() != '0' || weight.find_first_not_of("0.") != std::string_view::npos;
        }
        // Once there are no commas left, no item named Brotli, and the answer is false.
        if (end == std::string_view::npos) break;
        accept_encoding.remove_prefix(end + 1);
    }
    return false;
}

// Host and Origin are compared exactly against these two strings, so the port must appear in them.
Gate::Gate(int port, std::string key, Assets& assets)
    : host_("127.0.0.1:" + std::to_string(port))
    , localhost_("localhost:" + std::to_string(port))
    , key_(std::move(key))
    , assets_(assets)
{
}

bool Gate::own_host(const RequestHead& head) const
{
    auto host = head.field("host");
    return host && (*host == host_ || *host == localhost_);
}

bool Gate::own_origin(const RequestHead& head) const
{
    auto origin = head.field("origin");
    return origin && (*origin == "http://" + host_ || *origin == "http://" + localhost_);
}

bool Gate::has_key(const RequestHead& head) const
{
    auto key = head.field(key_field);
    // An empty launch key never matches, so a Gate built without one refuses every core call.
    return key && !key_.empty() && digest::constant_time_equal(*key, key_);
}

std::optional<Response> Gate::on_head(const RequestHead& head) const
{
    // A page of any site can make a browser send requests here; a rebound name is refused by its Host.
    if (!own_host(head)) return text(403, "Forbidden host");
    auto path = head.path();
    // The checks run in a fixed order. A wrong method therefore gets 405 before origin or key is
    // looked at, and a bad command name gets 404 only for a caller that holds the key.
    if (path.starts_with("/core/")) {
        if (head.method != "POST") return not_allowed("POST");
        if (!own_origin(head)) return json_refusal(403, "Forbidden origin");
        if (!has_key(head)) return json_refusal(403, open_printed);
        // This takes the part after "/core/".
        if (!is_command_name(path.substr(6))) return json_refusal(404, "Unknown command");
        return std::nullopt;
    }
    if (head.method != "GET" && head.method != "HEAD") return not_allowed("GET, HEAD");
    // A "key" field anywhere in the query triggers the exchange, whatever the path.
    for (auto const& [name, value] : url::parse_form(head.query()))
        if (name == "key") return exchange_key(head);
    return serve_file(head);
}

Response Gate::exchange_key(const RequestHead& head) const
{
    std::string rest;
    int keys = 0;
    bool right = false;
    auto query = head.query();
    // The query is split on "&" by hand so that each part can be decoded on its own to test for
    // "key", while every other part is copied back in its raw form through query_safe.
    while (true) {
        auto end = query.find('&');
        auto part = query.substr(0, end);
        auto pairs = url::parse_form(part);
        if (!pairs.empty() && pairs.front().first == "key") {
            ++keys;
            right = !key_.empty() && digest::constant_time_equal(pairs.front().second, key_);
        } else if (!part.empty()) {
            rest += (rest.empty() ? "?" : "&") + query_safe(part);
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    // There must be exactly one key and it must match. "?key=K&key=K" is refused even when both
    // copies are right.
    if (keys != 1 || !right) return text(403, "Wrong key. " + std::string(open_printed));
    // Always the root of this origin, whatever path was asked for: the page is the same everywhere.
    auto response = text(303, "");
    // For example, "/x?a=1&key=K" redirects to "/?a=1#key=K": the path is dropped and the key
    // moves into the fragment.
    response.fields.emplace_back("Location", "/" + rest + "#key=" + key_);
    return response;
}

Response Gate::serve_file(const RequestHead& head) const
{
    auto path = head.path();
    // The leading "/" is dropped: "/assets/x.js" looks up "assets/x.js".
    auto name = path.substr(1);
    if (path == "/") {
        name = framed_index;
        for (auto const& [field, value] : url::parse_form(head.query()))
            if (field == "style") {
                // The page reads the first one.
                if (value == "moorframe") name = "index.html";
                break;
            }
    }
    auto const* asset = assets_.find(name);
    if (!asset) return text(404, "Not found");
    Response response;
    response.fields = {{"Content-Type", std::string(asset->type)},
        {"Cache-Control", asset->immutable ? "public, max-age=31536000, immutable" : "no-store"}, {"Vary", "Accept-Encoding"}};
    // A missing Accept-Encoding reads as "", which accepts nothing, so such clients get the
    // decompressed bytes.
    if (accepts_brotli(head.field("accept-encoding").value_or(""))) {
        response.fields.emplace_back("Content-Encoding", "br");
        response.shared_body = asset->brotli;
        return response;
    }
    auto plain = assets_.decompressed(*asset);
    // If decompression fails, the client gets a 500 carrying the error's message.
    if (!plain) return text(500, plain.error().message);
    response.shared_body = *plain;
    return response;
}

}
