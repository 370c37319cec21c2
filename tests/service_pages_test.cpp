// The service's web pages driven over HTTP in process, and the outbox mailer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/accounts.h"
#include "service/mail.h"
#include "service/service.h"
#include "service/sqlite_storage.h"
#include "tests/support/service_backends.h"

using namespace larkspan;
using namespace larkspan::service;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// This inbox is shared by the service's mailer and the test's own mailer. The service appends from
// its server thread while the test reads, so both sides hold the mutex.
struct Inbox {
    std::mutex mutex;
    std::vector<MailMessage> messages;

    // Returns a copy taken under the lock, so the caller can read it while the service keeps
    // sending.
    std::vector<MailMessage> all()
    {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// Records every message into the shared inbox and always reports success, so no test depends on a
// real mail transport.
class FakeMailer final : public Mailer {
public:
    explicit FakeMailer(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) { }
    Result<void> send(const MailMessage& message) override
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->messages.push_back(message);
        return {};
    }

private:
    std::shared_ptr<Inbox> inbox_;
};

// Fields keep their order, and repeated names stay repeated. Names and values are each
// query-encoded, so {"a","1"},{"b","2"} gives "a=1&b=2".
std::string form_encode(const Fields& fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += httplib::detail::encode_query_param(name) + "=" + httplib::detail::encode_query_param(value);
    }
    return body;
}

// The value of the first `<input ... name="NAME" value="...">` in a page.
std::string hidden_value(const std::string& html, const std::string& name)
{
    // This only matches attributes written as name="…" directly followed by value="…". The text
    // comes back exactly as it is in the page, with no HTML entities undone. A missing field gives
    // an empty string.
    auto at = html.find("name=\"" + name + "\" value=\"");
    if (at == std::string::npos) return {};
    // The + 7 skips the characters of `value="`, leaving `at` on the first character of the value.
    at = html.find("value=\"", at) + 7;
    return html.substr(at, html.find('"', at) - at);
}

// -1 stands for no reply, so a status comparison fails instead of dereferencing an empty result.
int status_of(const httplib::Result& result) { return result ? result->status : -1; }

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// The Location header exactly as sent; this HTTP client hands header values over percent-decoded.
std::string raw_location(int port, const std::string& path)
{
    // A plain socket sends the request and reads the reply untouched, which keeps any
    // percent-escapes in the header.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Connection: close makes the server end the stream, which is what ends the receive loop.
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    auto at = reply.find("\r\nLocation: ");
    if (at == std::string::npos) return {};
    // The + 12 skips `\r\nLocation: `. The header name is matched with this exact case, and a
    // missing header gives an empty string.
    at += 12;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

std::string make_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "larkspan-pages-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    // Returns an empty string when the directory cannot be made. Callers check for that before
    // using it.
    return made ? std::string(made) : std::string();
}

// A browser's share of the conversation: cookies it was given, and forms it submits.
class Browser {
public:
    // Each Browser has its own client and cookie jar, so two browsers never share a session.
    explicit Browser(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(30, 0); }

    httplib::Result get(const std::string& path, httplib::Headers headers = {})
    {
        add_cookies(headers);
        auto result = client_.Get(path.c_str(), headers);
        keep_cookies(result);
        return result;
    }

    httplib::Result post_raw(const std::string& path, const std::string& body, const std::string& type, httplib::Headers headers = {})
    {
        add_cookies(headers);
        auto result = client_.Post(path.c_str(), headers, body, type.c_str());
        keep_cookies(result);
        return result;
    }

    // Submits a form the way a page would: with the CSRF field matching the cookie.
    httplib::Result submit(const std::string& path, Fields fields, httplib::Headers headers = {})
    {
        // Without a CSRF cookie, the browser first fetches /website to be handed one. If none
        // arrives, operator[] inserts an empty value, and that empty value is sent as both cookie
        // and field.
        if (!cookies.contains("larkspan_csrf")) get("/website");
        fields.emplace_back("csrf", cookies["larkspan_csrf"]);
        return post_raw(path, form_encode(fields), "application/x-www-form-urlencoded", std::move(headers));
    }

    // Name to value. The map's name order decides the order of the Cookie header sent with every
    // request.
    std::map<std::string, std::string> cookies;
    // Holds only the Set-Cookie lines of the most recent reply. It is cleared even when the
    // request got no reply.
    std::vector<std::string> last_set_cookies;

private:
    void add_cookies(httplib::Headers& headers) const
    {
        std::string header;
        for (const auto& [name, value] : cookies) header += (header.empty() ? "" : "; ") + name + "=" + value;
        if (!header.empty()) headers.emplace("Cookie", header);
    }

