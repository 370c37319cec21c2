// Seeded fuzzing of web mode's request-head parser and of what the gate decides from a head: random and
// mutated heads must never crash, must parse the same however they are split, and must never open a core
// call without the key, redirect off this origin, or echo the key anywhere but a redirect's fragment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "server/assets.h"
#include "server/gate.h"
#include "server/http.h"
#include "server/request.h"
#include "server/server.h"

namespace larkspan {
std::span<const EmbeddedFile> web_assets();
}

using namespace larkspan;
using server::ParsedHead;

namespace {

constexpr int port = 4242;
const std::string key = "00112233445566778899aabbccddeeff0011223344556677";

class Fuzzer {
public:
    explicit Fuzzer(uint32_t seed)
        : random_(seed)
    {
    }

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
    template<typename T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

    std::string bytes(size_t max)
    {
        std::string out(below(max + 1), '\0');
        for (auto& c : out)
            c = static_cast<char>(below(256));
        return out;
    }

    std::string target()
    {
        static const std::vector<std::string> paths = {"/", "/index.html", "/assets/index.js", "/core/config", "/core/catalog",
            "/core/run_tool", "/core/", "/core/Config", "/core/../x", "//evil.example/x", "/\\evil.example", "/%2F%2Fevil",
            "/%5Cevil", "/.//evil", "https://evil.example/", "*", "/core/config/x", "/assets/../index.html"};
        static const std::vector<std::string> params = {"key=" + key, "key=", "key=" + key.substr(3), "%6Bey=" + key, "tool=official.json",
            "next=//evil.example", "a=%0d%0aSet-Cookie:x", "x=#y", "KEY=" + key, "key=" + key + "%00", "a=\\b", "c=<d>"};
        std::string out = pick(paths);
        if (chance(60)) {
            out += '?';
            for (size_t i = 0, n = 1 + below(3); i < n; ++i)
                out += (i ? "&" : "") + pick(params);
            if (chance(50)) out += "&key=" + key;
        }
        if (chance(10)) out.insert(below(out.size() + 1), bytes(3));
        return out;
    }

