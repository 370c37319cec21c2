#include "host/proxy.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include "common/embedded.h"
#include "common/json.h"
#include "common/text.h"
#include "host/session.h"

namespace larkspan {
std::span<const EmbeddedFile> root_authority_files();
}

namespace larkspan::host {

namespace {

constexpr std::string_view session_route = "/api/auth/get-session";

struct AllowedRoute {
    std::string_view method;
    std::string_view route;
};

// Release routes ("/releases/...") are allowed for GET on top of these.
constexpr AllowedRoute allow_list[] = {
    {"GET", "/api/sync"},
    {"GET", "/api/account"},
    {"GET", "/api/auth/providers"},
    {"GET", "/api/auth/get-session"},
    {"PUT", "/api/sync"},
    {"POST", "/api/auth/sign-out"},
    {"POST", "/api/auth/device/code"},
};

// A release segment is a plain name once decoded: "%2e%2e" is a dot segment to the URL parser and
// to the service, and an encoded slash or backslash would name a file outside the folder.
bool is_plain_release_segment(std::string_view segment)
{
    auto decoded = url::percent_decode(segment);
    return decoded != "." && decoded.find("..") == std::string::npos && decoded.find_first_of("/\\") == std::string::npos;
}

bool is_release_route(std::string_view path, std::string_view route)
{
    constexpr std::string_view prefix = "/releases/";
    if (route.size() < prefix.size() || !route.starts_with(prefix)) return false;
    if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    for (auto rest = route.substr(prefix.size());;) {
        auto slash = rest.find('/');
        if (!is_plain_release_segment(rest.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

bool is_allowed(std::string_view method, std::string_view route, bool release)
{
    if (method == "GET" && release) return true;
    return std::ranges::any_of(allow_list, [&](const AllowedRoute& a) { return a.method == method && a.route == route; });
}

// Compact JSON with the members of every object in ascending key order (byte order), which is not
// the order Json::stringify uses for keys that look like array indexes.
void append_sorted(std::string& out, const Json& value)
{
    if (value.is_object()) {
        std::vector<const JsonMember*> members;
        for (auto const& member : value.as_object()) members.push_back(&member);
        std::ranges::sort(members, {}, [](const JsonMember* m) -> const std::string& { return m->first; });
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            json::append_quoted(out, members[i]->first);
            out += ':';
            append_sorted(out, members[i]->second);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (auto const& item : value.as_array()) {
            if (!first) out += ',';
            first = false;
            append_sorted(out, item);
        }
        out += ']';
    } else {
        value.stringify_to(out);
    }
}

// The session reply is the one reply that would carry the token to the page.
std::string without_session_token(std::string body)
{
    auto parsed = Json::parse(body);
    if (!parsed) return body;
    if (parsed->is_object()) {
        if (auto* session = parsed->as_object().find("session"); session && session->is_object()) session->as_object().erase("token");
    }
    std::string out;
    append_sorted(out, *parsed);
    return out;
}

// A header value with a line break or another control character would end the header early and
// let its text become headers of its own.
bool is_header_value(std::string_view value)
{
    return std::ranges::none_of(value, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

std::string failure_message(HttpFailure failure)
{
    switch (failure) {
    case HttpFailure::Unreadable: return "Could not read API response";
    case HttpFailure::TooLarge: return "Response is too large";
    case HttpFailure::Unavailable: break;
    }
    return "Backend unavailable";
}

bool curl_ready()
{
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, SlistCleanup>;

bool add_header(Headers& headers, const std::string& line)
{
    auto* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return false;
    (void)headers.release();
    headers.reset(appended);
    return true;
}

// What one transfer has seen so far, shared with libcurl's callbacks.
struct Transfer {
    CURL* handle;
    size_t limit;
    std::string body;
    bool head_done = false;
    bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* p)
{
    auto* transfer = static_cast<Transfer*>(p);
    size_t n = size * count;
    std::string_view line(data, n);
    // The blank line ends a head; informational (1xx) heads are followed by the real one.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) transfer->head_done = true;
    }
    return n;
}

// Stops the transfer as soon as the body would pass the limit, so an endless reply costs no more.
size_t on_body(char* data, size_t size, size_t count, void* p)
{
    auto* transfer = static_cast<Transfer*>(p);
    size_t n = size * count;
    if (n > transfer->limit - transfer->body.size()) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, n);
    return n;
}

}

std::string configured_base_url()
{
    if (auto const* value = std::getenv("LARKSPAN_SERVICE_URL"); value && *value) return value;
    return LARKSPAN_BUILTIN_SERVICE_URL;
}

Result<url::Url> api_base(const Backend& backend)
{
    auto base = url::parse(backend.base_url());
    if (!base) return fail("Invalid backend URL");
    if (base->scheme() == "https") return base;
    if (base->scheme() == "http" && (base->hostname() == "localhost" || base->hostname() == "127.0.0.1")) return base;
    return fail("Backend must use HTTPS");
}

std::string_view root_authorities()
{
    auto files = root_authority_files();
    return files.empty() ? std::string_view() : files.front().bytes;
}

HttpClient::HttpClient(CURL* handle, size_t response_limit)
    : handle_(handle)
    , response_limit_(response_limit)
{
}

Result<HttpClient> client(const Backend& backend)
{
    if (!curl_ready()) return fail("Could not initialize HTTP client");
    CURL* handle = curl_easy_init();
    if (!handle) return fail("Could not initialize HTTP client");
    HttpClient made(handle, backend.response_limit);

    auto authorities = root_authorities();
    curl_blob blob {const_cast<char*>(authorities.data()), authorities.size(), CURL_BLOB_NOCOPY};
    bool ok = !authorities.empty();
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(backend.time_limit.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(backend.response_limit));
    // Only the compiled-in authorities: no bundle file or certificate folder of the system.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy's CONNECT reply would otherwise look like the service's reply head.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!ok) return fail("Could not initialize HTTP client");
    return made;
}

std::expected<HttpReply, HttpFailure> HttpClient::send(const HttpRequest& request)
{
    CURL* handle = handle_.get();
    if (request.bearer && !is_header_value(*request.bearer)) return std::unexpected(HttpFailure::Unavailable);

    Headers headers;
    bool ok = add_header(headers, "content-type: application/json")
        // A large body is sent at once rather than after a "100 Continue" the service may never send.
        && add_header(headers, "Expect:");
    if (request.bearer) ok = ok && add_header(headers, "Authorization: Bearer " + *request.bearer);
    if (!ok) return std::unexpected(HttpFailure::Unavailable);

    Transfer transfer {handle, response_limit_, {}};
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        // An explicit empty body: without a length a server may wait for one until the time limit.
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        set(CURLOPT_POSTFIELDS, "");
    }
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    if (!ok) return std::unexpected(HttpFailure::Unavailable);

    auto code = curl_easy_perform(handle);
    // The handle may serve another request; nothing of this one may point at freed memory.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    if (code != CURLE_OK) {
        if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(HttpFailure::TooLarge);
        return std::unexpected(transfer.head_done ? HttpFailure::Unreadable : HttpFailure::Unavailable);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply {static_cast<uint16_t>(std::clamp(status, 0L, 65535L)), std::move(transfer.body)};
}

Result<ApiResponse> api_request(std::string_view path, std::string_view method, const std::optional<std::string>& body,
    const SessionFile& session, const Backend& backend)
{
    auto route = path.substr(0, path.find('?'));
    bool release = is_release_route(path, route);
    if (!is_allowed(method, route, release)) return fail("API operation is not allowed");
    if (body && body->size() > backend.request_limit) return fail("Request is too large");

    auto base = TRY(api_base(backend));
    auto target = url::parse(path, &base);
    if (!target) return fail("Invalid API path");
    if (target->origin() != base.origin()) return fail("Invalid API origin");
    auto http = TRY(client(backend));

    HttpRequest request {std::string(method), target->href(), std::nullopt, body};
    if (!release) {
        if (auto stored = read_session(session)) request.bearer = std::move(stored->token);
    }
    auto reply = http.send(request);
    if (!reply) return fail(failure_message(reply.error()));
    if (!text::is_valid_utf8(reply->body)) return fail("Invalid API response");
    if (route == session_route) reply->body = without_session_token(std::move(reply->body));
    return ApiResponse {reply->status, std::move(reply->body)};
}

}
