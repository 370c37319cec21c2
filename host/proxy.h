#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "common/result.h"
#include "common/url.h"

// The desktop host's only way to the account service: an allow-listed request proxy that adds the
// session's bearer token, so the page never holds it.
namespace larkspan::host {

struct SessionFile;

// LARKSPAN_SERVICE_URL from the environment when set and not empty (for development and tests),
// else the URL the program was built with.
std::string configured_base_url();

// Where the service is and how much a request may take. The defaults are the production values.
struct Backend {
    std::function<std::string()> base_url = configured_base_url;
    std::chrono::milliseconds time_limit {20'000}; // the whole exchange: connecting, sending, receiving
    size_t request_limit = 1'048'576;
    size_t response_limit = 2'097'152;
};

struct ApiResponse {
    uint16_t status = 0;
    std::string body;
};

// The service base URL, parsed and checked: HTTPS, or plain HTTP to "localhost" or "127.0.0.1" only.
Result<url::Url> api_base(const Backend& backend = {});

// The public root authorities the client trusts (PEM), compiled into the program.
std::string_view root_authorities();

struct HttpRequest {
    std::string method;
    std::string url;
    std::optional<std::string> bearer; // sent as "Authorization: Bearer ..."
    std::optional<std::string> body;
};

struct HttpReply {
    uint16_t status = 0;
    std::string body;
};

enum class HttpFailure {
    Unavailable, // no reply: connecting, TLS, sending, or the time limit before the reply began
    Unreadable,  // the reply began but its body could not be read in full within the time limit
    TooLarge,    // the body grew past the response limit; reading stopped there
};

// One libcurl easy handle configured for the service: no redirects, no cookies, HTTP and HTTPS only,
// certificates checked against root_authorities(). One client serves one request.
class HttpClient {
public:
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpClient(HttpClient&&) = default;
    HttpClient& operator=(HttpClient&&) = default;

    std::expected<HttpReply, HttpFailure> send(const HttpRequest& request);

private:
    friend Result<HttpClient> client(const Backend& backend);
    struct Cleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    HttpClient(CURL* handle, size_t response_limit);

    std::unique_ptr<CURL, Cleanup> handle_;
    size_t response_limit_;
};

// A new client with the backend's time and size limits, or "Could not initialize HTTP client".
Result<HttpClient> client(const Backend& backend = {});

// Forwards one allow-listed request of the page to the service. `session` says where the session file
// is; its token goes only into the Authorization header, and never on a release route.
Result<ApiResponse> api_request(std::string_view path, std::string_view method, const std::optional<std::string>& body,
    const SessionFile& session, const Backend& backend = {});

}
