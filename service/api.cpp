#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/url.h"
#include "service/accounts.h"
#include "service/routes.h"
#include "service/workspace.h"

namespace larkspan::service {

namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view device_grant_type = "urn:ietf:params:oauth:grant-type:device_code";
// Release files are small (a package is at most 1 MiB of text); anything far bigger is not one.
constexpr off_t max_release_file = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// External sign-in providers. None is built in: reaching Google or GitHub needs client
// credentials registered with them. A configured provider plugs in here: `provider_configured`
// reports it in /api/auth/providers, and `provider_sign_in_url` builds its authorisation address
// (with a state value bound to the callback), which sign-in/social answers as {"url": ...}.

bool provider_configured(const Accounts&, std::string_view) { return false; }

std::optional<std::string> provider_sign_in_url(Accounts&, std::string_view, std::string_view) { return std::nullopt; }

// ---------------------------------------------------------------------------------------------
// Request bodies.

void refuse(Response& response, const Refusal& refusal) { reply_message(response, refusal.status, refusal.message); }

// Evaluates an Outcome inside a route; on a refusal, replies with it and leaves the route, so a
// handler reads as its steps in order.
#define TRY_OUTCOME(response, expr)                                           \
    ({                                                                        \
        auto _outcome = (expr);                                               \
        if (!_outcome) return refuse(response, std::move(_outcome).error()); \
        std::move(_outcome).value();                                          \
    })

// A database failure: the operator sees the cause, the client only that the service cannot answer.
void unavailable(Response& response, const Error& error)
{
    std::fprintf(stderr, "larkspan-service: %s\n", error.message.c_str());
    reply_message(response, 503, "Service unavailable");
}

std::unexpected<Refusal> bad_request(std::string message) { return std::unexpected(Refusal {400, std::move(message)}); }

bool is_form(const Request& request)
{
    auto type = request.get_header_value("Content-Type");
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type.starts_with("application/x-www-form-urlencoded");
}

enum class BodyForms { Json, JsonOrForm };

// No body the service takes nests anywhere near this (a package's UI tree is at most 24 levels);
// the bound keeps a hostile body from using up a worker thread's stack in the parser.
constexpr int max_body_depth = 512;

// The deepest bracket nesting of JSON text, ignoring brackets inside strings.
int nesting_depth(std::string_view text)
{
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The body as a JSON object. Token clients (RFC 8628) may send their parameters as a form instead.
Outcome<Json> object_body(const Request& request, BodyForms forms = BodyForms::Json)
{
    if (forms == BodyForms::JsonOrForm && is_form(request)) {
        JsonObject parameters;
        for (auto& [name, value] : url::parse_form(request.body)) {
            // A repeated parameter is ambiguous; OAuth refuses it rather than picking one.
            if (parameters.contains(name)) return bad_request("A form parameter is repeated");
            parameters.append(std::move(name), Json(std::move(value)));
        }
        return Json(std::move(parameters));
    }
    if (nesting_depth(request.body) > max_body_depth) return bad_request("The request body is nested too deeply");
    // JSON travels as UTF-8; other bytes inside a string would be kept by one database and refused
    // by another, so they are refused here for both.
    if (!text::is_valid_utf8(request.body)) return bad_request("The request body must be UTF-8");
    auto parsed = Json::parse(request.body);
    if (!parsed) return bad_request("Invalid JSON body: " + parsed.error().message);
    if (!parsed->is_object()) return bad_request("The request body must be a JSON object");
    return std::move(*parsed);
}

enum class Presence { Required, Optional };

std::string quoted(std::string_view name)
{
    std::string out;
    json::append_quoted(out, name);
    return out;
}

// A string member; nothing for an optional member that is absent or null.
Outcome<std::optional<std::string>> text_member(const Json& body, std::string_view name, Presence presence)
{
    const Json* member = body.get(name);
    if (!member || member->is_null()) {
        if (presence == Presence::Required) return bad_request(quoted(name) + " is required");
        return std::optional<std::string>();
    }
    if (!member->is_string()) return bad_request(quoted(name) + " must be a string");
    return std::optional<std::string>(member->as_string());
}

Outcome<std::string> required_text(const Json& body, std::string_view name)
{
    auto text = text_member(body, name, Presence::Required);
    if (!text) return std::unexpected(text.error());
    return std::move(**text);
}

// ---------------------------------------------------------------------------------------------
// Guards shared by the routes.

std::string origin_of(std::string_view address)
{
    auto parsed = url::parse(address);
    return parsed ? parsed->origin() : std::string();
}

// Browsers send Origin with every cross-origin POST, also with the "simple" ones that skip the
// preflight; the session cookie must not act for a page the service does not trust. Programs
// (the desktop proxy, curl) send no Origin and are not concerned.
bool origin_trusted(const Accounts& accounts, const Request& request)
{
    if (!request.has_header("Origin")) return true;
    auto origin = request.get_header_value("Origin");
    auto const& allowed = accounts.options().allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
    if (origin == origin_of(accounts.public_url())) return true;
    // The service's own pages, under whatever host name the browser reached them.
    auto host = request.get_header_value("Host");
    std::string scheme = accounts.options().tls_cert.empty() ? "http://" : "https://";
    return !host.empty() && origin == scheme + host;
}

Outcome<void> check_origin(const Accounts& accounts, const Request& request)
{
    if (origin_trusted(accounts, request)) return {};
    return std::unexpected(Refusal {403, "This origin is not allowed."});
}

bool check_rate(Accounts& accounts, const Request& request, Response& response, std::string_view email = {})
{
    if (accounts.allow(request, email)) return true;
    response.set_header("Retry-After", "60");
    reply_message(response, 429, "Too many requests. Try again later.");
    return false;
}

std::optional<Authenticated> require_session(Accounts& accounts, const Request& request, Response& response)
{
    auto authenticated = accounts.authenticate(request);
    if (!authenticated) reply_message(response, 401, "Unauthorized");
    return authenticated;
}

// ---------------------------------------------------------------------------------------------
// Replies.

Json user_json(const User& user)
{
    return JsonObject {{"id", user.id}, {"name", user.name}, {"email", user.email}};
}

// "2025-01-31T08:00:00.000Z", as JavaScript's toISOString writes it.
std::string iso_time(Millis millis)
{
    time_t seconds = static_cast<time_t>(millis / 1000);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

// {"revision", "document"}: the stored text is the compact form of a checked document, so it is
// spliced in as it is rather than parsed again.
void reply_sync(Response& response, int status, const SyncCopy& copy)
{
    std::string body = "{\"revision\":" + std::to_string(copy.revision) + ",\"document\":";
    body += copy.document.empty() ? default_workspace().stringify() : copy.document;
    body += '}';
    response.status = status;
    response.set_content(body, "application/json; charset=utf-8");
}

// An OAuth error reply; `message` repeats the description for clients that read that member.
void reply_oauth_error(Response& response, int status, std::string_view code, std::string_view description)
{
    reply_json(response, status,
        JsonObject {{"error", code}, {"error_description", description}, {"message", description}});
}

// ---------------------------------------------------------------------------------------------
// Routes.

void providers(Accounts& accounts, const Request&, Response& response)
{
    reply_json(response, 200,
        JsonObject {
            {"google", provider_configured(accounts, "google")},
            {"github", provider_configured(accounts, "github")},
            {"emailVerification", accounts.options().email_verification},
            {"emailEnabled", true},
        });
}

// Starts the session of `user` and hands its token to the browser as the cookie only.
bool start_browser_session(Accounts& accounts, const User& user, Response& response)
{
    auto token = accounts.issue_session(user);
    if (!token) {
        refuse(response, token.error());
        return false;
    }
    set_session_cookie(response, accounts.options(), *token, session_lifetime);
    return true;
}

void sign_up(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    auto body = TRY_OUTCOME(response, object_body(request));
    auto email = TRY_OUTCOME(response, required_text(body, "email"));
    auto password = TRY_OUTCOME(response, required_text(body, "password"));
    auto name = TRY_OUTCOME(response, text_member(body, "name", Presence::Optional));
    if (!check_rate(accounts, request, response, email)) return;

    auto user = TRY_OUTCOME(response, accounts.sign_up(email, password, name.value_or("")));
    if (accounts.options().email_verification) {
        reply_json(response, 200,
            JsonObject {{"user", user_json(user)}, {"message", "Check your email to verify your account."}});
        return;
    }
    if (!start_browser_session(accounts, user, response)) return;
    reply_json(response, 200, JsonObject {{"user", user_json(user)}});
}

void sign_in(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    auto body = TRY_OUTCOME(response, object_body(request));
    auto email = TRY_OUTCOME(response, required_text(body, "email"));
    auto password = TRY_OUTCOME(response, required_text(body, "password"));
    if (!check_rate(accounts, request, response, email)) return;

    auto user = TRY_OUTCOME(response, accounts.check_password(email, password));
    if (!start_browser_session(accounts, user, response)) return;
    reply_json(response, 200, JsonObject {{"user", user_json(user)}});
}

void sign_in_social(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    auto body = TRY_OUTCOME(response, object_body(request));
    auto provider = TRY_OUTCOME(response, required_text(body, "provider"));
    auto callback = TRY_OUTCOME(response, text_member(body, "callbackURL", Presence::Optional));

    auto address = provider_sign_in_url(accounts, provider, callback.value_or(""));
    if (!address) return reply_message(response, 400, "This login provider is not configured.");
    reply_json(response, 200, JsonObject {{"url", *address}});
}

void request_password_reset(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    auto body = TRY_OUTCOME(response, object_body(request));
    auto email = TRY_OUTCOME(response, required_text(body, "email"));
    // The link always leads to the service's own page: a caller-chosen address would let anyone
    // send mail that points a user at a page of their choosing, so "redirectTo" is only checked.
    TRY_OUTCOME(response, text_member(body, "redirectTo", Presence::Optional));
    if (!check_rate(accounts, request, response, email)) return;

    std::string_view locale = request.get_header_value("Accept-Language").starts_with("zh") ? "zh-CN" : "en";
    TRY_OUTCOME(response, accounts.request_password_reset(email, locale));
    reply_json(response, 200, JsonObject {{"status", true}});
}

void get_session(Accounts& accounts, const Request& request, Response& response)
{
    auto authenticated = accounts.authenticate(request);
    if (!authenticated) return reply_json(response, 200, Json());
    auto const& session = authenticated->session;
    JsonObject described {
        {"id", session.id},
        {"userId", session.user_id},
        {"expiresAt", iso_time(session.expires_at)},
    };
    // Only a bearer client, which holds the token already, gets it back. A browser's session lives
    // in an HttpOnly cookie that page scripts must not be able to read through this reply.
    if (authenticated->via == Authenticated::Via::Bearer) described.append("token", authenticated->token);
    reply_json(response, 200, JsonObject {{"session", std::move(described)}, {"user", user_json(authenticated->user)}});
}

void sign_out(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    TRY_OUTCOME(response, object_body(request));
    if (auto authenticated = accounts.authenticate(request))
        TRY_OUTCOME(response, accounts.end_session(authenticated->token));
    clear_session_cookie(response, accounts.options());
    reply_json(response, 200, JsonObject {{"success", true}});
}

bool check_client(const Json& body, Response& response)
{
    const Json* client = body.get("client_id");
    if (client && client->is_string() && client->as_string() == device_client_id) return true;
    reply_oauth_error(response, 400, "invalid_client", "Unknown client_id");
    return false;
}

void device_code(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    auto body = object_body(request, BodyForms::JsonOrForm);
    if (!body) return reply_oauth_error(response, body.error().status, "invalid_request", body.error().message);
    if (!check_client(*body, response)) return;
    if (!check_rate(accounts, request, response)) return;

    auto grant = TRY_OUTCOME(response, accounts.start_device_flow());
    reply_json(response, 200,
        JsonObject {
            {"device_code", grant.device_code},
            {"user_code", grant.user_code},
            {"verification_uri", grant.verification_uri},
            {"verification_uri_complete", grant.verification_uri_complete},
            {"expires_in", grant.expires_in},
            {"interval", grant.interval},
        });
}

std::optional<std::string_view> device_error_description(std::string_view code)
{
    static constexpr std::pair<std::string_view, std::string_view> descriptions[] = {
        {"authorization_pending", "The sign-in has not been approved yet."},
        {"slow_down", "Polling too often; wait longer between requests."},
        {"access_denied", "The sign-in was denied."},
        {"expired_token", "The device code has expired."},
        {"invalid_grant", "Unknown device code."},
    };
    for (auto const& [known, description] : descriptions)
        if (code == known) return description;
    return std::nullopt;
}

void device_token(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    auto body = object_body(request, BodyForms::JsonOrForm);
    if (!body) return reply_oauth_error(response, body.error().status, "invalid_request", body.error().message);
    auto grant_type = text_member(*body, "grant_type", Presence::Required);
    if (!grant_type) return reply_oauth_error(response, 400, "invalid_request", grant_type.error().message);
    if (**grant_type != device_grant_type)
        return reply_oauth_error(response, 400, "unsupported_grant_type", "Only the device_code grant is supported");
    if (!check_client(*body, response)) return;
    auto code = text_member(*body, "device_code", Presence::Required);
    if (!code) return reply_oauth_error(response, 400, "invalid_request", code.error().message);

    auto token = accounts.poll_device_token(**code);
    if (!token) {
        auto description = device_error_description(token.error().message);
        if (!description) return refuse(response, token.error());
        return reply_oauth_error(response, token.error().status, token.error().message, *description);
    }
    reply_json(response, 200,
        JsonObject {
            {"access_token", *token},
            {"token_type", "Bearer"},
            {"expires_in", session_lifetime / 1000},
        });
}

void account(Accounts& accounts, const Request& request, Response& response)
{
    auto authenticated = require_session(accounts, request, response);
    if (!authenticated) return;
    auto membership = TRY_OUTCOME(response, accounts.membership(authenticated->user));
    Json active;
    if (membership) {
        JsonObject fields {{"plan", membership->plan}};
        if (!membership->paid_through.empty()) fields.append("paid_through", membership->paid_through);
        active = std::move(fields);
    }
    reply_json(response, 200, JsonObject {{"active", std::move(active)}});
}

void sync_get(Accounts& accounts, const Request& request, Response& response)
{
    auto authenticated = require_session(accounts, request, response);
    if (!authenticated) return;
    auto copy = accounts.storage().sync_copy(authenticated->user.id);
    if (!copy) return unavailable(response, copy.error());
    reply_sync(response, 200, *copy);
}

// Revisions stay within the integers a JavaScript number holds exactly.
constexpr double max_revision = 9007199254740991.0;

void sync_put(Accounts& accounts, const Request& request, Response& response)
{
    TRY_OUTCOME(response, check_origin(accounts, request));
    auto authenticated = require_session(accounts, request, response);
    if (!authenticated) return;
    auto body = TRY_OUTCOME(response, object_body(request));
    const Json* revision = body.get("revision");
    if (!revision) return reply_message(response, 400, "\"revision\" is required");
    if (!revision->is_number() || !(revision->as_number() >= 0) || revision->as_number() > max_revision
        || std::trunc(revision->as_number()) != revision->as_number())
        return reply_message(response, 400, "\"revision\" must be a non-negative integer");
    const Json* document = body.get("document");
    if (!document) return reply_message(response, 400, "\"document\" is required");
    auto checked = check_workspace(*document);
    if (!checked) return reply_message(response, 400, checked.error().message);

    auto put = accounts.storage().put_sync_copy(
        authenticated->user.id, static_cast<int64_t>(revision->as_number()), checked->stringify());
    if (!put) return unavailable(response, put.error());
    reply_sync(response, put->outcome == PutOutcome::Stored ? 200 : 409, put->copy);
}

// ^[a-zA-Z0-9._/-]+$, made of non-empty segments none of which is "." or "..".
bool is_release_key(std::string_view key)
{
    if (key.empty()) return false;
    for (char c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '/' || c == '-')) return false;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = std::min(key.find('/', start), key.size());
        auto segment = key.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> real_path(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) { }
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The content of the release file `key`, when it is a regular file inside the folder.
std::optional<std::string> read_release_file(const std::string& folder, std::string_view key)
{
    if (folder.empty() || !is_release_key(key)) return std::nullopt;
    auto root = real_path(folder);
    if (!root) return std::nullopt;
    std::string path = *root + "/" + std::string(key);
    // O_NONBLOCK: a FIFO placed in the folder must not hold the request thread.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > max_release_file)
        return std::nullopt;
    // Where the opened file really is: a symbolic link in the folder may point anywhere, and
    // checking the descriptor rather than the name leaves no gap between check and read.
    auto opened = real_path("/proc/self/fd/" + std::to_string(file.get()));
    if (!opened) opened = real_path(path);
    if (!opened || !opened->starts_with(*root + "/")) return std::nullopt;

    std::string content(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return content;
}

void release_file(Accounts& accounts, const Request& request, Response& response)
{
    std::string key = request.matches.size() > 1 ? request.matches[1].str() : std::string();
    std::string folder = accounts.options().releases_dir;
    if (folder.empty() && !accounts.options().data_dir.empty()) folder = accounts.options().data_dir + "/releases";
    auto content = read_release_file(folder, key);
    if (!content) return reply_message(response, 404, "Not found");
    response.status = 200;
    // Published files change under the same key when a release replaces them.
    response.set_header("Cache-Control", "no-cache");
    response.set_content(std::move(*content), key.ends_with(".json") ? "application/json" : "application/octet-stream");
}

enum class Method { Get, Post, Put };

struct Route {
    Method method;
    const char* pattern;
    void (*handler)(Accounts&, const Request&, Response&);
};

constexpr Route routes[] = {
    {Method::Get, "/api/auth/providers", providers},
    {Method::Post, "/api/auth/sign-up/email", sign_up},
    {Method::Post, "/api/auth/sign-in/email", sign_in},
    {Method::Post, "/api/auth/sign-in/social", sign_in_social},
    {Method::Post, "/api/auth/request-password-reset", request_password_reset},
    {Method::Get, "/api/auth/get-session", get_session},
    {Method::Post, "/api/auth/sign-out", sign_out},
    {Method::Post, "/api/auth/device/code", device_code},
    {Method::Post, "/api/auth/device/token", device_token},
    {Method::Get, "/api/account", account},
    {Method::Get, "/api/sync", sync_get},
    {Method::Put, "/api/sync", sync_put},
    {Method::Get, "/releases/(.*)", release_file},
};

}

void add_api_routes(httplib::Server& server, Accounts& accounts)
{
    for (auto const& route : routes) {
        auto handler = [&accounts, run = route.handler](const Request& request, Response& response) {
            run(accounts, request, response);
        };
        switch (route.method) {
        case Method::Get: server.Get(route.pattern, handler); break;
        case Method::Post: server.Post(route.pattern, handler); break;
        case Method::Put: server.Put(route.pattern, handler); break;
        }
    }
}

}
