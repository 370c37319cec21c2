#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/request.h"

// A small HTTP/1.1 server for loopback clients: one event-loop thread reads heads and bodies and writes
// replies, so idle and slow connections hold no thread; only complete requests that need work go to a
// pool of worker threads. Every wait has a deadline and every buffer a limit.
namespace larkspan::server {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 200;
    Fields fields;
    std::string body;
    // Leading bytes of `body` that are not sent: a reply written in place of a larger text keeps its buffer.
    size_t skip = 0;
    // Sent after `body`, so a large body is never copied to add a few bytes.
    std::string tail;
    // Bytes that outlive the server (embedded files, caches), sent instead of `body` and `tail` when set.
    std::optional<std::string_view> shared_body;
    // Ends the connection after this reply (for example when a body is left unread).
    bool close = false;

    std::string_view bytes() const { return shared_body ? *shared_body : std::string_view(body).substr(skip); }
    std::string_view tail_bytes() const { return shared_body ? std::string_view() : std::string_view(tail); }
    size_t size() const { return bytes().size() + tail_bytes().size(); }
};

struct Routes {
    // On the loop thread, as soon as a head is in: a reply (any body stays unread and the connection is
    // closed after it), or nullopt to read the body and answer through `call`.
    std::function<std::optional<Response>(const RequestHead&)> on_head;
    // On a worker thread, with the whole body.
    std::function<Response(const RequestHead&, std::string body)> call;
    // Fields added to every reply, the server's own refusals included.
    Fields common_fields;
};

struct HttpLimits {
    HeadLimits head;
    size_t max_body = 64 * 1024 * 1024;
    // From the first byte of a request to the end of its head.
    std::chrono::milliseconds head_deadline {10'000};
    // A connection with no request under way, before it is closed.
    std::chrono::milliseconds idle_timeout {20'000};
    // Longest pause while a body is read or a reply written.
    std::chrono::milliseconds stall_timeout {15'000};
    size_t max_connections = 512;
    size_t workers = 16;
};

class HttpServer {
public:
    // Binds 127.0.0.1:`port` (0: any free port).
    static Result<std::unique_ptr<HttpServer>> bind(int port, Routes routes, HttpLimits limits = {});
    ~HttpServer();

    int port() const;
    // Serves until stop(); returns after the workers have finished their requests.
    void run();
    // From any thread, before or during run().
    void stop();

private:
    struct Loop;
    explicit HttpServer(std::unique_ptr<Loop>);
    std::unique_ptr<Loop> loop_;
};

// "HTTP/1.1 200 OK" and the rest of the head, with Content-Length for `body_size` bytes.
std::string response_head(const Response& response, size_t body_size, const Fields& common_fields, bool close);

}
