/*
 * Tests api_request and api_base against a local httplib server that records every request it
 * receives. Loopback runs that server on its own thread and answers with whatever Responder a test
 * installs. The ProxyTest fixture aims a Backend at the server and gives each test a fresh session
 * folder and a clock pinned to now_ms. Each test calls the proxy, then compares its result with
 * what the server saw. The tests cover the route allow-list, body size limits, headers, the bearer
 * token, filtering of session replies, reply limits and time limits, base URL rules, the
 * environment override and TLS certificate checking.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/proxy.h"
#include "host/session.h"
#include "tests/support/session_folder.h"

using namespace larkspan;
using namespace larkspan::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Fixed clock value shared with the session folder helpers, so expiry arithmetic such as now_ms +
// 60'000 lines up with the clock the fixture gives SessionFile.
constexpr uint64_t now_ms = larkspan::testing::session_now_ms;

// Copy of one request as the handler saw it, kept after the httplib request object is gone so
// tests can inspect it later from the test thread.
struct Seen {
    std::string method;
    std::string target;
    std::string body;
    httplib::Headers headers;

    // Returns nullopt when the header is absent, which lets tests compare directly against an
    // expected optional such as an absent Authorization.
    std::optional<std::string> header(const std::string& name) const
    {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

// A loopback service that records every request and answers with whatever the test scripted.
class Loopback {
public:
    // Defaults to plain HTTP; the TLS test passes an SSLServer instead, and the same handler and
    // thread setup apply to it.
    explicit Loopback(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server))
    {
        // The request is recorded and the current responder copied under the lock, then the copy
        // runs outside it, so a responder parked in wait_for_release does not hold mutex_ and
        // block seen() or respond() from the test thread.
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            Responder respond;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({request.method, request.target, request.body, request.headers});
                respond = respond_;
            }
            if (respond) respond(request, response);
            else response.set_content("ok", "text/plain");
        };
        // Matches every path for these three methods only; the allow-list tests expect requests
        // with other methods never to arrive here at all.
        server_->Get(".*", handler);
        server_->Put(".*", handler);
        server_->Post(".*", handler);
        // The OS picks a free loopback port; binding before the thread starts means port() is
        // valid as soon as the constructor returns.
        port_ = server_->bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so the server runs on its own thread until stop() is called in
        // the destructor.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() does nothing until the server runs, and the destructor would then wait forever.
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }

    // release comes first so any handler parked in wait_for_release returns, letting stop() finish
    // and join() return without waiting out the 30-second cap.
    ~Loopback()
    {
        release();
        server_->stop();
        thread_.join();
    }

    int port() const { return port_; }

    // Replaces the responder for all later requests; an empty Responder brings back the default
    // "ok" reply.
    void respond(Responder respond)
    {
        std::lock_guard lock(mutex_);
        respond_ = std::move(respond);
    }

    // Returns a copy, so tests can compare sizes before and after a request while the server
    // thread keeps appending.
    std::vector<Seen> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Blocks a handler until the test ends; for replies that never come.
    bool wait_for_release()
    {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a release that happened before the wait; the
        // result is false if 30 seconds pass first.
        return released_cv_.wait_for(lock, 30s, [this] { return released_; });
    }

    // released_ is never reset, so after one release every later wait returns at once.
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<Seen> seen_;
    Responder respond_;
};

// Each test gets a fresh data folder, a SessionFile whose clock always returns now_ms, and a
// Backend aimed at the loopback service with a 10-second limit.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data_ = larkspan::testing::fresh_test_folder("larkspan-proxy");
        file_ = SessionFile {data_, [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms)); }};
        // A lambda, so the URL is worked out per request; tests replace it to point at an invalid
        // URL or a closed port.
        backend_.base_url = [this] { return "http://127.0.0.1:" + std::to_string(service_.port()); };
        backend_.time_limit = 10s;
    }

    void TearDown() override { fs::remove_all(data_); }

    // Sends through the fixture's session file and backend; the method defaults to GET and the
    // body to none.
    Result<ApiResponse> request(std::string_view path, std::string_view method = "GET", std::optional<std::string> body = std::nullopt)
    {
        return api_request(path, method, body, file_, backend_);
    }

    void store_session(const std::string& text) { larkspan::testing::store_session(data_, text); }

    // Expiry one minute after the pinned clock, so read_session treats it as valid.
    static std::string valid_session(const std::string& token)
    {
        return larkspan::testing::session_text(token, now_ms + 60'000);
    }

    Loopback service_;
    fs::path data_;
    SessionFile file_;
    Backend backend_;
};

// For each case, an allowed request must arrive exactly once with its method and target unchanged,
// and a refused one must leave the service's count untouched.
TEST_F(ProxyTest, AllowListDecidesBeforeAnythingIsSent)
{
    struct Case {
        const char* method;
        const char* path;
        bool allowed;
    };
    // The cases show that the method must match exactly, including its case, and that the path
    // must match exactly, with the query ignored for /api routes. Paths under /releases/ are
    // refused if the path or query holds a raw ".." or backslash, or if the path holds a dot
    // segment, encoded dots or encoded slashes in either hex case. A lone encoded dot inside a
    // name, an encoded ".." in the query, an incomplete escape and a fragment outside the path are
    // handled as listed.
    Case cases[] = {
        {"GET", "/api/sync", true},
        {"GET", "/api/sync?since=5&x=..\\", true}, // the query is no part of the route
        {"PUT", "/api/sync", true},
        {"GET", "/api/account", true},
        {"GET", "/api/auth/providers", true},
        {"GET", "/api/auth/get-session", true},
        {"POST", "/api/auth/sign-out", true},
        {"POST", "/api/auth/device/code", true},
        {"GET", "/releases/", true},
        {"GET", "/releases/index.json", true},
        {"GET", "/releases/tools/a.json?v=2", true},
        {"GET", "/api/sync/", false},
        {"get", "/api/sync", false},
        {"POST", "/api/sync", false},
        {"DELETE", "/api/sync", false},
        {"PUT", "/api/account", false},
        {"GET", "/api/auth/device/code", false},
        {"GET", "/api/auth/device/token", false},
        {"GET", "/api/sync#top", false},
        {"GET", "", false},
        {"GET", "/release", false},
        {"GET", "/releases", false},
        {"POST", "/releases/index.json", false},
        {"PUT", "/releases/index.json", false},
        {"GET", "/releases/../api/account", false},
        {"GET", "/releases/a..b", false},
        {"GET", "/releases/index.json?v=..", false},
        {"GET", "/releases/a\\b", false},
        {"GET", "/releases/index.json?v=\\", false},
        // Dots and separators hidden behind percent-encoding, in either case.
        {"GET", "/releases/%2e%2e/api/account", false},
        {"GET", "/releases/%2E%2E/api/account", false},
        {"GET", "/releases/%2E./x", false},
        {"GET", "/releases/.%2e/x", false},
        {"GET", "/releases/tools/%2e%2E", false},
        {"GET", "/releases/%2e/index.json", false},
        {"GET", "/releases/./index.json", false},
        {"GET", "/releases/a%2e%2eb", false},
        {"GET", "/releases/%2e%2e%2fapi/account", false},
        {"GET", "/releases/..%2F/x", false},
        {"GET", "/releases/tools%2Fa.json", false},
        {"GET", "/releases/tools%5ca.json", false},
        {"GET", "/releases/tools%5Ca.json", false},
        {"GET", "/releases/tools/a%2ejson", true},
        {"GET", "/releases/tools/a.json?v=%2e%2e", true}, // the query names no file
        {"GET", "/releases/%2", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto before = service_.seen().size();
        auto result = request(c.path, c.method);
        auto seen = service_.seen();
        if (c.allowed) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->status, 200);
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back().method, c.method);
            // find returns npos for every allowed case here, so the whole path with its query must
            // arrive unchanged.
            EXPECT_EQ(seen.back().target, std::string_view(c.path).substr(0, std::string_view(c.path).find('#')));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "API operation is not allowed");
            EXPECT_EQ(seen.size(), before);
        }
    }
}

TEST_F(ProxyTest, RequestBodyLimitIsCheckedBeforeConnecting)
{
    // A body of 1'048'576 bytes is the largest accepted; one byte more is refused without any
    // connection being made.
    std::string largest(1'048'576, 'a');
    auto sent = request("/api/sync", "PUT", largest);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ(service_.seen().size(), 1u);
    EXPECT_EQ(service_.seen()[0].body, largest);

    auto refused = request("/api/sync", "PUT", largest + "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Request is too large");
    EXPECT_EQ(service_.seen().size(), 1u);

    // The allow-list is checked first, and the size before the base URL.
    EXPECT_EQ(request("/api/sync", "POST", largest + "a").error().message, "API operation is not allowed");
    // An invalid base URL would fail with its own message, so getting the size message here shows
    // the size check runs before the URL is parsed.
    backend_.base_url = [] { return std::string("not a url"); };
    EXPECT_EQ(request("/api/sync", "PUT", largest + "a").error().message, "Request is too large");
}

TEST_F(ProxyTest, RequestsCarryJsonContentTypeAndTheBodyUnchanged)
{
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> body;
    };
    // Sign-out is given no body yet must still arrive with an empty one. The PUT body, including
    // its non-ASCII bytes and trailing newline, must arrive byte for byte.
    Case cases[] = {
        {"GET", "/api/account", std::nullopt},
        {"PUT", "/api/sync", std::string("{\"b\": 1, \"a\": \"\xc3\xa9\"}\n")},
        {"POST", "/api/auth/sign-out", std::nullopt}, // sent with an empty body rather than none at all
        {"POST", "/api/auth/device/code", std::string("")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto result = request(c.path, c.method, c.body);
        ASSERT_TRUE(result) << result.error().message;
        auto seen = service_.seen().back();
        // Every request carries this content type, a bodiless GET included, and none carries a
        // Cookie header.
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(seen.body, c.body.value_or(""));
        EXPECT_FALSE(seen.header("Cookie"));
    }
}

TEST_F(ProxyTest, BearerTokenGoesOnlyWithAValidSessionAndNeverToReleases)
{
    // A valid session outside the auth folder, reachable only through the symbolic link case
    // below.
    fs::create_directories(data_ / "elsewhere");
    std::ofstream(data_ / "elsewhere" / "session.json") << valid_session("linked-token");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* path;
        std::optional<std::string> authorization;
    };
    // An expiry equal to the clock counts as expired, a session without expiresAt is ignored, and
    // a linked session file is not followed. The release route gets no token even with a valid
    // session. In every case the request is still sent, only without Authorization.
    Case cases[] = {
        {"no session", [] {}, "/api/sync", std::nullopt},
        {"valid session", [&] { store_session(valid_session("tok-1")); }, "/api/sync", "Bearer tok-1"},
        {"release route", [&] { store_session(valid_session("tok-1")); }, "/releases/index.json", std::nullopt},
        {"expired this millisecond", [&] {
             store_session(R"({"token":"old","userId":"u1","expiresAt":)" + std::to_string(now_ms) + "}");
         },
            "/api/account", std::nullopt},
        {"malformed", [&] { store_session(R"({"token":"tok-1","userId":"u1"})"); }, "/api/account", std::nullopt},
        {"symbolic link", [&] {
             fs::create_directories(data_ / "auth");
             fs::create_symlink(data_ / "elsewhere" / "session.json", data_ / "auth" / "session.json");
         },
            "/api/account", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no session file; removing an absent file is a no-op.
        fs::remove(data_ / "auth" / "session.json");
        c.arrange();
        auto result = request(c.path);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(service_.seen().back().header("Authorization"), c.authorization);
    }
}

// A token holding CR LF is not sent: the whole request fails as Backend unavailable, and nothing
// reaches the service.
TEST_F(ProxyTest, TokenThatWouldBreakTheHeaderIsNeverSent)
{
    store_session(R"({"token":"tok\r\nX-Injected: yes","userId":"u1","expiresAt":)" + std::to_string(now_ms + 60'000) + "}");
    auto result = request("/api/sync");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Backend unavailable");
    EXPECT_TRUE(service_.seen().empty());
}

// Non-2xx statuses, empty bodies and non-JSON text come back as the service sent them.
TEST_F(ProxyTest, StatusAndBodyComeBackUnchanged)
{
    struct Case {
        int status;
        std::string body;
    };
    Case cases[] = {
        {404, "no such thing"},
        {302, "moved"},
        {500, "<html>oops</html>"},
        {204, ""},
        {200, "null"},
        {200, "caf\xc3\xa9 \xf0\x9f\x8c\xb8"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        service_.respond([&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            // Location points at an allowed route, so following the redirect would show up as a
            // second recorded request.
            if (c.status == 302) response.set_header("Location", "/api/sync");
            // With no content set, the reply body is empty, which the 204 case expects back.
            if (!c.body.empty()) response.set_content(c.body, "text/plain");
        });
        auto before = service_.seen().size();
        auto result = request("/api/account");
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(service_.seen().size(), before + 1); // a redirect is not followed
    }
}

TEST_F(ProxyTest, SessionReplyLosesItsTokenAndComesBackSorted)
{
    struct Case {
        const char* name;
        const char* path;
        std::string reply;
        std::string expected;
    };
    // "10" sorts before "2" because the comparison is by bytes, not by number value.
    Case cases[] = {
        {"token removed", "/api/auth/get-session",
            R"({"user":{"name":"Ann","id":"u1"},"session":{"token":"secret","id":"s1","expiresAt":"2030-01-01"}})",
            R"({"session":{"expiresAt":"2030-01-01","id":"s1"},"user":{"id":"u1","name":"Ann"}})"},
        {"keys in byte order, nested and in arrays", "/api/auth/get-session",
            "{\n  \"b\": [{\"z\": 1, \"y\": 2.5}],\n  \"10\": true,\n  \"2\": null,\n  \"a\": \"\\u00e9\"\n}",
            "{\"10\":true,\"2\":null,\"a\":\"\xc3\xa9\",\"b\":[{\"y\":2.5,\"z\":1}]}"},
        {"token outside a session object stays", "/api/auth/get-session", R"({"token":"t","session":"none"})",
            R"({"session":"none","token":"t"})"},
        {"null", "/api/auth/get-session", "null", "null"},
        {"not JSON", "/api/auth/get-session", "{\"session\": {\"token\": \"secret\"", "{\"session\": {\"token\": \"secret\""},
        {"query does not change the route", "/api/auth/get-session?fresh=1", R"({"session":{"token":"secret"}})", R"({"session":{}})"},
        {"other routes untouched", "/api/account", R"({"session":{"token":"x"},"b":1,"a":2})", R"({"session":{"token":"x"},"b":1,"a":2})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service_.respond([&](const httplib::Request&, httplib::Response& response) { response.set_content(c.reply, "application/json"); });
        auto result = request(c.path);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->body, c.expected);
    }
}

// The reply limit is 2'097'152 bytes whether the length is declared or the body is chunked; a body
// that is not valid UTF-8 fails with a distinct message.
TEST_F(ProxyTest, ReplyBodyMustFitTheLimitAndBeUtf8)
{
    struct Case {
        const char* name;
        std::string body;
        bool chunked;
        std::optional<std::string> error;
    };
    Case cases[] = {
        {"exactly the limit", std::string(2'097'152, 'x'), false, std::nullopt},
        {"exactly the limit, chunked", std::string(2'097'152, 'x'), true, std::nullopt},
        {"one byte more", std::string(2'097'153, 'x'), false, "Response is too large"},
        {"one byte more, chunked", std::string(2'097'153, 'x'), true, "Response is too large"},
        {"invalid byte", "ok \xff", false, "Invalid API response"},
        {"truncated sequence", "ok \xe2\x82", false, "Invalid API response"},
        {"encoded surrogate", "\xed\xa0\x80", false, "Invalid API response"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service_.respond([&](const httplib::Request&, httplib::Response& response) {
            if (!c.chunked) return response.set_content(c.body, "text/plain");
            // httplib passes the count of bytes already written as offset; each call writes up to
            // 65'536 bytes and calls done() once the whole body is out.
            response.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
                if (offset == c.body.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(c.body.data() + offset, std::min<size_t>(65'536, c.body.size() - offset));
            });
        });
        auto result = request("/api/sync");
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->body, c.body);
        }
    }
}

// The chunked reply never ends, so the proxy can only succeed in failing with the size message by
// stopping as soon as it passes the limit.
TEST_F(ProxyTest, EndlessReplyStopsAtTheLimit)
{
    // Were the body read to its end, this reply would run into the time limit instead.
    service_.respond([](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            // Static, so the buffer outlives each write call and is built only once.
            static const std::string chunk(65'536, 'x');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    auto result = request("/api/sync");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Response is too large");
}

TEST_F(ProxyTest, SilenceBeyondTheTimeLimit)
{
    // The 300 ms limit applies to both cases; each handler stays parked until the fixture's
    // Loopback releases it at teardown.
    backend_.time_limit = 300ms;
    struct Case {
        const char* name;
        Responder respond;
        const char* error;
    };
    Case cases[] = {
        {"no reply head", [this](const httplib::Request&, httplib::Response& response) {
             // No reply head arrives within 300 ms, and the failure is reported the same way as a
             // refused connection.
             service_.wait_for_release();
             response.set_content("late", "text/plain");
         },
            "Backend unavailable"},
        {"body stops midway", [this](const httplib::Request&, httplib::Response& response) {
             response.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                 // Writes the first 11 bytes of an unfinished JSON object, then stalls, so the
                 // head arrives but the body times out with the read error instead.
                 if (offset == 0) return sink.write("{\"partial\":", 11);
                 service_.wait_for_release();
                 return false;
             });
         },
            "Could not read API response"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.respond(c.respond);
        auto result = request("/api/sync");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
}

TEST_F(ProxyTest, NothingListening)
{
    // A port that was just free: bound, never listened on, closed.
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(socket);
    int port = ntohs(address.sin_port);
    backend_.base_url = [port] { return "http://127.0.0.1:" + std::to_string(port); };
    auto result = request("/api/sync");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Backend unavailable");
}

TEST_F(ProxyTest, BaseUrlMustBeHttpsOrLoopbackHttp)
{
    struct Case {
        const char* base;
        const char* error; // nullptr: accepted
    };
    Case cases[] = {
        {"https://accounts.example.org", nullptr},
        {"https://accounts.example.org:8443/base/", nullptr},
        {"http://localhost", nullptr},
        {"http://localhost:1", nullptr},
        {"http://127.0.0.1:8787", nullptr},
        {"HTTP://LOCALHOST:9/", nullptr},
        {"http://accounts.example.org", "Backend must use HTTPS"},
        {"http://127.0.0.2:8787", "Backend must use HTTPS"},
        {"http://[::1]:8787", "Backend must use HTTPS"},
        {"http://localhost.example.org", "Backend must use HTTPS"},
        {"ftp://127.0.0.1", "Backend must use HTTPS"},
        {"ws://localhost", "Backend must use HTTPS"},
        {"", "Invalid backend URL"},
        {"/api", "Invalid backend URL"},
        {"accounts.example.org", "Invalid backend URL"},
        {"https://", "Invalid backend URL"},
        {"http://exa mple.org", "Invalid backend URL"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        Backend backend;
        backend.base_url = [&] { return std::string(c.base); };
        auto base = api_base(backend);
        if (c.error) {
            ASSERT_FALSE(base);
            EXPECT_EQ(base.error().message, c.error);
            // The request fails the same way, after the allow-list and without sending.
            auto result = api_request("/api/sync", "GET", std::nullopt, file_, backend);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
            // An unlisted route still gets the allow-list message, which shows the allow-list is
            // checked before the base URL.
            EXPECT_EQ(api_request("/api/nope", "GET", std::nullopt, file_, backend).error().message, "API operation is not allowed");
        } else {
            EXPECT_TRUE(base) << base.error().message;
        }
    }
    // No case sends anything to the service, accepted URLs included, because only api_base is
    // called for them.
    EXPECT_TRUE(service_.seen().empty());
}

TEST_F(ProxyTest, PathReplacesTheBasePath)
{
    // The base URL carries a path, a query and a fragment, all of which are dropped; the request's
    // own path and query are sent as given.
    backend_.base_url = [this] { return "http://127.0.0.1:" + std::to_string(service_.port()) + "/base/?q=1#f"; };
    auto result = request("/api/sync?since=3");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(service_.seen().back().target, "/api/sync?since=3");
}

TEST_F(ProxyTest, EnvironmentOverridesTheBuiltInBase)
{
    ::unsetenv("LARKSPAN_SERVICE_URL");
    // Taken with the variable unset, so this is the built-in value.
    auto built_in = configured_base_url();
    ::setenv("LARKSPAN_SERVICE_URL", "", 1);
    EXPECT_EQ(configured_base_url(), built_in); // empty counts as unset

    ::setenv("LARKSPAN_SERVICE_URL", "ftp://127.0.0.1", 1);
    EXPECT_EQ(api_base().error().message, "Backend must use HTTPS");

    ::setenv("LARKSPAN_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(service_.port())).c_str(), 1);
    // Without a Backend argument, api_request uses the configured URL; unsetting before the
    // assertions keeps a failure from leaking the variable into later tests.
    auto result = api_request("/api/account", "GET", std::nullopt, file_);
    ::unsetenv("LARKSPAN_SERVICE_URL");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(service_.seen().size(), 1u);
}

// ---- TLS ---------------------------------------------------------------------------------------

struct X509Free {
    // Deleters for unique_ptr, so the certificate and key are freed on every return path.
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A certificate for 127.0.0.1 that signs itself: valid in every way except that no authority vouches for it.
std::pair<std::unique_ptr<X509, X509Free>, std::unique_ptr<EVP_PKEY, KeyFree>> self_signed()
{
    // EC key on curve P-256; a failed keygen leaves key null, which the test checks before use.
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // Version value 2 means X.509 v3, which the subjectAltName extension below needs.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one hour ago to one day ahead, so the validity dates cannot be why it is refused.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    auto* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    auto* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {std::move(cert), std::move(key)};
}

TEST(ProxyTls, SelfSignedCertificateIsRefused)
{
    auto [cert, key] = self_signed();
    ASSERT_TRUE(cert && key);
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    ASSERT_TRUE(server->is_valid());
    Loopback service(std::move(server));

    Backend backend;
    backend.base_url = [&] { return "https://127.0.0.1:" + std::to_string(service.port()); };
    backend.time_limit = 10s;
    // The process id keeps the folder name apart from other runs.
    SessionFile file {fs::temp_directory_path() / ("larkspan-proxy-tls-" + std::to_string(::getpid()))};
    auto result = api_request("/api/sync", "GET", std::nullopt, file, backend);
    // Removed before the assertions, so a failure leaves no folder behind.
    fs::remove_all(file.data_directory);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Backend unavailable");
    // The handshake fails before any HTTP request is read, so the handler never records anything.
    EXPECT_TRUE(service.seen().empty());
}

TEST(ProxyTls, BuiltInAuthoritiesAreAPublicRootBundle)
{
    // The built-in PEM bundle is parsed and the subject of each certificate it holds is collected.
    auto pem = root_authorities();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    auto* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(infos, nullptr);
    std::vector<std::string> subjects;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        auto* info = sk_X509_INFO_value(infos, i);
        // An entry may hold only a CRL or a key and no certificate; such entries are skipped.
        if (!info->x509) continue;
        char line[512];
        X509_NAME_oneline(X509_get_subject_name(info->x509), line, sizeof line);
        subjects.emplace_back(line);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // More than 100 roots and a well-known public root show this is a general public bundle, not a
    // single pinned certificate.
    EXPECT_GT(subjects.size(), 100u);
    EXPECT_THAT(subjects, ::testing::Contains(::testing::HasSubstr("CN=ISRG Root X1")));
}

}