    void keep_cookies(const httplib::Result& result)
    {
        last_set_cookies.clear();
        if (!result) return;
        // Set-Cookie can repeat, so every header with that name is read from the multimap.
        auto [begin, end] = result->headers.equal_range("Set-Cookie");
        for (auto it = begin; it != end; ++it) {
            const std::string& line = it->second;
            last_set_cookies.push_back(line);
            auto equals = line.find('=');
            auto semicolon = line.find(';');
            auto name = line.substr(0, equals);
            // The value runs from after the first '=' up to the first ';'. For example, "a=bc;
            // Path=/" has '=' at 1 and ';' at 4, giving substr(2, 2) = "bc".
            auto value = line.substr(equals + 1, semicolon == std::string::npos ? std::string::npos : semicolon - equals - 1);
            // A cookie with Max-Age=0 or an empty value is dropped from the jar, which is how
            // sign-out shows up here.
            if (contains(line, "Max-Age=0") || value.empty()) cookies.erase(name);
            else cookies[name] = value;
        }
    }

    httplib::Client client_;
};

class ServicePages : public ::testing::TestWithParam<larkspan::test::Backend> {
protected:
    // The steps run in order: a temporary directory, test storage, the service with a FakeMailer,
    // the listening thread, and then the test's own Accounts over the same storage. The last step
    // waits until /website answers.
    void start(Options options = {})
    {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        options.listen_port = 0;
        options.data_dir = dir_;
        auto database = larkspan::test::database_for(GetParam());
        // database_for can record a test failure without returning an error, so start stops before
        // opening storage.
        ASSERT_FALSE(HasFailure());
        auto storage = larkspan::test::open_test_storage(GetParam(), dir_ + "/service.db", database);
        ASSERT_TRUE(storage) << storage.error().message;
        // This raw pointer outlives the unique_ptr being moved into the service. It stays valid
        // only while service_ lives.
        storage_ = storage->get();
        auto created = Service::create(options, std::move(*storage), std::make_unique<FakeMailer>(inbox_));
        ASSERT_TRUE(created) << created.error().message;
        service_ = std::move(*created);
        thread_ = std::thread([this] { service_->listen(); });
        // The test's own view of the account rules, over the same storage as the service.
        options.public_url = service_->address();
        test_mailer_ = std::make_unique<FakeMailer>(inbox_);
        // accounts_ uses storage that the service owns, which is why TearDown resets it before
        // service_.
        accounts_ = std::make_unique<Accounts>(options, *storage_, *test_mailer_);
        httplib::Client probe("127.0.0.1", service_->port());
        // Waits up to 200 × 10 ms, which is 2 seconds, for the first page to answer.
        for (int i = 0; i < 200 && !probe.Get("/website"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void TearDown() override
    {
        // When start() stopped early there is no service or thread to stop. The directory is still
        // removed when it was made.
        if (service_) {
            service_->stop();
            thread_.join();
            accounts_.reset();
            service_.reset();
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Each call gives a fresh cookie jar, which acts as a new visitor.
    Browser browser() const { return Browser(service_->port()); }

    User add_user(const std::string& email, const std::string& password, const std::string& name)
    {
        // Goes straight through Accounts, bypassing the pages and their rate limit. A failure is
        // recorded and a default User is returned.
        auto user = accounts_->sign_up(email, password, name);
        EXPECT_TRUE(user) << user.error().message;
        return user.value_or(User {});
    }

    // Signs in through the page; yields the reply (303 on success).
    httplib::Result sign_in(Browser& b, const std::string& email, const std::string& password, const std::string& next = {},
        const std::string& path = "/signin")
    {
        Fields fields {{"action", "signin"}, {"email", email}, {"password", password}};
        if (!next.empty()) fields.emplace_back("next", next);
        return b.submit(path, fields);
    }

    std::string dir_;
    // The inbox is made before start(), so both mailers write into the same one.
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    Storage* storage_ = nullptr;
    std::unique_ptr<Service> service_;
    std::thread thread_;
    std::unique_ptr<FakeMailer> test_mailer_;
    std::unique_ptr<Accounts> accounts_;
};

LARKSPAN_ON_EACH_BACKEND(ServicePages);

constexpr const char* csrf_expired = "Your session expired. Reload the page and try again.";

TEST_P(ServicePages, CsrfCookieIsHttpOnlyLaxAndMatchesTheHiddenField)
{
    start();
    auto b = browser();
    auto page = b.get("/signin");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The first visit to the sign-in page hands out exactly one cookie, the CSRF one.
    ASSERT_EQ(b.last_set_cookies.size(), 1u);
    const auto& cookie = b.last_set_cookies[0];
    EXPECT_TRUE(cookie.starts_with("larkspan_csrf=")) << cookie;
    for (const char* attribute : {"HttpOnly", "SameSite=Lax", "Path=/"}) EXPECT_TRUE(contains(cookie, attribute)) << cookie;
    // The pages here are served over plain HTTP, and the test expects no Secure attribute on the
    // cookie.
    EXPECT_FALSE(contains(cookie, "Secure"));
    EXPECT_EQ(hidden_value(page->body, "csrf"), b.cookies["larkspan_csrf"]);

    // A browser that holds the cookie keeps it: every open tab's forms stay valid.
    auto again = b.get("/zh/signin");
    ASSERT_TRUE(again);
    // No Set-Cookie on the second visit shows the existing CSRF cookie was kept rather than
    // replaced.
    EXPECT_TRUE(b.last_set_cookies.empty());
    EXPECT_EQ(hidden_value(again->body, "csrf"), b.cookies["larkspan_csrf"]);
}

TEST_P(ServicePages, PostsWithoutAMatchingCsrfPairAreRefused)
{
    start();
    add_user("ada@example.org", "correct horse", "Ada");
    auto signed_in = browser();
    ASSERT_EQ(status_of(sign_in(signed_in, "ada@example.org", "correct horse")), 303);
    // These are a real session and its CSRF value. Each target below gets the session alongside a
    // broken CSRF pair.
    std::string session = signed_in.cookies["larkspan_session"];
    std::string token = signed_in.cookies["larkspan_csrf"];
    auto grant = accounts_->start_device_flow();
    ASSERT_TRUE(grant);

    // Each body would succeed with a valid pair, so a missing check shows as a success.
    struct Target {
        std::string path;
        Fields fields;
    };
    const std::vector<Target> targets = {
        {"/signin", {{"action", "signin"}, {"email", "ada@example.org"}, {"password", "correct horse"}}},
        {"/zh/signin", {{"action", "signin"}, {"email", "ada@example.org"}, {"password", "correct horse"}}},
        {"/device", {{"user_code", grant->user_code}, {"decision", "approve"}}},
        {"/dashboard/sign-out", {}},
        {"/signout", {}},
        {"/reset-password", {{"token", "x"}, {"password", "new password"}, {"confirm", "new password"}}},
    };
    struct Pair {
        const char* name;
        std::optional<std::string> cookie, field;
    };
    // Five pairs are tried: neither part, cookie only, field only, two different values, and both
    // empty.
    const std::vector<Pair> pairs = {
        {"neither", std::nullopt, std::nullopt},
        {"cookie only", token, std::nullopt},
        {"field only", std::nullopt, token},
        {"different values", token, (token[0] == 'A' ? "B" : "A") + token.substr(1)},
        {"empty both", std::string(), std::string()},
    };
    // A bare client sends exactly the cookies built for each case, with none held over from
    // earlier replies.
    httplib::Client client("127.0.0.1", service_->port());
    for (const auto& target : targets) {
        for (const auto& pair : pairs) {
            SCOPED_TRACE(target.path + " / " + pair.name);
            Fields fields = target.fields;
            if (pair.field) fields.emplace_back("csrf", *pair.field);
            std::string cookie = "larkspan_session=" + session;
            if (pair.cookie) cookie += "; larkspan_csrf=" + *pair.cookie;
            auto reply = client.Post(target.path.c_str(), {{"Cookie", cookie}}, form_encode(fields), "application/x-www-form-urlencoded");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 403);
            // Paths under /zh expect the same refusal text in Chinese.
            EXPECT_TRUE(contains(reply->body, target.path.starts_with("/zh") ? "会话已过期，请刷新页面后重试。" : csrf_expired));
            // No Location header means the refusal did not redirect.
            EXPECT_FALSE(reply->has_header("Location"));
        }
    }
    // Nothing happened: the session lives and the device code is still pending.
    auto dashboard = signed_in.get("/dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 200);
    // The code still being pending proves the refused /device approval had no effect.
    auto poll = accounts_->poll_device_token(grant->device_code);
    ASSERT_FALSE(poll);
    EXPECT_EQ(poll.error().message, "authorization_pending");
}

TEST_P(ServicePages, PostsFromAnotherOriginAreRefused)
{
    start();
    add_user("ada@example.org", "correct horse", "Ada");
    // The last origin is the same host on a different port, which still counts as another origin.
    for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1:1"}) {
        SCOPED_TRACE(origin);
        auto b = browser();
        auto reply = b.submit("/signin", {{"action", "signin"}, {"email", "ada@example.org"}, {"password", "correct horse"}},
            {{"Origin", origin}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403);
        EXPECT_FALSE(b.cookies.contains("larkspan_session"));
    }
    auto b = browser();
    // A request from the service's own address passes the origin check and signs in.
    auto own = b.submit("/signin", {{"action", "signin"}, {"email", "ada@example.org"}, {"password", "correct horse"}},
        {{"Origin", service_->address()}});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 303);
}

TEST_P(ServicePages, MalformedBodiesGetA400Page)
{
    start();
    auto b = browser();
    b.get("/signin");
    std::string csrf = "csrf=" + b.cookies["larkspan_csrf"];
    struct Case {
        const char* name;
        std::string path, body, type;
    };
    // Every form case carries a valid CSRF field, so each refusal comes from the body checks and
    // not from CSRF.
    const std::vector<Case> cases = {
        {"JSON body", "/signin", "{\"email\":\"a@b.c\"}", "application/json"},
        {"multipart type", "/signin", csrf + "&action=signin", "multipart/form-data; boundary=x"},
        {"repeated field", "/signin", csrf + "&action=signin&email=a%40b.c&email=c%40d.e&password=x", "application/x-www-form-urlencoded"},
        {"no action", "/signin", csrf + "&email=a%40b.c", "application/x-www-form-urlencoded"},
        {"unknown action", "/signin", csrf + "&action=delete&email=a%40b.c", "application/x-www-form-urlencoded"},
        {"sign-in without password", "/signin", csrf + "&action=signin&email=a%40b.c", "application/x-www-form-urlencoded"},
        {"device without decision", "/device", csrf + "&user_code=ACDE-FGHJ", "application/x-www-form-urlencoded"},
        {"device with odd decision", "/device", csrf + "&user_code=ACDE-FGHJ&decision=maybe", "application/x-www-form-urlencoded"},
        {"reset without confirm", "/reset-password", csrf + "&token=t&password=longenough", "application/x-www-form-urlencoded"},
        {"broken escapes", "/signin", csrf + "&action=signin&email=%ZZ%&password=%C3%28%ff", "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = b.post_raw(c.path, c.body, c.type);
        ASSERT_TRUE(reply);
        // Only 4xx statuses pass: a rejected body must not get a 5xx.
        EXPECT_GE(reply->status, 400);
        EXPECT_LT(reply->status, 500);
        EXPECT_FALSE(b.cookies.contains("larkspan_session"));
    }
}

TEST_P(ServicePages, SignInSetsTheSessionCookieAndRedirects)
{
    start();
    add_user("ada@example.org", "correct horse", "Ada Lovelace");
    auto b = browser();
    auto wrong = sign_in(b, "ada@example.org", "wrong horse");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_TRUE(contains(wrong->body, "Invalid email or password"));
    EXPECT_TRUE(contains(wrong->body, "value=\"ada@example.org\"")); // the address stays in the form
    EXPECT_FALSE(b.cookies.contains("larkspan_session"));

    auto unknown = sign_in(b, "nobody@example.org", "correct horse");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 401);
    EXPECT_TRUE(contains(unknown->body, "Invalid email or password"));

    // The address in upper case still signs in, so email matching ignores case.
    auto right = sign_in(b, "ADA@example.org", "correct horse");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 303);
    EXPECT_EQ(right->get_header_value("Location"), "/dashboard");
    ASSERT_TRUE(b.cookies.contains("larkspan_session"));
    auto set = b.last_set_cookies.back();
    EXPECT_TRUE(contains(set, "HttpOnly") && contains(set, "SameSite=Lax")) << set;

    auto dashboard = b.get("/dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 200);
    EXPECT_TRUE(contains(dashboard->body, "Ada Lovelace"));
    EXPECT_TRUE(contains(dashboard->body, "ada@example.org"));

    auto zh = browser();
    auto zh_reply = sign_in(zh, "ada@example.org", "correct horse", {}, "/zh/signin");
    ASSERT_TRUE(zh_reply);
    // Signing in on the Chinese page redirects to the Chinese dashboard.
    EXPECT_EQ(zh_reply->get_header_value("Location"), "/zh/dashboard");
}

TEST_P(ServicePages, SignUpFromThePageSignsInAtOnce)
{
    start();
    auto b = browser();
    auto short_password = b.submit("/signin", {{"action", "signup"}, {"name", "Grace"}, {"email", "grace@example.org"}, {"password", "short"}});
    ASSERT_TRUE(short_password);
    EXPECT_EQ(short_password->status, 400);
    EXPECT_TRUE(contains(short_password->body, "Password must be at least 8 characters"));
    // A refused sign-up keeps the typed name in the form.
    EXPECT_TRUE(contains(short_password->body, "value=\"Grace\""));

    auto made = b.submit("/signin", {{"action", "signup"}, {"name", "Grace"}, {"email", "grace@example.org"}, {"password", "long enough"}});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 303);
    EXPECT_TRUE(b.cookies.contains("larkspan_session"));

    // A fresh browser with the same address is refused with the duplicate-account message.
    auto taken = browser().submit("/signin", {{"action", "signup"}, {"name", "G"}, {"email", "grace@example.org"}, {"password", "long enough"}});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 400);
    EXPECT_TRUE(contains(taken->body, "An account with this email already exists"));
}

TEST_P(ServicePages, NextIsFollowedOnlyToAPathOnThisSite)
{
    start();
    add_user("ada@example.org", "correct horse", "Ada");
    struct Case {
        const char* next;
        const char* location;
    };
    const Case cases[] = {
        {"/device?user_code=ACDE-FGHJ", "/device?user_code=ACDE-FGHJ"},
        {"/zh/dashboard", "/zh/dashboard"},
        {"//evil.example", "/dashboard"},
        {"https://evil.example", "/dashboard"},
        {"/\\evil", "/dashboard"},
        {"\\\\evil", "/dashboard"},
        {"javascript:alert(1)", "/dashboard"},
        {"/\r\nSet-Cookie: a=b", "/dashboard"},
        {"/ok path", "/dashboard"},
        {"evil.example/", "/dashboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        auto b = browser();
        auto page = b.get(std::string("/signin?next=") + httplib::detail::encode_query_param(c.next));
        ASSERT_TRUE(page);
        // Only accepted values expect a target other than /dashboard, so `kept` marks the cases
        // where next should be followed.
        bool kept = std::string(c.location) != "/dashboard";
        // The hidden next field echoes the value only when it is accepted.
        EXPECT_EQ(hidden_value(page->body, "next") == c.next, kept);
        auto reply = sign_in(b, "ada@example.org", "correct horse", c.next);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 303);
        EXPECT_EQ(reply->get_header_value("Location"), c.location);
    }
}

TEST_P(ServicePages, DashboardShowsMembershipAndSignsOut)
{
    start();
    auto user = add_user("ada@example.org", "correct horse", "Ada");
    auto signed_out = browser().get("/dashboard");
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->status, 303);
    // A signed-out visit redirects to sign-in, carrying the page as next.
    EXPECT_EQ(signed_out->get_header_value("Location"), "/signin?next=/dashboard");
    auto zh_signed_out = browser().get("/zh/dashboard");
    ASSERT_TRUE(zh_signed_out);
    EXPECT_EQ(zh_signed_out->get_header_value("Location"), "/zh/signin?next=/zh/dashboard");

    auto b = browser();
    ASSERT_EQ(status_of(sign_in(b, "ada@example.org", "correct horse")), 303);
    struct Case {
        std::optional<Membership> membership;
        const char* path;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "/dashboard", "<dd>None</dd>"},
        {Membership {"annual", "2031-04-30"}, "/dashboard", "Annual supporter · paid through 2031-04-30"},
        {Membership {"lifetime", ""}, "/dashboard", "<dd>Lifetime supporter</dd>"},
        {Membership {"annual", "2031-04-30"}, "/zh/dashboard", "年度支持者 · 有效期至 2031-04-30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Writes the membership straight into storage, so the next page load shows it without
        // going through any purchase path.
        ASSERT_TRUE(storage_->set_membership(user.id, c.membership));
        auto page = b.get(c.path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_TRUE(contains(page->body, c.shown)) << page->body;
    }

    std::string old_session = b.cookies["larkspan_session"];
    auto out = b.submit("/dashboard/sign-out", {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(out->get_header_value("Location"), "/signin");
    EXPECT_FALSE(b.cookies.contains("larkspan_session"));
    // The session itself ended, not only the browser's cookie.
    httplib::Client client("127.0.0.1", service_->port());
    // Replaying the old session cookie redirects again, which shows the server ended the session
    // itself.
    auto replay = client.Get("/dashboard", {{"Cookie", "larkspan_session=" + old_session}});
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 303);
}

TEST_P(ServicePages, DevicePageApprovesOrDeniesTheCode)
{
    start();
    add_user("ada@example.org", "correct horse", "Ada");
    struct Case {
        const char* decision;
        const char* shown;
        const char* poll_error; // empty: the token is handed out
    };
    const Case cases[] = {
        {"approve", "Device approved. You can return to the application.", ""},
        {"deny", "Request denied.", "access_denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decision);
        auto grant = accounts_->start_device_flow();
        ASSERT_TRUE(grant);
        auto b = browser();
        std::string page_path = "/device?user_code=" + grant->user_code;

        auto signed_out = b.get(page_path);
        ASSERT_TRUE(signed_out);
        EXPECT_EQ(signed_out->status, 303);
        // The target must stay one query: a second raw "?" would be refused by the server.
        std::string location = raw_location(service_->port(), page_path);
        EXPECT_EQ(location, "/signin?next=/device%3Fuser_code%3D" + grant->user_code);
        auto signin_page = b.get(location);
        ASSERT_TRUE(signin_page);
        EXPECT_EQ(signin_page->status, 200);
        ASSERT_TRUE(signin_page);
        std::string next = hidden_value(signin_page->body, "next");
        EXPECT_EQ(next, page_path);
        // Signing in with the echoed next brings the browser back to the device page.
        auto signed_in = sign_in(b, "ada@example.org", "correct horse", next);
        ASSERT_TRUE(signed_in);
        EXPECT_EQ(signed_in->get_header_value("Location"), page_path);

        auto confirm = b.get(page_path);
        ASSERT_TRUE(confirm);
        EXPECT_EQ(confirm->status, 200);
        EXPECT_TRUE(contains(confirm->body, "Confirm this code matches the code in your Larkspan application."));
        EXPECT_TRUE(contains(confirm->body, grant->user_code));
        // Opening the confirmation page does not decide the code, so the code still polls as
        // pending.
        auto pending = accounts_->poll_device_token(grant->device_code);
        ASSERT_FALSE(pending);
        EXPECT_EQ(pending.error().message, "authorization_pending");

        // The code as typed by hand: lower case, without the hyphen.
        std::string typed = grant->user_code.substr(0, 4) + grant->user_code.substr(5);
        for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto decided = b.submit("/device", {{"user_code", typed}, {"decision", c.decision}});
        ASSERT_TRUE(decided);
        EXPECT_EQ(decided->status, 200);
        EXPECT_TRUE(contains(decided->body, c.shown));

        auto polled = accounts_->poll_device_token(grant->device_code);
        // An empty poll_error marks the approve case. There the token is handed out once, and a
        // second poll fails.
        if (std::string(c.poll_error).empty()) {
            ASSERT_TRUE(polled) << polled.error().message;
            EXPECT_FALSE(polled->empty());
            auto twice = accounts_->poll_device_token(grant->device_code);
            EXPECT_FALSE(twice);
        } else {
            ASSERT_FALSE(polled);
            EXPECT_EQ(polled.error().message, c.poll_error);
        }

        // A decided code cannot be decided again.
        auto again = b.submit("/device", {{"user_code", grant->user_code}, {"decision", "approve"}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 400);
        EXPECT_TRUE(contains(again->body, "This code is invalid or has expired"));
    }
}

TEST_P(ServicePages, ResetLinkFromTheMailWorksOnce)
{
    start();
    add_user("ada@example.org", "correct horse", "Ada");
    const std::string sent = "Password reset requested. Check your email.";
    // An unknown address gets the same reply text as a known one. Only the known address gets a
    // mail, hence the single message below.
    for (const char* email : {"nobody@example.org", "ada@example.org"}) {
        SCOPED_TRACE(email);
        auto reply = browser().submit("/signin", {{"action", "reset"}, {"email", email}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(contains(reply->body, sent));
    }
    auto mails = inbox_->all();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, "ada@example.org");
    auto at = mails[0].text.find("/reset-password?token=");
    ASSERT_NE(at, std::string::npos);
    // The link runs up to the first space, CR or LF after it, or to the end of the text.
    auto end = mails[0].text.find_first_of(" \r\n", at);
    std::string link = mails[0].text.substr(at, end - at);
    // The token is everything after the first '=' in the link.
    std::string token = link.substr(link.find('=') + 1);

    auto b = browser();
    auto form = b.get(link);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);
    EXPECT_EQ(hidden_value(form->body, "token"), token);
    // The language link must not carry the token on.
    EXPECT_FALSE(contains(form->body, "/zh/reset-password?token"));

    // A mismatch and then a short password are each refused with the token still unused. The later
    // successful reset shows neither refusal used it up.
    auto mismatch = b.submit("/reset-password", {{"token", token}, {"password", "new horse 1"}, {"confirm", "new horse 2"}});
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->status, 400);
    EXPECT_TRUE(contains(mismatch->body, "The passwords do not match."));
    auto too_short = b.submit("/reset-password", {{"token", token}, {"password", "short"}, {"confirm", "short"}});
    ASSERT_TRUE(too_short);
    EXPECT_EQ(too_short->status, 400);
    EXPECT_TRUE(contains(too_short->body, "Password must be at least 8 characters"));

    auto done = b.submit("/reset-password", {{"token", token}, {"password", "new horse 1"}, {"confirm", "new horse 1"}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_TRUE(contains(done->body, "Password changed. You can sign in now."));
    EXPECT_TRUE(contains(done->body, "href=\"/signin\""));

    // Reusing the link after a successful reset is refused, so a token works only once.
    auto reused = b.submit("/reset-password", {{"token", token}, {"password", "new horse 3"}, {"confirm", "new horse 3"}});
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 400);
    EXPECT_TRUE(contains(reused->body, "Invalid or expired link"));

    auto old_password = browser();
    // After the reset, the old password fails and the new one signs in.
    EXPECT_EQ(status_of(sign_in(old_password, "ada@example.org", "correct horse")), 401);
    auto new_password = browser();
    EXPECT_EQ(status_of(sign_in(new_password, "ada@example.org", "new horse 1")), 303);
}

TEST_P(ServicePages, VerificationLinkUnlocksSignIn)
{
    Options options;
    // With verification on, sign-up sends a mail instead of signing in.
    options.email_verification = true;
    start(options);
    auto b = browser();
    auto made = b.submit("/signin", {{"action", "signup"}, {"name", "Ada"}, {"email", "ada@example.org"}, {"password", "correct horse"}});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 200);
    EXPECT_TRUE(contains(made->body, "Check your email to verify your account."));
    EXPECT_FALSE(b.cookies.contains("larkspan_session"));
    // Sign-in is refused with 403 until the mailed link is opened.
    EXPECT_EQ(status_of(sign_in(b, "ada@example.org", "correct horse")), 403);

    auto mails = inbox_->all();
    ASSERT_EQ(mails.size(), 1u);
    auto at = mails[0].text.find("/verify-email?token=");
    ASSERT_NE(at, std::string::npos);
    std::string link = mails[0].text.substr(at, mails[0].text.find_first_of(" \r\n", at) - at);
    auto verified = b.get(link);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, 200);
    EXPECT_TRUE(contains(verified->body, "Email verified. You can sign in now."));
    // Opening the same verification link a second time is refused.
    auto again = b.get(link);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_TRUE(contains(again->body, "Invalid or expired link"));
    EXPECT_EQ(status_of(sign_in(b, "ada@example.org", "correct horse")), 303);
}

TEST_P(ServicePages, EveryPageExistsInBothLanguages)
{
    start();
    add_user("ada@example.org", "correct horse", "Ada");
    auto b = browser();
    ASSERT_EQ(status_of(sign_in(b, "ada@example.org", "correct horse")), 303);
    struct Case {
        const char* path;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"/website", "local-first developer toolbox", "本地优先的开发者工具箱"},
        {"/signin", "Forgot password?", "忘记密码？"},
        {"/dashboard", "My account", "账号中心"},
        {"/device?user_code=ACDE-FGHJ", "Confirm this code matches the code in your Larkspan application.",
            "请核对该设备码与 Larkspan 应用内显示的一致。"},
        {"/reset-password?token=abc", "New password", "新密码"},
        {"/verify-email?token=abc", "Invalid or expired link", "链接无效或已过期"},
    };
    for (const auto& c : cases) {
        // Each page is loaded once in English and once under the /zh prefix with the same session.
        for (bool zh : {false, true}) {
            std::string path = zh ? "/zh" + std::string(c.path) : std::string(c.path);
            SCOPED_TRACE(path);
            auto page = b.get(path);
            ASSERT_TRUE(page);
            EXPECT_LT(page->status, 500);
            EXPECT_TRUE(page->get_header_value("Content-Type").starts_with("text/html; charset=utf-8"));
            EXPECT_TRUE(contains(page->body, zh ? "<html lang=\"zh-CN\">" : "<html lang=\"en\">"));
            EXPECT_TRUE(contains(page->body, zh ? c.chinese : c.english)) << page->body;
            // The other language's text must be absent from the page.
            EXPECT_FALSE(contains(page->body, zh ? c.english : c.chinese));
            // The language link leads to the same page in the other language.
            std::string bare = std::string(c.path).substr(0, std::string(c.path).find('?'));
            EXPECT_TRUE(contains(page->body, "href=\"" + (zh ? bare : "/zh" + bare))) << page->body;
            // No script tag may appear in either language.
            EXPECT_FALSE(contains(page->body, "<script"));
        }
    }
}

TEST_P(ServicePages, TextFromVisitorsIsEscaped)
{
    start();
    // The user's display name holds markup, an ampersand and quotes, so the dashboard must escape
    // all three.
    add_user("ada@example.org", "correct horse", "<script>alert(1)</script> & \"Ada\"");
    auto b = browser();
    ASSERT_EQ(status_of(sign_in(b, "ada@example.org", "correct horse")), 303);
    auto dashboard = b.get("/dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_FALSE(contains(dashboard->body, "<script>"));
    EXPECT_TRUE(contains(dashboard->body, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;Ada&quot;"));

    // A typed address comes back into the form's value attribute.
    auto typed = sign_in(b, "\"><script>x</script>@example.org", "whatever1");
    ASSERT_TRUE(typed);
    EXPECT_FALSE(contains(typed->body, "<script>"));
    EXPECT_TRUE(contains(typed->body, "value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;@example.org\""));
    // An encoded next value carrying markup must not come back raw in the sign-in page.
    auto next = b.get("/signin?next=" + httplib::detail::encode_query_param("/a\"><b>"));
    ASSERT_TRUE(next);
    EXPECT_FALSE(contains(next->body, "\"><b>"));
}

TEST_P(ServicePages, RepeatedSignInsAreLimited)
{
    Options options;
    // With a limit of two per minute, the third sign-in from the same client is refused. The
    // account does not exist, so all three attempts are failed sign-ins.
    options.rate_limit_per_minute = 2;
    start(options);
    auto b = browser();
    EXPECT_EQ(status_of(sign_in(b, "ada@example.org", "wrong horse")), 401);
    EXPECT_EQ(status_of(sign_in(b, "ada@example.org", "wrong horse")), 401);
    auto limited = sign_in(b, "ada@example.org", "wrong horse");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_TRUE(contains(limited->body, "Too many requests. Try again later."));
}

class OutboxMailer : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Lists the files in dir_/outbox. directory_iterator throws when that directory does not
    // exist.
    std::vector<std::filesystem::path> outbox() const
    {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/outbox")) files.push_back(entry.path());
        return files;
    }

    std::string dir_;
};

TEST_F(OutboxMailer, WritesOneOwnerOnlyMessagePerMail)
{
    Options options;
    options.data_dir = dir_;
    auto mailer = make_mailer(options);
    ASSERT_TRUE(mailer) << mailer.error().message;
    ASSERT_TRUE((*mailer)->send({"ada@example.org", "重置您的 Larkspan 密码", "Line one\nhttps://x.example/reset?token=t\n"}));

    struct stat dir_info {};
    ASSERT_EQ(::stat((dir_ + "/outbox").c_str(), &dir_info), 0);
    // The outbox directory is owner-only (0700), and each message file is owner-only (0600).
    EXPECT_EQ(dir_info.st_mode & 0777, 0700u);
    auto files = outbox();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".eml");
    struct stat file_info {};
    ASSERT_EQ(::stat(files[0].c_str(), &file_info), 0);
    EXPECT_EQ(file_info.st_mode & 0777, 0600u);

    std::ifstream in(files[0], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string mail = content.str();
    auto blank = mail.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    // The header part keeps the CRLF of its last header, so every header check can include its
    // line ending.
    std::string head = mail.substr(0, blank + 2), body = mail.substr(blank + 4);
    for (const char* header : {"From: Larkspan <no-reply@localhost>\r\n", "To: ada@example.org\r\n", "MIME-Version: 1.0\r\n",
             "Content-Type: text/plain; charset=utf-8\r\n", "Content-Transfer-Encoding: 8bit\r\n", "Date: ", "Message-ID: <"})
        EXPECT_TRUE(contains(head, header)) << header;
    // A non-ASCII subject travels as encoded words and decodes back to the original text.
    EXPECT_TRUE(contains(head, "Subject: =?UTF-8?B?6YeN572u5oKo55qEIExhcmtzcGFuIOWvhueggQ==?=\r\n")) << head;
    // The body's LF line endings come out as CRLF.
    EXPECT_EQ(body, "Line one\r\nhttps://x.example/reset?token=t\r\n");
}

// The Subject header's text after undoing RFC 2047 encoded words and folding.
std::string decoded_subject(const std::string& mail, size_t* longest_line)
{
    // Points at "Subject: " after skipping the CRLF before it. The header value starts 9
    // characters later.
    auto header = mail.find("\r\nSubject: ") + 2;
    auto start = header + 9;
    auto end = start;
    while ((end = mail.find("\r\n", end)) != std::string::npos && mail[end + 2] == ' ') end += 2;
    std::string folded = mail.substr(start, end - start);
    *longest_line = 0;
    std::stringstream lines(mail.substr(header, end - header));
    // Measures each header line without its trailing CR, and keeps the longest for the
    // 76-character check.
    for (std::string line; std::getline(lines, line);) *longest_line = std::max(*longest_line, line.size() - (line.ends_with('\r') ? 1 : 0));
    // Subjects not sent as encoded words come back as written.
    if (!folded.starts_with("=?UTF-8?B?")) return folded;
    std::string text;
    // Each encoded word is found by its prefix, so the CRLF and spaces between folded words are
    // skipped.
    for (size_t at = 0; (at = folded.find("=?UTF-8?B?", at)) != std::string::npos;) {
        at += 10;
        auto close = folded.find("?=", at);
        std::string word = folded.substr(at, close - at);
        std::string bytes(word.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(word.data()),
            static_cast<int>(word.size()));
        // EVP_DecodeBlock returns 3 bytes for every 4 characters, padding included. Subtracting
        // the '=' count trims them: a 4-character word ending in "==" decodes to 3 bytes, kept as
        // 1.
        bytes.resize(static_cast<size_t>(n) - std::count(word.begin(), word.end(), '='));
        text += bytes;
        at = close + 2;
    }
    return text;
}

TEST_F(OutboxMailer, SubjectsSurviveHeaderEncoding)
{
    Options options;
    options.data_dir = dir_;
    std::string long_chinese;
    for (int i = 0; i < 12; ++i) long_chinese += "重置您的密码";
    // The subjects are plain ASCII, one with accented Latin letters, and 72 Chinese characters
    // that must fold over several lines.
    const std::string subjects[] = {"Reset your Larkspan password", "Grüße", long_chinese};
    for (const auto& subject : subjects) {
        SCOPED_TRACE(subject);
        // The outbox is cleared and a new mailer made for each subject, so each subject writes
        // exactly one file.
        std::filesystem::remove_all(dir_ + "/outbox");
        auto fresh = make_mailer(options);
        ASSERT_TRUE(fresh);
        ASSERT_TRUE((*fresh)->send({"ada@example.org", subject, "x"}));
        auto files = outbox();
        ASSERT_EQ(files.size(), 1u);
        std::ifstream in(files[0], std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        size_t longest = 0;
        EXPECT_EQ(decoded_subject(content.str(), &longest), subject);
        EXPECT_LE(longest, 76u); // lines holding encoded words are at most 76 characters
    }
}

TEST_F(OutboxMailer, RefusesLineBreaksInHeaders)
{
    Options options;
    options.data_dir = dir_;
    auto mailer = make_mailer(options);
    ASSERT_TRUE(mailer);
    // CRLF, a lone LF and a lone CR are each tried in the recipient or the subject.
    const MailMessage cases[] = {
        {"ada@example.org\r\nBcc: eve@example.org", "Hello", "x"},
        {"ada@example.org\n", "Hello", "x"},
        {"ada@example.org", "Hello\r\nBcc: eve@example.org", "x"},
        {"ada@example.org", "Hello\rX", "x"},
    };
    for (const auto& message : cases) {
        SCOPED_TRACE(message.to + " / " + message.subject);
        auto sent = (*mailer)->send(message);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, "Mail header contains a line break");
    }
    // No refused message leaves a file behind.
    EXPECT_TRUE(outbox().empty());
}

}