    std::string head()
    {
        static const std::vector<std::string> methods = {"GET", "HEAD", "POST", "POST", "OPTIONS", "PUT", "get", "G\tT", ""};
        static const std::vector<std::string> versions = {"HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/1.10", "http/1.1", ""};
        std::string own = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> fields = {"Host: " + own, "Host: localhost:" + std::to_string(port), "Host: evil.example",
            "Host: " + own + ".evil", "Origin: http://" + own, "Origin: http://evil.example", "Origin: null",
            "X-Larkspan-Key: " + key, "x-larkspan-key:" + key + " ", "X-Larkspan-Key: " + key.substr(1), "X-Larkspan-Key: ",
            "Cookie: larkspan_key=" + key, "Content-Length: 0", "Content-Length: 5", "Content-Length: -1",
            "Content-Length: 99999999999999999999", "Transfer-Encoding: chunked", "Expect: 100-continue", "Connection: close",
            "Connection: keep-alive", "Accept-Encoding: br", "Accept-Encoding: gzip", " folded", "No colon", ": empty name"};
        std::string eol = chance(90) ? "\r\n" : pick(std::vector<std::string> {"\n", "\r", "\r\r\n"});
        std::string out = pick(methods) + " " + target() + " " + pick(versions) + eol;
        // Mostly our own host, origin and key, so that the gate's later checks are reached too.
        if (chance(75)) out += "Host: " + own + eol;
        if (chance(60)) out += "Origin: http://" + own + eol;
        if (chance(60)) out += "X-Larkspan-Key: " + key + eol;
        for (size_t i = 0, n = below(5); i < n; ++i)
            out += pick(fields) + eol;
        out += eol;
        // Mutations, for one head in three: a flipped byte, a cut, random bytes spliced in.
        if (chance(66)) return out;
        if (chance(40) && !out.empty()) out[below(out.size())] = static_cast<char>(below(256));
        if (chance(30)) out.resize(below(out.size() + 1));
        if (chance(30)) out.insert(below(out.size() + 1), bytes(16));
        if (chance(15)) out += std::string(below(40000), static_cast<char>('a' + below(3)));
        return out;
    }

private:
    std::mt19937 random_;
};

bool same(const ParsedHead& a, const ParsedHead& b)
{
    return a.state == b.state && a.consumed == b.consumed && a.status == b.status && a.head.method == b.head.method
        && a.head.target == b.head.target && a.head.fields == b.head.fields;
}

// What a reply to `head` may be, whatever the head holds.
void check_reply(const server::RequestHead& head, const std::optional<server::Response>& reply)
{
    std::string own = "127.0.0.1:" + std::to_string(port);
    bool own_host = head.field("host") == own || head.field("host") == "localhost:" + std::to_string(port);
    if (!reply) {
        // The only road to a body: a POST to a command, from our origin, on our host, with the key.
        EXPECT_EQ(head.method, "POST");
        EXPECT_TRUE(own_host);
        EXPECT_TRUE(head.path().starts_with("/core/"));
        EXPECT_TRUE(head.field("origin") == "http://" + own || head.field("origin") == "http://localhost:" + std::to_string(port));
        EXPECT_EQ(head.field("x-larkspan-key"), key);
        return;
    }
    if (reply->status != 403) {
        EXPECT_TRUE(own_host) << reply->status;
    }
    if (reply->status == 200) {
        EXPECT_TRUE(head.method == "GET" || head.method == "HEAD");
    }
    auto wire = server::response_head(*reply, reply->bytes().size(), {}, false);
    for (auto const& [name, value] : reply->fields) {
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
        if (name == "Location") {
            EXPECT_EQ(reply->status, 303);
            ASSERT_GE(value.size(), 2u);
            // A path of this origin, never "//host" or "/\host"; the key only in the fragment.
            EXPECT_EQ(value[0], '/');
            EXPECT_TRUE(value[1] == '?' || value[1] == '#') << value;
            EXPECT_EQ(value.find_first_of("\\ \"<>"), std::string::npos) << value;
            // The key sits in the fragment; before it only where the request's own query put it.
            auto hash = value.find('#');
            EXPECT_EQ(value.substr(hash == std::string::npos ? value.size() : hash), "#key=" + key) << value;
            if (value.substr(0, hash).find(key) != std::string::npos) {
                EXPECT_NE(head.query().find(key), std::string_view::npos) << value;
            }
        } else {
            EXPECT_EQ(value.find(key), std::string::npos) << name;
        }
    }
    EXPECT_EQ(reply->body.find(key), std::string::npos);
    if (reply->status == 303) {
        EXPECT_EQ(wire.find("\r\nSet-Cookie:"), std::string::npos);
    }
}

TEST(ServerFuzz, HeadsParseTheSameHoweverSplitAndTheGateKeepsItsRules)
{
    auto assets = server::Assets::load(web_assets());
    ASSERT_TRUE(assets) << assets.error().message;
    server::Gate gate(port, key, **assets);
    Fuzzer fuzz(20261215);
    server::HeadLimits limits;
    int complete = 0, redirects = 0, bodies = 0;
    for (int i = 0; i < 8000; ++i) {
        auto text = fuzz.head();
        SCOPED_TRACE("case " + std::to_string(i) + ": " + text.substr(0, 200));
        auto whole = server::parse_head(text, limits);
        if (whole.state == ParsedHead::State::Incomplete) {
            EXPECT_LT(text.size(), limits.max_bytes);
        }
        if (whole.state == ParsedHead::State::Invalid) {
            EXPECT_TRUE(whole.status == 400 || whole.status == 414 || whole.status == 431 || whole.status == 505);
        }
        // A prefix either asks for more or says exactly what the whole says.
        for (int cut = 0; cut < 3; ++cut) {
            auto prefix = server::parse_head(std::string_view(text).substr(0, fuzz.below(text.size() + 1)), limits);
            if (prefix.state != ParsedHead::State::Incomplete) {
                EXPECT_TRUE(same(prefix, whole));
            }
        }
        if (whole.state != ParsedHead::State::Complete) continue;
        ++complete;
        EXPECT_LE(whole.consumed, limits.max_bytes);
        EXPECT_LE(whole.head.fields.size(), limits.max_fields);
        for (auto const& [name, value] : whole.head.fields) {
            EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:\r\n "), std::string::npos);
            EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
        }
        auto reply = gate.on_head(whole.head);
        check_reply(whole.head, reply);
        redirects += reply && reply->status == 303;
        bodies += !reply;
    }
    // The generator reaches the interesting roads, or the properties above proved little.
    EXPECT_GT(complete, 1000) << complete;
    EXPECT_GT(redirects, 15) << redirects;
    EXPECT_GT(bodies, 10) << bodies;
}

// The same kind of heads over real connections, split at random, with bodies: the server survives them all
// and still answers a plain request.
TEST(ServerFuzz, ServerSurvivesHostileConnections)
{
    auto created = server::Server::create({.port = 0, .api_base = "", .public_key = ""});
    ASSERT_TRUE(created) << created.error().message;
    auto& served = **created;
    std::thread thread([&] { served.listen(); });
    Fuzzer fuzz(7);
    for (int i = 0; i < 300; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(served.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval timeout {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        auto text = fuzz.head() + fuzz.bytes(64);
        for (size_t sent = 0; sent < text.size();) {
            size_t piece = std::min(text.size() - sent, 1 + fuzz.below(600));
            if (::send(fd, text.data() + sent, piece, MSG_NOSIGNAL) <= 0) break;
            sent += piece;
        }
        shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) { }
        ::close(fd);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(served.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buffer[16];
    ASSERT_GE(::recv(fd, buffer, sizeof buffer, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 200");
    ::close(fd);
    served.stop();
    thread.join();
}

}
