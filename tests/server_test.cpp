#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "common/boot_data.h"
#include "server/assets.h"
#include "server/frame.h"
#include "server/gate.h"
#include "server/http.h"
#include "server/request.h"
#include "server/server.h"

using namespace larkspan;
using namespace std::chrono_literals;

namespace {

// A raw loopback connection, for clients that misbehave on purpose.
class Socket {
public:
    explicit Socket(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval timeout {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Everything until the server closes (or the 10 s receive timeout).
    std::string read_all()
    {
        std::string out;
        char buffer[65536];
        while (true) {
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    void finish_sending() { shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
    bool connected_ = false;
};

int status_of(std::string_view reply)
{
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(std::string(reply.substr(9, 3))) : 0;
}

// Resident set of this process in KiB: "VmRSS" now, or "VmHWM" (the peak since the last reset).
long memory_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto created = server::Server::create({.port = 0, .api_base = "https://accounts.example.org", .public_key = ""});
        ASSERT_TRUE(created) << created.error().message;
        server_ = std::move(*created);
        thread_ = std::thread([this] { server_->listen(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        for (int i = 0; i < 100; ++i) {
            if (client_->Get("/")) break;
            std::this_thread::sleep_for(20ms);
        }
    }

    void TearDown() override
    {
        server_->stop();
        thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    std::string origin() const { return "http://" + host(); }

    httplib::Result core(const std::string& command, const std::string& body, httplib::Headers headers)
    {
        return client_->Post(("/core/" + command).c_str(), headers, body, "application/json");
    }

    // The script's path as index.html names it.
    std::string script_path()
    {
        auto page = client_->Get("/");
        std::smatch match;
        std::string body = page ? page->body : "";
        return std::regex_search(body, match, std::regex(R"re(src="\.(/assets/[^"]+\.js)")re")) ? match[1].str() : "";
    }

    std::unique_ptr<server::Server> server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, LaunchAddressCarriesTheKeyInItsFragment)
{
    EXPECT_EQ(server_->launch_url(), origin() + "/#key=" + server_->key());
}

TEST_F(ServerTest, OldLaunchAddressesMoveTheKeyIntoTheFragmentWithoutACookie)
{
    auto wrong = client_->Get("/?key=nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    auto twice = client_->Get(("/?key=" + server_->key() + "&key=" + server_->key()).c_str());
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 403);

    auto launch = client_->Get(("/?key=" + server_->key() + "&tool=official.json").c_str());
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->status, 303);
    EXPECT_EQ(launch->get_header_value("Location"), "/?tool=official.json#key=" + server_->key());
    EXPECT_FALSE(launch->has_header("Set-Cookie"));
    EXPECT_EQ(launch->get_header_value("Cache-Control"), "no-store");
}

TEST_F(ServerTest, KeyRedirectStaysOnThisOrigin)
{
    auto const& key = server_->key();
    struct Case {
        std::string target;
        std::string location; // empty: no redirect expected
    };
    std::vector<Case> cases = {
        {"//evil.example/x?key=" + key, "/#key=" + key},
        {"/\\evil.example/x?key=" + key, "/#key=" + key},
        {"/%2F%2Fevil.example?key=" + key, "/#key=" + key},
        {"/%5C%5Cevil.example?key=" + key, "/#key=" + key},
        {"/.//evil.example?key=" + key, "/#key=" + key},
        {"///evil.example?key=" + key, "/#key=" + key},
        {"/?key=" + key + "&next=//evil.example", "/?next=//evil.example#key=" + key},
        {"/?key=" + key + "&a=\\x#y\"<z>", "/?a=%5Cx%23y%22%3Cz%3E#key=" + key},
        {"https://evil.example/?key=" + key, ""},
        {"http:evil.example?key=" + key, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        Socket socket(server_->port());
        ASSERT_TRUE(socket.send_all("GET " + c.target + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
        auto reply = socket.read_all();
        std::smatch match;
        bool redirected = std::regex_search(reply, match, std::regex("\r\nLocation: ([^\r\n]*)\r\n"));
        if (c.location.empty()) {
            EXPECT_FALSE(redirected);
            EXPECT_EQ(status_of(reply), 400);
        } else {
            EXPECT_EQ(status_of(reply), 303);
            ASSERT_TRUE(redirected) << reply;
            EXPECT_EQ(match[1].str(), c.location);
        }
    }
}

TEST_F(ServerTest, FilesArePublicPrecompressedAndCachedOnlyWhenNamedAfterTheirContent)
{
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Larkspan</title>"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    auto policy = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("connect-src 'self' https://accounts.example.org;"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    struct Field {
        const char* name;
        const char* value;
    };
    for (auto const& [name, value] : {Field {"Cross-Origin-Opener-Policy", "same-origin"}, Field {"Cross-Origin-Resource-Policy", "same-origin"},
             Field {"X-Content-Type-Options", "nosniff"}, Field {"Referrer-Policy", "no-referrer"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(page->get_header_value(name), value);
    }
    auto features = page->get_header_value("Permissions-Policy");
    for (auto const* off : {"camera=()", "microphone=()", "geolocation=()", "usb=()", "payment=()"})
        EXPECT_NE(features.find(off), std::string::npos) << off;
    EXPECT_EQ(features.find("clipboard"), std::string::npos);

    auto script = script_path();
    ASSERT_TRUE(std::regex_match(script, std::regex(R"(/assets/index\.[0-9a-f]{12}\.js)"))) << script;
    // httplib's client asks for nothing compressed unless told to, so the field is set by hand.
    auto compressed = client_->Get(script.c_str(), {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->status, 200);
    EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(compressed->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(compressed->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(compressed->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    auto plain = client_->Get(script.c_str(), {{"Accept-Encoding", "gzip, br;q=0"}});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    // The client decodes Brotli itself: the same text arrives both ways, in fewer bytes with Brotli.
    EXPECT_EQ(compressed->body, plain->body);
    EXPECT_LT(std::stoul(compressed->get_header_value("Content-Length")), plain->body.size() / 2);

    auto head = client_->Head(script.c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(plain->body.size()));

    for (auto const* missing : {"/nothing-here", "/assets/index.js", "/index.html.br", "/assets/../index.html"}) {
        auto reply = client_->Get(missing);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404) << missing;
    }
}

TEST_F(ServerTest, IndexCarriesTheCoreAnswersOfTheFirstRenderUnderTheSamePolicy)
{
    httplib::Headers headers = {{"Origin", origin()}, {"X-Larkspan-Key", server_->key()}};
    JsonObject expected;
    for (const char* command : {"catalog", "config"}) {
        auto reply = core(command, "{}", headers);
        ASSERT_TRUE(reply);
        auto answer = Json::parse(reply->body);
        ASSERT_TRUE(answer && answer->is_object() && answer->as_object().find("value")) << reply->body;
        expected.append(command, *answer->as_object().find("value"));
    }
    auto compressed = client_->Get("/", {{"Accept-Encoding", "br"}});
    auto plain = client_->Get("/");
    ASSERT_TRUE(compressed && plain);
    EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(compressed->body, plain->body);
    EXPECT_LT(std::stoul(compressed->get_header_value("Content-Length")), plain->body.size() / 4);
    // The block is data, not script: the policy still runs only our own files.
    EXPECT_NE(plain->get_header_value("Content-Security-Policy").find("script-src 'self';"), std::string::npos);
    EXPECT_FALSE(script_path().empty());

    std::string open = "<script type=\"application/json\" id=\"" + std::string(boot_data_id) + "\">";
    auto start = plain->body.find(open);
    ASSERT_NE(start, std::string::npos);
    start += open.size();
    auto text = plain->body.substr(start, plain->body.find("</script>", start) - start);
    // Tool scripts hold "<" ("a < b"); none may reach the page as a tag.
    EXPECT_EQ(text.find('<'), std::string::npos);
    auto boot = Json::parse(text);
    ASSERT_TRUE(boot);
    EXPECT_EQ(*boot, Json(std::move(expected)));
}

TEST(Assets, ReplacedFilesAreServedCompressedAndPlainInsteadOfTheEmbeddedOnes)
{
    auto old_page = server::brotli_compress("<p>embedded</p>");
    auto script = server::brotli_compress("run()");
    ASSERT_TRUE(old_page && script);
    EmbeddedFile files[] = {{"index.html.br", *old_page}, {"assets/a.0123456789ab.js.br", *script}};
    auto assets = server::Assets::load(files);
    ASSERT_TRUE(assets);
    auto const* index = (*assets)->find("index.html");
    ASSERT_TRUE(index);
    // Decompressed once before, so a stale copy would be kept if the replacement missed it.
    ASSERT_EQ(*(*assets)->decompressed(*index), "<p>embedded</p>");

    std::string page = "<p>written at start</p>" + std::string(100000, 'x');
    ASSERT_TRUE((*assets)->put("index.html", page));
    index = (*assets)->find("index.html");
    EXPECT_EQ(*(*assets)->decompressed(*index), page);
    EXPECT_EQ(brotli_decompress(index->brotli).value_or(""), page);
    EXPECT_LT(index->brotli.size(), 1000u);
    EXPECT_FALSE(index->immutable);
    EXPECT_EQ(*(*assets)->decompressed(*(*assets)->find("assets/a.0123456789ab.js")), "run()");

    ASSERT_TRUE((*assets)->put("other.html", "<p>new</p>"));
    auto const* added = (*assets)->find("other.html");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->type, "text/html; charset=utf-8");
    EXPECT_EQ(*(*assets)->decompressed(*added), "<p>new</p>");
}

TEST(WorkbenchFrame, DrawsOneRowPerToolWithItsIconOnlyInsideTheAppElement)
{
    Json catalog(JsonArray {
        Json(JsonObject {{"definition", Json(JsonObject {{"id", "official.a"}, {"icon", "{}"}, {"title", Json(JsonObject {{"en", "JSON"}})}})}}),
        Json(JsonObject {{"definition", Json(JsonObject {{"id", "official.b"}, {"icon", "<b>&\"x\""}})}}),
        Json(JsonObject {{"definition", Json(JsonObject {{"id", "official.c"}})}}),
    });
    auto page = server::with_workbench_frame("<body><div id=\"app\"></div><p>after</p></body>", catalog);
    EXPECT_TRUE(page.starts_with("<body><div id=\"app\"><div class=\"workbench default web \" inert>")) << page;
    EXPECT_TRUE(page.ends_with("</nav></aside><main class=\"workspace\"></main></div></div><p>after</p></body>")) << page;
    std::string rows;
    for (auto const* icon : {"{}", "&lt;b&gt;&amp;&quot;x&quot;", ""})
        rows += "<button type=\"button\" class=\"tool-row\"><span class=\"tool-icon\">" + std::string(icon) + "</span><span class=\"tool-title\"></span></button>";
    EXPECT_NE(page.find("<nav class=\"tool-list\">" + rows + "</nav>"), std::string::npos) << page;
    // Titles depend on the locale the page reads later; the frame leaves them to it.
    EXPECT_EQ(page.find("JSON"), std::string::npos);

    struct Case {
        const char* name;
        const char* html;
        Json catalog;
    };
    const Case unchanged[] = {
        {"no app element", "<body><div id=\"main\"></div></body>", catalog},
        {"an app element with content", "<div id=\"app\">x</div>", catalog},
        {"a catalog that is not a list", "<div id=\"app\"></div>", Json()},
    };
    for (auto const& c : unchanged) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server::with_workbench_frame(c.html, c.catalog), c.html);
    }
}

TEST_F(ServerTest, TheRootPageHasTheFrameDrawnInExceptForTheSecondStyle)
{
    auto framed = client_->Get("/");
    auto plain = client_->Get("/index.html");
    auto second_style = client_->Get("/?tool=official.json&style=moorframe");
    auto default_style = client_->Get("/?style=default&style=moorframe");
    ASSERT_TRUE(framed && plain && second_style && default_style);
    const std::string frame = "<div id=\"app\"><div class=\"workbench default web \" inert>";
    EXPECT_NE(framed->body.find(frame), std::string::npos);
    EXPECT_NE(default_style->body.find(frame), std::string::npos);
    EXPECT_EQ(framed->get_header_value("Cache-Control"), "no-store");
    for (auto const* page : {&plain, &second_style}) {
        EXPECT_NE((*page)->body.find("<div id=\"app\"></div>"), std::string::npos);
        EXPECT_NE((*page)->body.find(boot_data_id), std::string::npos);
    }
    auto rows = [](const std::string& body) {
        size_t n = 0;
        for (auto at = body.find("class=\"tool-row\""); at != std::string::npos; at = body.find("class=\"tool-row\"", at + 1))
            ++n;
        return n;
    };
    auto boot = Json::parse(framed->body.substr(framed->body.find('>', framed->body.find(boot_data_id)) + 1,
        framed->body.rfind("</script>") - framed->body.find('>', framed->body.find(boot_data_id)) - 1));
    ASSERT_TRUE(boot && boot->get("catalog"));
    EXPECT_EQ(rows(framed->body), boot->get("catalog")->as_array().size());
}

TEST_F(ServerTest, RefusesForeignHostsOriginsAndMissingKeys)
{
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    std::string key = server_->key();
    std::vector<Case> cases = {
        {"foreign host", {{"Host", "evil.example:80"}, {"Origin", origin()}, {"X-Larkspan-Key", key}}, 403},
        {"foreign origin", {{"Origin", "http://evil.example"}, {"X-Larkspan-Key", key}}, 403},
        {"origin on another port", {{"Origin", "http://127.0.0.1:1"}, {"X-Larkspan-Key", key}}, 403},
        {"no origin", {{"X-Larkspan-Key", key}}, 403},
        {"no key", {{"Origin", origin()}}, 403},
        {"wrong key", {{"Origin", origin()}, {"X-Larkspan-Key", key.substr(1)}}, 403},
        {"key as the old cookie", {{"Origin", origin()}, {"Cookie", "larkspan_key=" + key}}, 403},
        {"own origin and key", {{"Origin", origin()}, {"X-Larkspan-Key", key}}, 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = core("config", "{}", c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 200) EXPECT_EQ(reply->body, R"({"value":{"apiBase":"https://accounts.example.org","publicKey":""}})");
        else EXPECT_EQ(reply->body.find(key), std::string::npos);
    }
    auto foreign = client_->Get("/", {{"Host", "evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
}

TEST_F(ServerTest, RefusesPreflightsAndOtherMethods)
{
    auto preflight = client_->Options("/core/config",
        {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "x-larkspan-key"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 405);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Headers"));
    auto get_core = client_->Get("/core/config");
    ASSERT_TRUE(get_core);
    EXPECT_EQ(get_core->status, 405);
    auto put = client_->Put("/", "x", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
}

TEST_F(ServerTest, CoreCommandsAnswerWithAValueOrOneMessage)
{
    httplib::Headers headers = {{"Origin", origin()}, {"X-Larkspan-Key", server_->key()}};
    struct Case {
        const char* command;
        const char* body;
        const char* expected;
    };
    Case cases[] = {
        {"nope", "{}", R"({"error":"Unknown command: nope"})"},
        {"run_tool", "{}", R"({"error":"Missing or invalid argument: runId"})"},
        {"run_tool", R"({"runId":"r","pkg":{},"state":[],"action":"change"})", R"({"error":"Missing or invalid argument: state"})"},
        {"cancel_run", R"({"runId":"unknown"})", R"({"value":false})"},
        {"config", "[1,", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.body);
        auto reply = core(c.command, c.body, headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
        if (c.expected) EXPECT_EQ(reply->body, c.expected);
        else EXPECT_NE(reply->body.find(R"({"error":)"), std::string::npos);
    }
    auto bad_name = core("Config", "{}", headers);
    ASSERT_TRUE(bad_name);
    EXPECT_EQ(bad_name->status, 404);
}

TEST_F(ServerTest, AnswersWhileSlowClientsHoldConnections)
{
    // Each slow client sends one header line at a time and never finishes its head.
    std::vector<std::unique_ptr<Socket>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<Socket>(server_->port()));
        ASSERT_TRUE(slow.back()->send_all("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
    }
    std::atomic<bool> done = false;
    std::thread dribble([&] {
        for (int line = 0; !done; ++line) {
            for (auto& s : slow)
                s->send_all("X-Slow-" + std::to_string(line) + ": 1\r\n");
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    // A watchdog, not a measurement: with the slow clients holding every thread this would never answer.
    httplib::Client fresh("127.0.0.1", server_->port());
    fresh.set_connection_timeout(1, 0);
    fresh.set_read_timeout(1, 0);
    for (int i = 0; i < 3; ++i) {
        auto reply = fresh.Get("/");
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200);
    }
    done = true;
    dribble.join();
}

TEST_F(ServerTest, RefusesBodiesBeforeReadingThem)
{
    // The peak since here, where the kernel supports resetting it; the sampled current size elsewhere.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = memory_kib("VmRSS:");
    std::atomic<long> peak = before;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), memory_kib("VmRSS:"));
            std::this_thread::sleep_for(5ms);
        }
    });

    struct Case {
        const char* name;
        std::string fields;
        int status;
    };
    std::string own = "Host: " + host() + "\r\nOrigin: " + origin() + "\r\n";
    std::vector<Case> cases = {
        {"no key", own, 403},
        {"wrong key", own + "X-Larkspan-Key: nope\r\n", 403},
        {"foreign host", "Host: evil.example\r\nX-Larkspan-Key: " + server_->key() + "\r\n", 403},
        {"over the limit with the key", own + "X-Larkspan-Key: " + server_->key() + "\r\n", 413},
    };
    constexpr size_t body_size = 60u << 20;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = c.status == 413 ? 65u << 20 : body_size;
        // Eight at once for the plain refusal; two for the others, which take the same road.
        size_t count = &c == &cases.front() ? 8 : 2;
        std::vector<std::thread> clients;
        std::vector<std::string> replies(count);
        for (size_t i = 0; i < count; ++i) {
            clients.emplace_back([&, i] {
                Socket socket(server_->port());
                std::string head = "POST /core/run_tool HTTP/1.1\r\n" + c.fields + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
                if (!socket.send_all(head)) return;
                std::string chunk(1 << 16, 'x');
                // The server stops reading once it has refused: sending then fails or the reply is already there.
                for (size_t sent = 0; sent < length && socket.send_all(chunk); sent += chunk.size()) { }
                socket.finish_sending();
                replies[i] = socket.read_all();
            });
        }
        for (auto& t : clients)
            t.join();
        int answered = 0;
        for (auto const& reply : replies) {
            if (reply.empty()) continue; // reset while the client was still sending
            ++answered;
            EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 200);
        }
        EXPECT_GT(answered, 0);
    }
    done = true;
    sampler.join();
    long high = std::max(peak.load(), memory_kib("VmHWM:"));
    EXPECT_LT(high - before, 100 * 1024) << "grew from " << before << " KiB to " << high << " KiB";

    // Still serving afterwards.
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// The HTTP layer alone, with small limits so that deadlines pass quickly.
class HttpTest : public ::testing::Test {
protected:
    void start(server::HttpLimits limits)
    {
        server::Routes routes {
            .on_head = [](const server::RequestHead& head) -> std::optional<server::Response> {
                if (head.method == "POST") return std::nullopt;
                server::Response response;
                response.body = std::string(head.target);
                return response;
            },
            .call = [](const server::RequestHead&, std::string body) {
                // "got N", sent in pieces as a run's reply is: the body after its skipped bytes, then a tail.
                server::Response response;
                response.body = "--got";
                response.skip = 2;
                response.tail = " " + std::to_string(body.size());
                return response;
            },
            .common_fields = {{"X-Common", "1"}},
        };
        auto bound = server::HttpServer::bind(0, std::move(routes), limits);
        ASSERT_TRUE(bound) << bound.error().message;
        http_ = std::move(*bound);
        thread_ = std::thread([this] { http_->run(); });
    }
    void TearDown() override
    {
        if (!http_) return;
        http_->stop();
        thread_.join();
    }

    std::unique_ptr<server::HttpServer> http_;
    std::thread thread_;
};

TEST_F(HttpTest, AnswersPipelinedRequestsInOrderAndBodiesWithExpectContinue)
{
    start({});
    Socket socket(http_->port());
    ASSERT_TRUE(socket.send_all("GET /a HTTP/1.1\r\n\r\nGET /bb HTTP/1.1\r\n\r\nPOST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /d HTTP/1.1\r\n"
                                "Connection: close\r\n\r\n"));
    auto reply = socket.read_all();
    std::vector<std::string> bodies;
    std::regex length_then_body("Content-Length: (\\d+)\r\n(?:Connection: close\r\n)?\r\n");
    for (std::sregex_iterator it(reply.begin(), reply.end(), length_then_body), end; it != end; ++it)
        bodies.push_back(reply.substr(static_cast<size_t>(it->position() + it->length()), std::stoul((*it)[1].str())));
    EXPECT_EQ(bodies, (std::vector<std::string> {"/a", "/bb", "got 5", "/d"}));
    EXPECT_NE(reply.find("X-Common: 1\r\n"), std::string::npos);

    Socket expecting(http_->port());
    ASSERT_TRUE(expecting.send_all("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"));
    char buffer[64] = {};
    ASSERT_GT(recv(expecting.fd(), buffer, sizeof buffer - 1, 0), 0);
    EXPECT_EQ(std::string(buffer).substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(expecting.send_all("abc"));
    EXPECT_NE(expecting.read_all().find("got 3"), std::string::npos);
}

TEST_F(HttpTest, RefusesMalformedAndOversizedHeadsWithOneStatus)
{
    start({});
    std::string many_fields;
    for (int i = 0; i < 101; ++i)
        many_fields += "X-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    std::vector<Case> cases = {
        {"101 fields", "GET / HTTP/1.1\r\n" + many_fields + "\r\n", 431},
        {"a 40 KiB field", "GET / HTTP/1.1\r\nX-Big: " + std::string(40 << 10, 'a') + "\r\n\r\n", 431},
        {"a 40 KiB target", "GET /" + std::string(40 << 10, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\na", 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"folded field", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"stray carriage return", "GET / HTTP/1.1\r\nX-A: 1\r2\r\n\r\n", 400},
        {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
        {"garbage", "\x16\x03\x01\x02\x01\xfc\x03\x03\n\n", 400},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Socket socket(http_->port());
        socket.send_all(c.request);
        auto reply = socket.read_all();
        EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 100);
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    }
}

TEST_F(HttpTest, EndsHeadsThatTakeTooLongAndIdleConnections)
{
    start({.head_deadline = 300ms, .idle_timeout = 300ms});
    Socket slow(http_->port());
    Socket idle(http_->port());
    ASSERT_TRUE(slow.send_all("GET / HTTP/1.1\r\n"));
    std::atomic<bool> done = false;
    std::thread dribble([&] {
        while (!done && slow.send_all("X-A: 1\r\n"))
            std::this_thread::sleep_for(50ms);
    });
    auto reply = slow.read_all();
    done = true;
    dribble.join();
    EXPECT_EQ(status_of(reply), 408);
    EXPECT_EQ(idle.read_all(), "");
}

TEST_F(HttpTest, MakesRoomForNewConnectionsByClosingTheLongestWaiting)
{
    start({.max_connections = 4});
    std::vector<std::unique_ptr<Socket>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<Socket>(http_->port()));
        waiting.back()->send_all("GET / HTTP/1.1\r\n");
        std::this_thread::sleep_for(20ms);
    }
    Socket fresh(http_->port());
    ASSERT_TRUE(fresh.send_all("GET /fresh HTTP/1.1\r\nConnection: close\r\n\r\n"));
    auto reply = fresh.read_all();
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_TRUE(reply.ends_with("/fresh"));
    EXPECT_EQ(waiting.front()->read_all(), "");
}

TEST(RequestHead, ParsesFieldsCaseInsensitivelyAndReportsRepeats)
{
    std::string text = "POST /core/run_tool?x=1 HTTP/1.1\r\nHost: a\r\nX-Larkspan-Key:  k \r\nCookie: a\r\ncookie: b\r\n\r\nbody";
    auto parsed = server::parse_head(text);
    ASSERT_EQ(parsed.state, server::ParsedHead::State::Complete);
    EXPECT_EQ(parsed.consumed, text.size() - 4);
    auto const& head = parsed.head;
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.path(), "/core/run_tool");
    EXPECT_EQ(head.query(), "x=1");
    EXPECT_EQ(head.field("x-larkspan-key"), "k");
    EXPECT_EQ(head.field("cookie"), std::nullopt);
    EXPECT_EQ(head.count("cookie"), 2u);
    EXPECT_TRUE(head.keep_alive());
    // Every prefix short of the blank line asks for more.
    for (size_t n = 0; n < parsed.consumed; ++n)
        ASSERT_EQ(server::parse_head(std::string_view(text).substr(0, n)).state, server::ParsedHead::State::Incomplete) << n;
}

TEST(RequestHead, AcceptsBrotliOnlyWhenAskedFor)
{
    struct Case {
        const char* value;
        bool brotli;
    };
    for (auto const& c : {Case {"gzip, deflate, br", true}, Case {"br;q=0.5", true}, Case {"br;q=0", false}, Case {"br; q=0.000", false},
             Case {"gzip", false}, Case {"", false}, Case {"brotli", false}, Case {"identity, br ; q=1", true}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(server::accepts_brotli(c.value), c.brotli);
    }
}

TEST(ServerOptions, RefusesAnApiBaseThatIsNotAnHttpAddress)
{
    for (auto const* bad : {"ftp://x", "https://a b", "https://x;script-src *", "nothing"}) {
        SCOPED_TRACE(bad);
        auto created = server::Server::create({.port = 0, .api_base = bad, .public_key = ""});
        EXPECT_FALSE(created);
    }
}

}
