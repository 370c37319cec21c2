#include "service/service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "service/accounts.h"
#include "service/mail.h"
#include "service/routes.h"
#include "service/postgres_storage.h"
#include "service/sqlite_storage.h"
#include "service/storage.h"

namespace larkspan::service {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr size_t max_body_bytes = 1024 * 1024;
constexpr size_t worker_threads = 16;
constexpr size_t requests_per_connection = 100;
constexpr auto sweep_interval = std::chrono::hours(1);

constexpr const char* content_security_policy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// ---------------------------------------------------------------------------------------------
// The request log: one line per request, from what is safe to show. The path comes without its
// query (queries carry codes and tokens); no header or body is ever written.

thread_local std::chrono::steady_clock::time_point request_start;
thread_local bool request_timed = false;
std::mutex log_mutex;

void write_log(const std::string& line)
{
    std::lock_guard lock(log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Printable ASCII only, so that a decoded "%0A" in a path cannot forge a log line.
std::string loggable(std::string_view text)
{
    constexpr size_t shown = 200;
    if (text.empty()) return "-";
    std::string out;
    for (char c : text.substr(0, shown))
        out += c > ' ' && c < 0x7f ? c : '?';
    if (text.size() > shown) out += "...";
    return out;
}

void log_request(const Request& request, const Response& response)
{
    long long millis = 0;
    if (request_timed) {
        millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request_start).count();
        request_timed = false;
    }
    write_log(loggable(request.method) + " " + loggable(request.path) + " " + std::to_string(response.status) + " "
        + std::to_string(millis) + "\n");
}

// ---------------------------------------------------------------------------------------------
// Before routing: preflights, and request bodies the library would read without a bound.

bool origin_allowed(const Options& options, const std::string& origin)
{
    return !origin.empty()
        && std::find(options.allowed_origins.begin(), options.allowed_origins.end(), origin) != options.allowed_origins.end();
}

bool expects_body(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

bool ascii_iequals(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// The library bounds only bodies sent with a Content-Length: a chunked body, a body read up to the
// end of the connection or a compressed one would grow without limit. They are refused here,
// before anything of the body is read.
std::optional<Refusal> body_framing_refusal(const Request& request)
{
    if (request.has_header("Transfer-Encoding"))
        return Refusal {411, "Send the request body with a Content-Length; chunked bodies are not accepted"};
    if (request.has_header("Content-Encoding") && !ascii_iequals(request.get_header_value("Content-Encoding"), "identity"))
        return Refusal {415, "Compressed request bodies are not accepted"};
    if (!request.has_header("Content-Length")) return Refusal {411, "A request body needs a Content-Length"};
    auto length = request.get_header_value("Content-Length");
    bool digits = !length.empty() && length.size() <= 18
        && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || request.get_header_value_count("Content-Length") != 1) return Refusal {400, "Invalid Content-Length"};
    // A length over the limit is left to the library: it reads and drops the body, then answers
    // 413, so the client has finished sending when the answer comes.
    return std::nullopt;
}

HandlerResponse before_routing(const Options& options, const Request& request, Response& response)
{
    request_start = std::chrono::steady_clock::now();
    request_timed = true;

    if (request.method == "OPTIONS") {
        response.status = 204;
        response.set_header("Allow", "GET, HEAD, POST, PUT, OPTIONS");
        if (origin_allowed(options, request.get_header_value("Origin"))) {
            response.set_header("Access-Control-Allow-Methods", "GET, POST, PUT");
            response.set_header("Access-Control-Allow-Headers", "content-type, authorization");
            response.set_header("Access-Control-Max-Age", "600");
        }
        return HandlerResponse::Handled;
    }
    if (expects_body(request.method)) {
        if (auto refusal = body_framing_refusal(request)) {
            reply_message(response, refusal->status, refusal->message);
            return HandlerResponse::Handled;
        }
    }
    return HandlerResponse::Unhandled;
}

// ---------------------------------------------------------------------------------------------
// After routing, on every reply (errors included): CORS and the security headers.

void set_once(Response& response, const char* name, const std::string& value)
{
    if (!response.has_header(name)) response.set_header(name, value);
}

void after_routing(const Options& options, const Request& request, Response& response)
{
    auto origin = request.get_header_value("Origin");
    if (origin_allowed(options, origin)) {
        set_once(response, "Access-Control-Allow-Origin", origin);
        set_once(response, "Access-Control-Allow-Credentials", "true");
    }
    // Replies differ by Origin, so a cache must not hand one origin's reply to another.
    set_once(response, "Vary", "Origin");
    set_once(response, "X-Content-Type-Options", "nosniff");
    set_once(response, "X-Frame-Options", "DENY");
    set_once(response, "Referrer-Policy", "no-referrer");
    set_once(response, "Content-Security-Policy", content_security_policy);
    // Sessions, tokens and documents: nothing of the API may sit in a shared or browser cache.
    if (request.path.starts_with("/api/")) set_once(response, "Cache-Control", "no-store");
}

std::string_view status_message(int status)
{
    switch (status) {
    case 400: return "Bad request";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 413: return "Request body is too large";
    case 414: return "Request URI is too long";
    case 416: return "Range not satisfiable";
    default: return status >= 500 ? "Internal server error" : "Request refused";
    }
}

// Replies the library makes by itself (unknown route, oversized body, unreadable request) get
// the same {"message"} body as the routes' own refusals.
HandlerResponse on_error(const Request&, Response& response)
{
    if (!response.body.empty()) return HandlerResponse::Unhandled;
    reply_message(response, response.status, status_message(response.status));
    return HandlerResponse::Handled;
}

void on_exception(const Request& request, Response& response, std::exception_ptr error)
{
    std::string what = "unknown exception";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    write_log("internal error in " + loggable(request.method) + " " + loggable(request.path) + ": " + loggable(what) + "\n");
    response.headers.clear();
    reply_message(response, 500, "Internal server error");
}

std::string url_host(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}

Result<void> make_data_dir(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    auto status = fs::status(path, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) return fail("Data folder " + path + " is not a folder");
        return {};
    }
    auto parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, error);
    // The folder holds the database and the outbox: owner-only from the start.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Could not create data folder " + path + ": " + std::strerror(errno));
    return {};
}

Result<std::unique_ptr<Storage>> open_storage(const Options& options)
{
    if (!options.database.empty()) {
        if (!is_postgres_uri(options.database))
            return fail("--database needs a postgresql:// address, not " + mask_password(options.database));
        return open_postgres_storage(options.database, options.database_pool);
    }
    if (options.data_dir.empty()) return fail("No data folder given");
    TRY(make_data_dir(options.data_dir));
    return open_sqlite_storage(options.data_dir + "/service.db");
}

struct Service::Impl {
    Options options;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<Mailer> mailer;
    std::unique_ptr<Accounts> accounts;
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int port = 0;
    int listening_socket = -1;

