#pragma once
#include <memory>
#include <string>

#include "common/result.h"
#include "core/commands.h"

namespace larkspan::server {

struct Options {
    int port = 0; // 0: any free port
    std::string api_base;
    std::string public_key;
};

// Web mode: serves the embedded front end and the core commands on 127.0.0.1 only. Every request must name
// our own host; core calls must also come from our own origin and carry the per-launch key in a request field
// of their own (see gate.h). The key reaches the page in the launch address's fragment, never as a cookie.
class Server {
public:
    static Result<std::unique_ptr<Server>> create(Options options);
    ~Server();

    // The address to open, with the per-launch key in its fragment.
    std::string launch_url() const;
    int port() const;
    const std::string& key() const;

    // Blocks until stop() is called from another thread.
    void listen();
    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl_;
};

// Content security policy of every response; connect-src allows ourselves and the service origin.
std::string content_security_policy(const std::string& api_origin);

// "https://host:port" of an http(s) address; an error for anything else.
Result<std::string> origin_of(const std::string& url);

}
