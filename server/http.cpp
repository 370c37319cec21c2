#include "server/http.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace larkspan::server {

namespace {

using Clock = std::chrono::steady_clock;

// Requests or replies this large leave freed memory that glibc keeps unless asked to give it back.
constexpr size_t large_size = 1 << 20;
// After a refusal with the body unread, the rest of the body is read and dropped for this long, so the
// client sees the refusal rather than a reset connection.
constexpr std::chrono::milliseconds linger_time {2000};
// These two epoll ids are reserved for the listening socket and the eventfd; connection ids start
// at 2.
constexpr uint64_t listen_id = 0;
constexpr uint64_t wake_id = 1;

const char* reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status still yields a well-formed status line.
    default: return "Unknown";
    }
}

Response plain(int status, std::string text)
{
    Response response;
    response.status = status;
    response.fields = {{"Content-Type", "text/plain; charset=utf-8"}};
    response.body = std::move(text);
    // Replies built here end the connection after they are sent.
    response.close = true;
    return response;
}

enum class Phase { Head, Body, Busy, Write, Linger };

struct Connection {
    int fd = -1;
    uint64_t id = 0;
    Phase phase = Phase::Head;
    uint32_t interest = 0;
    // since marks when the Head or Linger phase began and is what eviction ranks by. deadline is
    // when expire acts on the connection.
    Clock::time_point since;
    Clock::time_point deadline;
    // True once any byte of the current head has arrived. It picks head_deadline over
    // idle_timeout, and a 408 reply over a silent close.
    bool head_started = false;
    std::string in; // read and not yet used: part of a head, or the next request
    RequestHead head;
    size_t body_length = 0;
    std::string body;
    Response reply;
    std::string out_head;
    size_t sent = 0;
    // For a HEAD request the body pieces are skipped, but Content-Length still states the full
    // body size.
    bool head_only = false;
    bool close_after = false;
};

}

