#include "server/server.h"

#include <cctype>

#include "common/boot_data.h"
#include "common/encoding.h"
#include "common/random.h"
#include "server/assets.h"
#include "server/frame.h"
#include "server/gate.h"
#include "server/http.h"
#include "server/member_text.h"
#include "server/run_reply.h"

namespace larkspan {
std::span<const EmbeddedFile> web_assets();
}

namespace larkspan::server {

namespace {

// An empty key when the system offers no randomness: create() then refuses to start.
std::string random_key()
{
    auto bytes = random::random_bytes(24);
    return bytes ? encoding::hex(*bytes) : std::string();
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
    runtime::Runner runner;
    core::Commands commands;
    std::unique_ptr<Assets> assets;
    std::unique_ptr<Gate> gate;
    std::unique_ptr<HttpServer> http;

    explicit Impl(Options o)
        : options(std::move(o))
        , key(random_key())
        , commands(core::Config {options.api_base, options.public_key}, runner)
    {
    }

    Response call(const RequestHead& head, std::string body)
    {
        Response response;
        response.fields = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
        Json reply = Json::object();
        auto command = head.path().substr(std::string_view("/core/").size());
        auto args = Json::parse(body);
        // A run's state goes to the worker as the text it came in, so the body is kept until the run is over.
        if (command != "run_tool") body = std::string();
        if (!args) {
            reply.as_object().set("error", args.error().message);
        } else if (command == "run_tool") {
            auto result = commands.run_tool_text(*args, member_text(body, "state").value_or(std::string_view()));
            body = std::string();
            if (!result) {
                reply.as_object().set("error", result.error().message);
            } else if (auto* text = std::get_if<runtime::ResultText>(&*result)) {
                auto written = run_reply(std::move(*text));
                response.body = std::move(written.text);
                response.skip = written.skip;
                response.tail = std::move(written.tail);
                return response;
            } else {
                response.body = run_reply(std::get<Json>(*result));
                return response;
            }
        } else {
            auto result = commands.call(command, *args);
            if (result) reply.as_object().set("value", std::move(*result));
            else reply.as_object().set("error", result.error().message);
        }
        response.body = reply.stringify();
        return response;
    }
};

Result<std::unique_ptr<Server>> Server::create(Options options)
{
    std::string api_origin;
    if (!options.api_base.empty()) api_origin = TRY(origin_of(options.api_base));
    for (char c : options.public_key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return fail("The release key must be Base64 text");
    auto impl = std::make_unique<Impl>(std::move(options));
    if (impl->key.empty()) return fail("Could not make a launch key");
    impl->assets = TRY(Assets::load(web_assets()));
    // The answers to the page's first core calls go into the page itself, as the desktop host does: they do
    // not change while the server runs, and the first render then needs no round trip. The page at "/" also
    // has the workbench's frame drawn in, for a first paint that does not wait for the script.
    JsonObject answers;
    for (const char* command : {"catalog", "config"})
        if (auto answer = impl->commands.call(command, Json::object())) answers.append(command, std::move(*answer));
    Json boot(std::move(answers));
    auto index = std::string(TRY(impl->assets->decompressed(*impl->assets->find("index.html"))));
    auto const* catalog = boot.get("catalog");
    TRY(impl->assets->put(framed_index, with_boot_data(with_workbench_frame(index, catalog ? *catalog : Json()), boot)));
    TRY(impl->assets->put("index.html", with_boot_data(index, boot)));
    auto* raw = impl.get();
    Routes routes {
        .on_head = [raw](const RequestHead& head) { return raw->gate->on_head(head); },
        .call = [raw](const RequestHead& head, std::string body) { return raw->call(head, std::move(body)); },
        .common_fields = security_fields(content_security_policy(api_origin)),
    };
    impl->http = TRY(HttpServer::bind(impl->options.port, std::move(routes)));
    impl->gate = std::make_unique<Gate>(impl->http->port(), impl->key, *impl->assets);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Server::~Server() = default;

std::string Server::launch_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/#key=" + impl_->key; }
int Server::port() const { return impl_->http->port(); }
const std::string& Server::key() const { return impl_->key; }
void Server::listen()
{
    impl_->runner.prepare();
    impl_->http->run();
}
void Server::stop() { impl_->http->stop(); }

}
