#pragma once
#include <optional>
#include <string>

#include "server/assets.h"
#include "server/http.h"
#include "server/request.h"

namespace larkspan::server {

// The request field that carries the launch key. The page sends it on core calls only; a page of another
// origin cannot send it without a preflight, which is refused.
inline constexpr std::string_view key_field = "x-larkspan-key";

// What web mode decides from a request's head alone, before any body is read. The front end's files are
// public code and are served to anyone who names our own host; core calls also need our own origin and the
// launch key. An old launch address with "?key=" is answered with a redirect that moves the key into the
// fragment, which browsers never send to a server.
class Gate {
public:
    Gate(int port, std::string key, Assets& assets);

    // A reply, or nullopt for a core call that may now send its body.
    std::optional<Response> on_head(const RequestHead& head) const;

private:
    bool own_host(const RequestHead& head) const;
    bool own_origin(const RequestHead& head) const;
    bool has_key(const RequestHead& head) const;
    Response serve_file(const RequestHead& head) const;
    Response exchange_key(const RequestHead& head) const;

    std::string host_;
    std::string localhost_;
    std::string key_;
    Assets& assets_;
};

// The page served at "/": index.html with the workbench's frame drawn in (server/frame.h). A request for the
// second style gets index.html, since the frame is drawn in the default one.
inline constexpr std::string_view framed_index = "workbench.html";

// The fields every reply carries: the content security policy and the isolation and feature policies.
Fields security_fields(const std::string& content_security_policy);

// Whether an Accept-Encoding value accepts Brotli.
bool accepts_brotli(std::string_view accept_encoding);

}