std::string response_head(const Response& response, size_t body_size, const Fields& common_fields, bool close)
{
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    // Common fields go first, then the response's own fields.
    for (auto const* fields : {&common_fields, &response.fields})
        for (auto const& [name, value] : *fields)
            out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

struct HttpServer::Loop {
    Routes routes;
    HttpLimits limits;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    int port = 0;
    std::atomic<bool> stopping {false};
    // Starts at 2 so that no connection id collides with listen_id or wake_id.
    uint64_t next_id = 2;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    // Connections that already hold the start of another request. They are parsed after the
    // current batch of events has been handled.
    std::deque<uint64_t> pipelined;

    struct Job {
        uint64_t id;
        RequestHead head;
        std::string body;
    };
    struct Done {
        uint64_t id;
        Response response;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    std::vector<Done> done;
    bool workers_stop = false;
    std::vector<std::thread> workers;

    ~Loop()
    {
        for (auto& [id, c] : connections)
            ::close(c->fd);
        for (int fd : {listen_fd, epoll_fd, wake_fd})
            if (fd >= 0) ::close(fd);
    }

    void wake()
    {
        uint64_t one = 1;
        // Each write adds to the eventfd counter, and one read in finish_calls resets it, so
        // several wakes merge into one event.
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    void work()
    {
        while (true) {
            Job job;
            {
                std::unique_lock lock(mutex);
                // The stop flag is checked before the queue, so jobs still queued at shutdown are
                // never run.
                ready.wait(lock, [&] { return workers_stop || !jobs.empty(); });
                if (workers_stop) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Response response;
            try {
                response = routes.call(job.head, std::move(job.body));
            } catch (...) {
                // An exception in a route becomes a 500 reply instead of ending the worker thread.
                response = plain(500, "Internal error");
            }
            {
                std::lock_guard lock(mutex);
                done.push_back({job.id, std::move(response)});
            }
            wake();
        }
    }

    void run()
    {
        for (size_t i = 0; i < limits.workers; ++i)
            workers.emplace_back([this] { work(); });
        epoll_event events[64];
        while (!stopping) {
            int n = epoll_wait(epoll_fd, events, 64, next_timeout());
            // EINTR only restarts the wait; any other error leaves the loop, which then stops and
            // joins the workers.
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                uint64_t id = events[i].data.u64;
                if (id == listen_id) {
                    accept_all();
                } else if (id == wake_id) {
                    finish_calls();
                } else if (auto it = connections.find(id); it != connections.end()) {
                    on_event(*it->second, events[i].events);
                }
            }
            while (!pipelined.empty()) {
                auto id = pipelined.front();
                pipelined.pop_front();
                // A connection closed or still busy since it was queued is skipped.
                if (auto it = connections.find(id); it != connections.end() && it->second->phase == Phase::Head) process_head(*it->second);
            }
            expire();
        }
        {
            std::lock_guard lock(mutex);
            // The flag is set under the mutex so that a worker between its predicate check and its
            // wait cannot miss it.
            workers_stop = true;
        }
        ready.notify_all();
        for (auto& worker : workers)
            worker.join();
        workers.clear();
    }

    int next_timeout() const
    {
        auto now = Clock::now();
        auto soonest = now + std::chrono::seconds(60);
        for (auto const& [id, c] : connections)
            if (c->phase != Phase::Busy) soonest = std::min(soonest, c->deadline);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count();
        // The +1 rounds up past the truncated milliseconds. With 2.4 ms left the loop waits 3 ms,
        // not 2, and does not wake just before the deadline. An overdue deadline gives 0, and the
        // wait is never longer than 60 s.
        return static_cast<int>(std::max<long>(ms + 1, 0));
    }

    void set_interest(Connection& c, uint32_t interest)
    {
        if (c.interest == interest) return;
        epoll_event event {};
        event.events = interest;
        event.data.u64 = c.id;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
        c.interest = interest;
    }

    void close_connection(Connection& c)
    {
        ::close(c.fd);
        // Erasing the entry destroys c, so every caller returns straight after this call.
        connections.erase(c.id);
    }

    // At the limit, the connection that has waited longest without a request under way makes room.
    bool evict_one()
    {
        Connection* oldest = nullptr;
        for (auto& [id, c] : connections)
            if ((c->phase == Phase::Head || c->phase == Phase::Linger) && (!oldest || c->since < oldest->since)) oldest = c.get();
        if (!oldest) return false;
        close_connection(*oldest);
        return true;
    }

    void accept_all()
    {
        while (true) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // EAGAIN ends the burst of accepts, and so does any other error.
                return;
            }
            // When the limit is reached and nothing can be evicted, the new socket is closed at
            // once.
            if (connections.size() >= limits.max_connections && !evict_one()) {
                ::close(fd);
                continue;
            }
            int one = 1;
            // Turns off Nagle's delay, so small replies go out without waiting.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->id = next_id++;
            c->interest = EPOLLIN;
            epoll_event event {};
            event.events = EPOLLIN;
            event.data.u64 = c->id;
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
                ::close(fd);
                continue;
            }
            auto& ref = *c;
            connections.emplace(c->id, std::move(c));
            enter_head(ref);
        }
    }

    void enter_head(Connection& c)
    {
        auto now = Clock::now();
        c.phase = Phase::Head;
        c.since = now;
        // An idle connection keeps no buffer.
        if (c.in.empty()) c.in = std::string();
        // Bytes left over from the previous request mean the next head has already started, so the
        // shorter head deadline applies at once.
        c.head_started = !c.in.empty();
        c.deadline = now + (c.head_started ? limits.head_deadline : limits.idle_timeout);
        set_interest(c, EPOLLIN);
    }

    void on_event(Connection& c, uint32_t events)
    {
        if (events & EPOLLERR) return close_connection(c);
        switch (c.phase) {
        case Phase::Head: return read_head(c);
        case Phase::Body: return read_body(c);
        case Phase::Write: return write_some(c);
        case Phase::Linger: return drain(c);
        case Phase::Busy:
            // The client left while its request was being answered; the answer is dropped when it comes.
            if (events & EPOLLHUP) close_connection(c);
            return;
        }
    }

    // Reads what is there; false when the connection is gone (closed by the peer or failed).
    bool receive(Connection& c, char* buffer, size_t size, ssize_t& got)
    {
        do {
            got = recv(c.fd, buffer, size, 0);
        } while (got < 0 && errno == EINTR);
        if (got > 0) return true;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            got = 0;
            return true;
        }
        // A return of 0 (the peer closed) or a real error ends the connection.
        close_connection(c);
        return false;
    }

    void read_head(Connection& c)
    {
        char buffer[16384];
        // When the buffer is already at the limit, room is still 1. One more read then trips the
        // size check below, and parse_head judges the oversized head. For example, with a limit of
        // 8192 and 8000 bytes held, at most 192 are read.
        size_t room = limits.head.max_bytes > c.in.size() ? limits.head.max_bytes - c.in.size() : 1;
        ssize_t got = 0;
        if (!receive(c, buffer, std::min(room, sizeof buffer), got) || got == 0) return;
        if (!c.head_started) {
            c.head_started = true;
            // The head deadline is counted from the head's first byte, not from when the
            // connection opened.
            c.deadline = Clock::now() + limits.head_deadline;
        }
        c.in.append(buffer, static_cast<size_t>(got));
        // A head can only end at a line break: parse again only when one arrived.
        if (std::memchr(buffer, '\n', static_cast<size_t>(got)) || c.in.size() >= limits.head.max_bytes) process_head(c);
    }

    void process_head(Connection& c)
    {
        // The head is reset so that an Invalid reply never takes its method or keep-alive from the
        // previous request.
        c.head = {};
        auto parsed = parse_head(c.in, limits.head);
        if (parsed.state == ParsedHead::State::Incomplete) return;
        if (parsed.state == ParsedHead::State::Invalid) return start_reply(c, plain(parsed.status, parsed.message));
        // Whatever follows the head stays in `in`: the start of the body, or the next request.
        c.in.erase(0, parsed.consumed);
        c.head = std::move(parsed.head);
        auto length = content_length(c.head);
        if (!length) {
            if (c.head.count("transfer-encoding")) return start_reply(c, plain(501, "Chunked request bodies are not supported"));
            return start_reply(c, plain(400, "Malformed Content-Length"));
        }
        std::optional<Response> early;
        try {
            early = routes.on_head(c.head);
        } catch (...) {
            early = plain(500, "Internal error");
        }
        if (early) {
            // A refused request whose body was never read is closed after the reply; otherwise its
            // body bytes would be parsed as the next head. Linger reads and drops them.
            if (*length > 0) early->close = true;
            return start_reply(c, std::move(*early));
        }
        // Only requests the routes accepted get their body read, and only up to the limit.
        if (*length > limits.max_body) return start_reply(c, plain(413, "Request body too large"));
        c.body_length = *length;
        c.body.clear();
        c.body.reserve(*length);
        size_t take = std::min(c.in.size(), *length);
        c.body.append(c.in, 0, take);
        c.in.erase(0, take);
        // 100 Continue goes out only to an HTTP/1.1 client that asked for it and whose body has
        // not fully arrived. If the send is short, the connection is closed.
        if (c.body.size() < c.body_length && c.head.minor_version == 1 && c.head.field("expect") == "100-continue") {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            if (send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(go_on.size())) return close_connection(c);
        }
        c.phase = Phase::Body;
        c.deadline = Clock::now() + limits.stall_timeout;
        // The body may already be complete from buffered bytes, and a zero-length body always is.
        if (c.body.size() == c.body_length) dispatch(c);
    }

    void read_body(Connection& c)
    {
        char buffer[65536];
        ssize_t got = 0;
        // Reading stops at the body's end, so a pipelined request stays in the socket for
        // read_head.
        if (!receive(c, buffer, std::min(sizeof buffer, c.body_length - c.body.size()), got) || got == 0) return;
        c.body.append(buffer, static_cast<size_t>(got));
        c.deadline = Clock::now() + limits.stall_timeout;
        if (c.body.size() == c.body_length) dispatch(c);
    }

    void dispatch(Connection& c)
    {
        c.phase = Phase::Busy;
        // With interest 0, any further request waits in the kernel until the reply is done.
        set_interest(c, 0);
        {
            std::lock_guard lock(mutex);
            // The head is copied because start_reply still reads its method and keep-alive; the
            // body is moved.
            jobs.push_back({c.id, c.head, std::move(c.body)});
        }
        c.body = std::string();
        ready.notify_one();
    }

    void finish_calls()
    {
        uint64_t count;
        // Reading resets the eventfd counter; the value itself is not used.
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
        std::vector<Done> finished;
        {
            std::lock_guard lock(mutex);
            // The whole list is taken in one swap, so the mutex is held only briefly.
            finished.swap(done);
        }
        for (auto& [id, response] : finished)
            if (auto it = connections.find(id); it != connections.end()) start_reply(*it->second, std::move(response));
    }

    void start_reply(Connection& c, Response response)
    {
        // Once stopping is set, every reply closes its connection.
        c.close_after = response.close || !c.head.keep_alive() || stopping;
        c.head_only = c.head.method == "HEAD";
        c.out_head = response_head(response, response.size(), routes.common_fields, c.close_after);
        c.reply = std::move(response);
        c.sent = 0;
        c.phase = Phase::Write;
        c.deadline = Clock::now() + limits.stall_timeout;
        set_interest(c, EPOLLOUT);
        // The first write is tried at once. If it would block, EPOLLOUT resumes it through
        // on_event.
        write_some(c);
    }

    void write_some(Connection& c)
    {
        const std::string_view pieces[] = {c.out_head, c.head_only ? std::string_view() : c.reply.bytes(),
            c.head_only ? std::string_view() : c.reply.tail_bytes()};
        size_t total = 0;
        for (auto piece : pieces)
            total += piece.size();
        while (c.sent < total) {
            iovec parts[std::size(pieces)];
            int count = 0;
            size_t before = 0; // bytes of the pieces ahead of this one
            for (auto piece : pieces) {
                // c.sent counts bytes across all pieces, and each pass rebuilds the iovecs from
                // there. With a 100-byte head, a 1000-byte body and 150 sent, the head is skipped
                // and the body resumes at offset 50.
                if (c.sent < before + piece.size()) {
                    size_t done = c.sent > before ? c.sent - before : 0;
                    parts[count++] = {const_cast<char*>(piece.data()) + done, piece.size() - done};
                }
                before += piece.size();
            }
            msghdr message {};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(count);
            ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The socket buffer is full, so the rest goes out on the next EPOLLOUT.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return close_connection(c);
            }
            c.sent += static_cast<size_t>(n);
            c.deadline = Clock::now() + limits.stall_timeout;
        }
        finish_reply(c);
    }

    void finish_reply(Connection& c)
    {
        // body_length still holds the request's size here; it is reset just below.
        bool large = c.body_length >= large_size || c.reply.size() >= large_size;
        c.reply = {};
        c.out_head = std::string();
        c.body_length = 0;
        // malloc_trim is called only after a large request or reply, so the freed heap goes back
        // to the system.
        if (large) malloc_trim(0);
        if (c.close_after) return linger(c);
        enter_head(c);
        // A request that came in behind this one is taken up by the loop, not from here, so a long
        // pipeline cannot deepen the stack.
        if (c.in.find('\n') != std::string::npos) pipelined.push_back(c.id);
    }

    void linger(Connection& c)
    {
        // Shutting down the write side sends FIN while reading continues, so the client receives
        // the whole reply instead of a reset. Incoming bytes are dropped until the peer closes or
        // linger_time runs out.
        shutdown(c.fd, SHUT_WR);
        c.in = std::string();
        c.phase = Phase::Linger;
        c.since = Clock::now();
        c.deadline = c.since + linger_time;
        set_interest(c, EPOLLIN);
    }

    void drain(Connection& c)
    {
        char buffer[65536];
        ssize_t got = 0;
        // receive closes the connection when the peer closes or fails; any data read is discarded.
        receive(c, buffer, sizeof buffer, got);
    }

    void expire()
    {
        auto now = Clock::now();
        std::vector<uint64_t> late;
        for (auto const& [id, c] : connections)
            if (c->phase != Phase::Busy && c->deadline <= now) late.push_back(id);
        for (auto id : late) {
            auto& c = *connections.at(id);
            // A head under way gets a reply; an idle connection, a stalled body or reply is just closed.
            if (c.phase == Phase::Head && c.head_started) {
                // The stale head is cleared so that the 408 takes no method or keep-alive from an
                // earlier request; plain() already makes the 408 close the connection.
                c.head = {};
                start_reply(c, plain(408, "Request head took too long"));
            } else {
                close_connection(c);
            }
        }
    }
};

