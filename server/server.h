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

// Web mode: serves the embedded front end and the core commands on 127.0.0.1 only. Every request must
// carry the per-launch key (exchanged once for an HttpOnly, SameSite=Strict cookie), name our own host,
// and core calls must come from our own origin.
class Server {
public:
    static Result<std::unique_ptr<Server>> create(Options options);
    ~Server();

    // The address to open, with the per-launch key.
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
