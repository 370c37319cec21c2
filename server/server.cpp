#include "server/server.h"

#include <httplib.h>

#include <cstdio>

#include "common/digest.h"
#include "common/embedded.h"
#include "common/encoding.h"
#include "common/random.h"

namespace larkspan {
std::span<const EmbeddedFile> web_assets();
}

namespace larkspan::server {

namespace {

constexpr const char* cookie_name = "larkspan_key";

// An empty key when the system offers no randomness: has_key then refuses every request.
std::string random_key()
{
    auto bytes = random::random_bytes(24);
    return bytes ? encoding::hex(*bytes) : std::string();
}

std::string_view content_type(std::string_view path)
{
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

const EmbeddedFile* find_asset(std::string_view path)
{
    for (auto const& file : web_assets())
        if (file.path == path) return &file;
    return nullptr;
}

std::string cookie_value(const httplib::Request& request)
{
    auto header = request.get_header_value("Cookie");
    std::string_view rest = header;
    while (!rest.empty()) {
        auto end = rest.find(';');
        auto part = rest.substr(0, end);
        while (part.starts_with(' '))
            part.remove_prefix(1);
        std::string prefix = std::string(cookie_name) + "=";
        if (part.starts_with(prefix)) return std::string(part.substr(prefix.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

}

Result<std::string> origin_of(const std::string& url)
{
    std::string_view u = url;
    size_t scheme_end = u.find("://");
    if (scheme_end == std::string_view::npos) return fail("Expected an http or https address: " + url);
    auto scheme = u.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return fail("Expected an http or https address: " + url);
    auto rest = u.substr(scheme_end + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return fail("Expected an http or https address: " + url);
    for (char c : authority)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return fail("Expected an http or https address: " + url);
    return std::string(scheme) + "://" + std::string(authority);
}

std::string content_security_policy(const std::string& api_origin)
{
    std::string connect = "'self'";
    if (!api_origin.empty()) connect += " " + api_origin;
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
           "font-src 'self' data:; connect-src "
        + connect + "; frame-src 'self' blob: data:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

struct Server::Impl {
    Options options;
    std::string key;
    std::string policy;
    int port = 0;
    runtime::Runner runner;
    core::Commands commands;
    httplib::Server http;

    explicit Impl(Options o, std::string api_origin)
        : options(std::move(o))
        , key(random_key())
        , policy(content_security_policy(api_origin))
        , commands(core::Config {options.api_base, options.public_key}, runner)
    {
    }

    bool own_host(const httplib::Request& request) const
    {
        auto host = request.get_header_value("Host");
        auto port_text = std::to_string(port);
        return host == "127.0.0.1:" + port_text || host == "localhost:" + port_text;
    }

    bool own_origin(const httplib::Request& request) const
    {
        auto origin = request.get_header_value("Origin");
        auto port_text = std::to_string(port);
        return origin == "http://127.0.0.1:" + port_text || origin == "http://localhost:" + port_text;
    }

    bool has_key(const httplib::Request& request) const { return !key.empty() && digest::constant_time_equal(cookie_value(request), key); }

    void install()
    {
        http.set_payload_max_length(64 * 1024 * 1024);
        http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Content-Security-Policy", policy);
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_header("Referrer-Policy", "no-referrer");
            response.set_header("Cache-Control", "no-store");
            if (!own_host(request)) {
                response.status = 403;
                response.set_content("Forbidden host", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        http.Post(R"(/core/([a-z_]+))", [this](const httplib::Request& request, httplib::Response& response) {
            if (!own_origin(request) || !has_key(request)) {
                response.status = 403;
                response.set_content(R"({"error":"Forbidden"})", "application/json");
                return;
            }
            Json reply = Json::object();
            auto args = Json::parse(request.body);
            if (!args) {
                reply.as_object().set("error", args.error().message);
            } else {
                auto result = commands.call(request.matches[1].str(), *args);
                if (result) reply.as_object().set("value", std::move(*result));
                else reply.as_object().set("error", result.error().message);
            }
            response.set_content(reply.stringify(), "application/json");
        });

        http.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            // The printed address carries the key once; the page keeps it as a cookie the scripts cannot read.
            if (request.has_param("key")) {
                if (!digest::constant_time_equal(request.get_param_value("key"), key)) {
                    response.status = 403;
                    response.set_content("Wrong key. Open the address that larkspan serve printed.", "text/plain");
                    return;
                }
                response.set_header("Set-Cookie", std::string(cookie_name) + "=" + key + "; Path=/; HttpOnly; SameSite=Strict");
                std::string location = request.path;
                std::string query;
                for (auto const& [name, value] : request.params)
                    if (name != "key") query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(name) + "=" + httplib::detail::encode_query_param(value);
                response.set_redirect(location + query, 303);
                return;
            }
            if (!has_key(request)) {
                response.status = 403;
                response.set_content("Open the address that larkspan serve printed.", "text/plain");
                return;
            }
            std::string path = request.path == "/" ? "index.html" : request.path.substr(1);
            auto const* file = find_asset(path);
            if (!file) {
                response.status = 404;
                response.set_content("Not found", "text/plain");
                return;
            }
            response.set_content(std::string(file->bytes), std::string(content_type(path)));
        });
    }
};

Result<std::unique_ptr<Server>> Server::create(Options options)
{
    std::string api_origin;
    if (!options.api_base.empty()) api_origin = TRY(origin_of(options.api_base));
    for (char c : options.public_key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return fail("The release key must be Base64 text");
    auto impl = std::make_unique<Impl>(std::move(options), api_origin);
    if (impl->key.empty()) return fail("Could not make a launch key");
    if (impl->options.port == 0) {
        impl->port = impl->http.bind_to_any_port("127.0.0.1");
    } else if (impl->http.bind_to_port("127.0.0.1", impl->options.port)) {
        impl->port = impl->options.port;
    } else {
        impl->port = -1;
    }
    if (impl->port <= 0) return fail("Cannot listen on 127.0.0.1:" + std::to_string(impl->options.port));
    impl->install();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Server::~Server() = default;

std::string Server::launch_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->key; }
int Server::port() const { return impl_->port; }
const std::string& Server::key() const { return impl_->key; }
void Server::listen()
{
    impl_->runner.prepare();
    impl_->http.listen_after_bind();
}
void Server::stop() { impl_->http.stop(); }

}
