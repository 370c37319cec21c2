#include "host/gtk/assets.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "common/embedded.h"
#include "host/gtk/gobject.h"
#include "host/trace.h"

namespace larkspan {
std::span<const EmbeddedFile> web_assets();
}

namespace larkspan::host::gtk {

namespace {

// No network origin at all: the page reaches the host only through the message bridge.
constexpr const char* policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
                               "img-src 'self' data: blob:; connect-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'";

}

Result<Assets> decompress_assets()
{
    Assets assets;
    for (auto const& file : web_assets()) {
        std::string path(file.path);
        if (path.ends_with(".br")) path.resize(path.size() - 3);
        auto out = brotli_decompress(file.bytes);
        if (!out) return fail("Embedded file " + path + " is damaged");
        assets.emplace(path, Asset {std::string(content_type(path)), std::move(*out)});
    }
    if (!assets.contains("index.html")) return fail("Embedded front end is missing index.html");
    return assets;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data)
{
    auto const& assets = *static_cast<const Assets*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto it = assets.find(path.substr(1));
    if (it == assets.end()) {
        std::unique_ptr<GError, GErrorFree> error(g_error_new_literal(g_quark_from_static_string("larkspan"), 404, "Not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto const& asset = it->second;
    if (trace::on()) trace::mark(("served " + path).c_str());
    auto stream = adopt(g_memory_input_stream_new_from_data(asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.bytes.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), asset.type.c_str());
    // The response takes ownership of the headers.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy);
    // With nosniff the type must be in the headers themselves, or style sheets are refused.
    soup_message_headers_append(headers, "Content-Type", asset.type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}