Result<std::unique_ptr<HttpServer>> HttpServer::bind(int port, Routes routes, HttpLimits limits)
{
    auto loop = std::make_unique<Loop>();
    loop->routes = std::move(routes);
    loop->limits = limits;
    auto cannot = [&] { return fail("Cannot listen on 127.0.0.1:" + std::to_string(port)); };
    loop->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (loop->listen_fd < 0) return cannot();
    int one = 1;
    // SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
    setsockopt(loop->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(loop->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(loop->listen_fd, SOMAXCONN) != 0)
        return cannot();
    socklen_t length = sizeof address;
    // When port is 0 the kernel chooses one; getsockname reads back the actual port for port().
    getsockname(loop->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    loop->port = ntohs(address.sin_port);
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->epoll_fd < 0 || loop->wake_fd < 0) return cannot();
    for (auto [fd, id] : {std::pair {loop->listen_fd, listen_id}, std::pair {loop->wake_fd, wake_id}}) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = id;
        if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return cannot();
    }
    // The constructor is private, so make_unique cannot be used here.
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(loop)));
}

HttpServer::HttpServer(std::unique_ptr<Loop> loop)
    : loop_(std::move(loop))
{
}

HttpServer::~HttpServer() = default;

int HttpServer::port() const { return loop_->port; }
void HttpServer::run() { loop_->run(); }

void HttpServer::stop()
{
    // stop may be called from another thread: the atomic flag is read on the loop's next turn, and
    // the wake makes a blocked epoll_wait return at once.
    loop_->stopping = true;
    loop_->wake();
}

}
