#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "server/server.h"

using namespace larkspan;

namespace {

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
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void TearDown() override
    {
        server_->stop();
        thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    std::string origin() const { return "http://" + host(); }
    std::string cookie() const { return "larkspan_key=" + server_->key(); }

    httplib::Result core(const std::string& command, const std::string& body, httplib::Headers headers)
    {
        return client_->Post(("/core/" + command).c_str(), headers, body, "application/json");
    }

    std::unique_ptr<server::Server> server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, KeyIsExchangedForAStrictHttpOnlyCookie)
{
    auto wrong = client_->Get("/?key=nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);

    auto launch = client_->Get(("/?key=" + server_->key() + "&tool=official.json").c_str());
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->status, 303);
    EXPECT_EQ(launch->get_header_value("Location"), "/?tool=official.json");
    auto set_cookie = launch->get_header_value("Set-Cookie");
    EXPECT_NE(set_cookie.find("larkspan_key=" + server_->key()), std::string::npos);
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
}

TEST_F(ServerTest, PagesNeedTheCookieAndCarryThePolicy)
{
    auto without = client_->Get("/");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 403);

    auto page = client_->Get("/", {{"Cookie", cookie()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Larkspan</title>"), std::string::npos);
    auto policy = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("connect-src 'self' https://accounts.example.org;"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);

    auto script = client_->Get("/assets/index.js", {{"Cookie", cookie()}});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

    auto missing = client_->Get("/nothing-here", {{"Cookie", cookie()}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(ServerTest, RefusesForeignHostsAndOrigins)
{
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    std::vector<Case> cases = {
        {"foreign host", {{"Host", "evil.example:80"}, {"Origin", origin()}, {"Cookie", cookie()}}, 403},
        {"foreign origin", {{"Origin", "http://evil.example"}, {"Cookie", cookie()}}, 403},
        {"no origin", {{"Cookie", cookie()}}, 403},
        {"no cookie", {{"Origin", origin()}}, 403},
        {"own origin", {{"Origin", origin()}, {"Cookie", cookie()}}, 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = core("config", "{}", c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply->body, R"({"value":{"apiBase":"https://accounts.example.org","publicKey":""}})");
        }
    }
}

TEST_F(ServerTest, CoreCommandsAnswerWithAValueOrOneMessage)
{
    httplib::Headers headers = {{"Origin", origin()}, {"Cookie", cookie()}};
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
        if (c.expected) {
            EXPECT_EQ(reply->body, c.expected);
        } else {
            EXPECT_NE(reply->body.find(R"({"error":)"), std::string::npos);
        }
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