    std::atomic<bool> stop_requested = false;
    std::atomic<bool> listening = false;

    std::mutex sweep_mutex;
    std::condition_variable sweep_wake;
    bool sweeper_done = false;
    std::thread sweeper;

    void sweep_periodically()
    {
        std::unique_lock lock(sweep_mutex);
        while (!sweeper_done) {
            if (sweep_wake.wait_for(lock, sweep_interval, [&] { return sweeper_done; })) break;
            lock.unlock();
            if (auto swept = storage->sweep(now_millis()); !swept)
                write_log("sweep failed: " + loggable(swept.error().message) + "\n");
            lock.lock();
        }
    }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { }

Service::~Service()
{
    stop();
    {
        std::lock_guard lock(impl_->sweep_mutex);
        impl_->sweeper_done = true;
    }
    impl_->sweep_wake.notify_all();
    if (impl_->sweeper.joinable()) impl_->sweeper.join();
}

Result<std::unique_ptr<Service>> Service::create(Options options)
{
    if (options.data_dir.empty()) return fail("No data folder given");
    TRY(make_data_dir(options.data_dir));
    auto storage = TRY(open_storage(options));
    auto mailer = TRY(make_mailer(options));
    return create(std::move(options), std::move(storage), std::move(mailer));
}

Result<std::unique_ptr<Service>> Service::create(Options options, std::unique_ptr<Storage> storage, std::unique_ptr<Mailer> mailer)
{
    if (!storage || !mailer) return fail("The service needs a storage and a mailer");
    if (options.tls_cert.empty() != options.tls_key.empty()) return fail("A TLS certificate and its key go together");
    if (options.releases_dir.empty() && !options.data_dir.empty()) options.releases_dir = options.data_dir + "/releases";

    auto impl = std::make_unique<Impl>();
    impl->tls = !options.tls_cert.empty();
    if (impl->tls) {
        auto server = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
        if (!server->is_valid()) return fail("Could not load the TLS certificate " + options.tls_cert + " with its key");
        impl->server = std::move(server);
    } else {
        impl->server = std::make_unique<httplib::Server>();
    }
    auto& server = *impl->server;

    // The library's own options add SO_REUSEPORT, which would let a second instance share the
    // port silently; only SO_REUSEADDR here, so that a restart can bind at once.
    Impl* raw = impl.get();
    // Applied when the listening socket is made, and inherited by every accepted one: without it
    // a reply's body waits for the client's delayed acknowledgement of its header (about 40 ms).
    server.set_tcp_nodelay(true);
    server.set_socket_options([raw](int socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        raw->listening_socket = socket;
    });
    int port = options.listen_port;
    errno = 0;
    bool bound = port == 0 ? (port = server.bind_to_any_port(options.listen_host)) > 0
                           : server.bind_to_port(options.listen_host, port);
    if (!bound) {
        std::string reason = errno ? std::string(": ") + std::strerror(errno) : std::string();
        return fail("Could not listen on " + url_host(options.listen_host) + ":" + std::to_string(options.listen_port) + reason);
    }
    // The library listens with a backlog of 5; a burst of clients would wait for SYN retries.
    if (impl->listening_socket >= 0) ::listen(impl->listening_socket, SOMAXCONN);
    impl->port = port;
    options.listen_port = port;

    std::string address = (impl->tls ? "https://" : "http://") + url_host(options.listen_host) + ":" + std::to_string(port);
    if (options.public_url.empty()) options.public_url = address;
    while (options.public_url.ends_with('/'))
        options.public_url.pop_back();

    impl->options = options;
    impl->storage = std::move(storage);
    impl->mailer = std::move(mailer);
    impl->accounts = std::make_unique<Accounts>(impl->options, *impl->storage, *impl->mailer);

    server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    server.set_payload_max_length(max_body_bytes);
    server.set_keep_alive_max_count(requests_per_connection);
    const Options* shared = &impl->options;
    server.set_pre_routing_handler([shared](const Request& request, Response& response) { return before_routing(*shared, request, response); });
    server.set_post_routing_handler([shared](const Request& request, Response& response) { after_routing(*shared, request, response); });
    server.set_error_handler(httplib::Server::HandlerWithResponse(on_error));
    server.set_exception_handler(on_exception);
    server.set_logger(log_request);

    add_api_routes(server, *impl->accounts);
    add_page_routes(server, *impl->accounts);

    if (auto swept = impl->storage->sweep(now_millis()); !swept) return fail(swept.error().message);
    impl->sweeper = std::thread([raw] { raw->sweep_periodically(); });
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::address() const
{
    return (impl_->tls ? "https://" : "http://") + url_host(impl_->options.listen_host) + ":" + std::to_string(impl_->port);
}

int Service::port() const { return impl_->port; }

void Service::listen()
{
    impl_->listening = true;
    if (!impl_->stop_requested) impl_->server->listen_after_bind();
    impl_->listening = false;
}

void Service::stop()
{
    impl_->stop_requested = true;
    // The library ignores stop() until its loop runs; wait for that when listen() has begun.
    while (impl_->listening && !impl_->server->is_running())
        std::this_thread::yield();
    impl_->server->stop();
}

}
