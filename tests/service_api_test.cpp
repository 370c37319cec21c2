// The account service's HTTP side, in process: a real Service on a free port over a temporary data
// folder, driven through httplib::Client or a raw socket where the bytes on the wire matter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "packages/package.h"
#include "service/options.h"
#include "service/service.h"
#include "service/workspace.h"
#include "tests/support/packages.h"
#include "tests/support/service_backends.h"

using namespace larkspan;
using namespace larkspan::service;
namespace fs = std::filesystem;

namespace {

// The only origin RunningService lists in allowed_origins; the CORS test expects this exact string
// echoed back, and refuses variants that differ only in port, host or the case of the scheme.
constexpr char allowed_origin[] = "http://127.0.0.1:5173";
// The request body limit under test: EveryBodyRoute sends one byte more and expects 413, while the
// sync test pads a body to exactly this many bytes and expects 200.
constexpr size_t mebibyte = 1024 * 1024;

using larkspan::testing::minimal_package;

// A reply that is not JSON records a non-fatal failure, quoting at most its first 200 characters,
// and yields a default-constructed Json, so the test goes on and fails on its later checks instead
// of crashing.
Json parse(std::string_view text)
{
    auto parsed = Json::parse(text);
    EXPECT_TRUE(parsed) << parsed.error().message << " in " << text.substr(0, 200);
    return parsed ? *parsed : Json();
}

// A missing or non-string member yields a "<no text key>" placeholder that none of the expected
// strings in this file equal, so the failing EXPECT_EQ shows which member was absent rather than
// dereferencing null.
std::string text_at(const Json& value, std::string_view key)
{
    const Json* member = value.get(key);
    return member && member->is_string() ? member->as_string() : std::string("<no text " + std::string(key) + ">");
}

// Owns a uniquely named directory under the system temporary folder for the lifetime of the
// object, and removes it with everything inside when destroyed.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the trailing XXXXXX in place, so it is given the string's writable
        // buffer and `pattern` then holds the created directory's name.
        std::string pattern = (fs::temp_directory_path() / "larkspan-service-test-XXXXXX").string();
        // When creation fails, path_ stays empty; the destructor then removes nothing, and callers
        // that append to path() get relative paths.
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A service listening on a free port of 127.0.0.1 for the lifetime of the object.
class RunningService {
public:
    // Options start from test defaults and `adjust` runs last, so it can override any of them; for
    // example the shared services allow 1000 requests a minute, while the rate-limit test lowers
    // that to 2.
    explicit RunningService(const std::function<void(Options&)>& adjust = {}, larkspan::test::Backend backend = larkspan::test::Backend::Sqlite)
    {
        Options options;
        options.database = larkspan::test::database_for(backend);
        options.database_pool = larkspan::test::test_pool_size;
        // Port 0 lets the system pick a free port; port() reports the bound one, which is already
        // known after create, before listen runs.
        options.listen_port = 0;
        // The served data sits one level below the temporary folder, so the releases test can
        // place files beside it that must never be reachable through the service.
        options.data_dir = dir_.path() + "/data";
        options.allowed_origins = {allowed_origin};
        options.rate_limit_per_minute = 1000;
        if (adjust) adjust(options);
        auto created = Service::create(options);
        // On failure the test is marked failed and service_ stays null; port() then gives 0,
        // address() an empty string, and the destructor skips stop and join.
        if (!created) {
            ADD_FAILURE() << created.error().message;
            return;
        }
        service_ = std::move(*created);
        // listen blocks this thread until stop() is called; the lambda captures this, so the
        // object must outlive the thread.
        thread_ = std::thread([this] { service_->listen(); });
    }
    ~RunningService()
    {
        if (!service_) return;
        // stop comes first: join waits for listen to return, which it does only after stop.
        service_->stop();
        thread_.join();
    }

    int port() const { return service_ ? service_->port() : 0; }
    std::string address() const { return service_ ? service_->address() : std::string(); }
    // The temporary folder's root, the parent of the data folder, not the data folder itself.
    const std::string& folder() const { return dir_.path(); }
    // Each call makes a new client for the same port, so tests do not share connection state.
    httplib::Client client() const
    {
        httplib::Client client("127.0.0.1", port());
        // A sign-up's memory-hard hash can take seconds on a busy machine; the library's 5 s is no watchdog.
        client.set_read_timeout(30, 0);
        return client;
    }

private:
    // Declared first, so the folder exists before Service::create reads its path and is removed
    // only after the destructor body has stopped the service and the other members are gone.
    TempDir dir_;
    std::unique_ptr<Service> service_;
    std::thread thread_;
};

// Sends `request` as it is and yields the first reply, headers and body (read up to its
// Content-Length, since the server may keep the connection open).
std::string raw_exchange(int port, const std::string& request)
{
    // A raw socket lets tests send framing that a client library would not produce, such as
    // chunked plus Content-Length, repeated headers or a bad request line, exactly as written.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each recv waits at most 10 s, so a server that neither finishes the reply nor closes the
    // connection ends the read loop instead of hanging the test.
    timeval limit {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A failed connect yields an empty reply, which raw_status turns into 0, a status no case
    // expects.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    size_t sent = 0;
    // send may write only part of the buffer, so it loops over the rest; MSG_NOSIGNAL makes a
    // connection the server already closed an error instead of a SIGPIPE that would end the test
    // process.
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    // The reply is complete once the blank line after the headers has arrived and the body holds
    // Content-Length bytes; with the headers ending at offset 100 and Content-Length: 23, that
    // takes 100 + 4 + 23 = 127 bytes.
    auto complete = [&] {
        size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::smatch length;
        std::string head = reply.substr(0, end);
        // The pattern matches this spelling of the header only; a head without it counts as a
        // zero-length body, so the reply is complete at the blank line.
        size_t body = std::regex_search(head, length, std::regex("Content-Length: (\\d+)")) ? std::stoul(length[1]) : 0;
        return reply.size() >= end + 4 + body;
    };
    // Reading also stops on end of stream, error or timeout, and whatever arrived by then is
    // returned as is.
    while (!complete()) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// For "HTTP/1.1 404 Not Found" the three characters at offset 9 give 404; a reply with another
// status-line prefix or fewer than 12 characters gives 0.
int raw_status(const std::string& reply)
{
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
    return std::atoi(reply.substr(9, 3).c_str());
}

// The session token a sign-up hands to the browser, read from its Set-Cookie.
std::string session_from(const httplib::Result& result)
{
    // Empty when there was no reply or no session cookie; callers assert that the token is not
    // empty.
    if (!result) return {};
    std::smatch match;
    std::string cookie = result->get_header_value("Set-Cookie");
    // The capture stops at the first ';', so cookie attributes such as HttpOnly or Max-Age are not
    // part of the token.
    return std::regex_search(cookie, match, std::regex("larkspan_session=([^;]+)")) ? match[1].str() : std::string();
}

// Every account gets the same password and name; GetSessionShapes later signs in with "correct
// horse" and expects the name "Tester". A failed sign-up is a non-fatal failure that returns an
// empty token, which callers assert against.
std::string sign_up(httplib::Client& client, const std::string& email)
{
    auto result = client.Post("/api/auth/sign-up/email",
        R"({"email":")" + email + R"(","password":"correct horse","name":"Tester"})", "application/json");
    EXPECT_TRUE(result && result->status == 200) << (result ? result->body : "no reply");
    return session_from(result);
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// One service for the cases that need nothing special; each test that changes state uses its own
// account.
class ServiceApi : public ::testing::TestWithParam<larkspan::test::Backend> {
protected:
    // Runs once after the suite's last test: destroying each shared service stops its thread and
    // deletes its temporary folder, and the tokens are cleared along with the services they belong
    // to.
    static void TearDownTestSuite()
    {
        for (auto& one : shared_)
            one.reset();
        for (auto& token : tokens_)
            token.clear();
    }
    // The shared service of this test's back end, started on first use.
    RunningService& service()
    {
        // One slot per back end value, so runs on different back ends never share a service or a
        // database.
        auto& one = shared_[static_cast<size_t>(GetParam())];
        // Started lazily, so only the first test on a back end pays for the start-up.
        if (!one) one = std::make_unique<RunningService>(std::function<void(Options&)> {}, GetParam());
        return *one;
    }
    // The session of one account of the shared service, made on first use.
    std::string account_token()
    {
        auto& token = tokens_[static_cast<size_t>(GetParam())];
        if (token.empty()) {
            auto client = service().client();
            token = sign_up(client, "suite@example.com");
        }
        return token;
    }

private:
    // Static inline storage outlives each test object, which is what lets the suite's tests share
    // one service per back end.
    static inline std::unique_ptr<RunningService> shared_[2];
    static inline std::string tokens_[2];
};

LARKSPAN_ON_EACH_BACKEND(ServiceApi);

// Cases that start a service of their own, on each back end.
class ServiceApiOwn : public ::testing::TestWithParam<larkspan::test::Backend> { };
LARKSPAN_ON_EACH_BACKEND(ServiceApiOwn);

// ---------------------------------------------------------------------------------------------

TEST_P(ServiceApi, EveryBodyRouteRefusesMalformedBodiesWithAMessage)
{
    // Every route is tried with every case below, eight routes by ten cases, and each reply must
    // be a JSON object carrying a non-empty text.
    struct Route {
        const char* method;
        const char* path;
    };
    const Route routes[] = {
        {"POST", "/api/auth/sign-up/email"},
        {"POST", "/api/auth/sign-in/email"},
        {"POST", "/api/auth/sign-in/social"},
        {"POST", "/api/auth/request-password-reset"},
        {"POST", "/api/auth/sign-out"},
        {"POST", "/api/auth/device/code"},
        {"POST", "/api/auth/device/token"},
        {"PUT", "/api/sync"},
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    // "1e400" lies outside the range of a double, 100000 opening brackets exceed any nesting
    // limit, and only the body one byte over the limit expects 413 rather than 400.
    const Case cases[] = {
        {"not JSON", R"({"email":)", 400},
        {"empty", "", 400},
        {"array", "[]", 400},
        {"string", R"("text")", 400},
        {"null", "null", 400},
        {"number", "1e400", 400},
        {"nested too deep", std::string(100000, '['), 400},
        // Bytes that are not UTF-8 inside an otherwise good document: one database would keep them, another refuse them.
        {"not UTF-8", "{\"revision\":0,\"document\":{\"order\":[\"official.\xe4\xe4\"],\"hidden\":[],\"tools\":[]}}", 400},
        {"1 MiB and one byte", std::string(mebibyte + 1, ' '), 413},
    };
    auto client = service().client();
    auto token = account_token();
    ASSERT_FALSE(token.empty());
    for (auto const& route : routes) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + ": " + c.name);
            // The session makes PUT /api/sync reach its body; the other routes ignore it.
            auto result = std::string(route.method) == "PUT"
                ? client.Put(route.path, bearer(token), c.body, "application/json")
                : client.Post(route.path, bearer(token), c.body, "application/json");
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status);
            Json reply = parse(result->body);
            ASSERT_TRUE(reply.is_object());
            const Json* message = reply.get("message");
            // The device routes report failures under "error" rather than "message", so either
            // member is accepted, but it must be a non-empty string.
            if (!message) message = reply.get("error");
            ASSERT_TRUE(message && message->is_string()) << result->body;
            EXPECT_FALSE(message->as_string().empty());
        }
    }
}

TEST_P(ServiceApi, MembersOfTheWrongTypeAreNamedInTheRefusal)
{
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
        const char* member; // "message" or "error"
        std::string expected;
    };
    // The full device-code grant type, so the cases that use it get past the grant check and are
    // refused for their client or their code instead.
    const std::string grant = R"("grant_type":"urn:ietf:params:oauth:grant-type:device_code")";
    // An empty but valid workspace, so the sync cases below are refused only for their revision,
    // or for the document when it is missing or a string.
    const std::string good_document = R"("document":{"order":[],"hidden":[],"tools":[]})";
    const Case cases[] = {
        {"sign-up email a number", "POST", "/api/auth/sign-up/email", R"({"email":1,"password":"password1"})", "message", R"("email" must be a string)"},
        {"sign-up password missing", "POST", "/api/auth/sign-up/email", R"({"email":"x@example.com"})", "message", R"("password" is required)"},
        {"sign-up name an object", "POST", "/api/auth/sign-up/email", R"({"email":"x@example.com","password":"password1","name":{}})", "message", R"("name" must be a string)"},
        {"sign-in password an array", "POST", "/api/auth/sign-in/email", R"({"email":"x@example.com","password":["p"]})", "message", R"("password" must be a string)"},
        {"social provider a number", "POST", "/api/auth/sign-in/social", R"({"provider":7})", "message", R"("provider" must be a string)"},
        {"social callback a boolean", "POST", "/api/auth/sign-in/social", R"({"provider":"github","callbackURL":true})", "message", R"("callbackURL" must be a string)"},
        {"reset email null", "POST", "/api/auth/request-password-reset", R"({"email":null})", "message", R"("email" is required)"},
        {"reset redirect a number", "POST", "/api/auth/request-password-reset", R"({"email":"x@example.com","redirectTo":5})", "message", R"("redirectTo" must be a string)"},
        {"device code client a number", "POST", "/api/auth/device/code", R"({"client_id":5})", "error", "invalid_client"},
        {"device code other client", "POST", "/api/auth/device/code", R"({"client_id":"someone-else"})", "error", "invalid_client"},
        {"device code no client", "POST", "/api/auth/device/code", "{}", "error", "invalid_client"},
        {"token grant missing", "POST", "/api/auth/device/token", R"({"client_id":"larkspan-desktop","device_code":"x"})", "error", "invalid_request"},
        {"token grant a number", "POST", "/api/auth/device/token", R"({"grant_type":1,"client_id":"larkspan-desktop","device_code":"x"})", "error", "invalid_request"},
        {"token other grant", "POST", "/api/auth/device/token", R"({"grant_type":"password","client_id":"larkspan-desktop","device_code":"x"})", "error", "unsupported_grant_type"},
        {"token other client", "POST", "/api/auth/device/token", "{" + grant + R"(,"client_id":"web","device_code":"x"})", "error", "invalid_client"},
        {"token code a number", "POST", "/api/auth/device/token", "{" + grant + R"(,"client_id":"larkspan-desktop","device_code":5})", "error", "invalid_request"},
        {"token repeated form parameter", "POST", "/api/auth/device/token", "", "error", "invalid_request"},
        {"revision missing", "PUT", "/api/sync", "{" + good_document + "}", "message", R"("revision" is required)"},
        {"revision a string", "PUT", "/api/sync", R"({"revision":"0",)" + good_document + "}", "message", R"("revision" must be a non-negative integer)"},
        {"revision negative", "PUT", "/api/sync", R"({"revision":-1,)" + good_document + "}", "message", R"("revision" must be a non-negative integer)"},
        {"revision a fraction", "PUT", "/api/sync", R"({"revision":0.5,)" + good_document + "}", "message", R"("revision" must be a non-negative integer)"},
        {"revision infinite", "PUT", "/api/sync", R"({"revision":1e400,)" + good_document + "}", "message", R"("revision" must be a non-negative integer)"},
        {"revision beyond 2^53", "PUT", "/api/sync", R"({"revision":9007199254740992,)" + good_document + "}", "message", R"("revision" must be a non-negative integer)"},
        {"document missing", "PUT", "/api/sync", R"({"revision":0})", "message", R"("document" is required)"},
        {"document a string", "PUT", "/api/sync", R"({"revision":0,"document":"{}"})", "message", "document must be an object"},
    };
    auto client = service().client();
    auto token = account_token();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every branch returns the same result type; the repeated-parameter case has an empty body
        // in the table and sends its real form body, with device_code given twice, here.
        auto send = [&] {
            if (std::string(c.method) == "PUT") return client.Put(c.path, bearer(token), c.body, "application/json");
            if (std::string(c.name) == "token repeated form parameter")
                return client.Post(c.path,
                    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=larkspan-desktop&device_code=a&device_code=b",
                    "application/x-www-form-urlencoded");
            // The auth routes are sent without the session, since none of them needs one.
            return client.Post(c.path, c.body, "application/json");
        };
        auto result = send();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << result->body;
        EXPECT_EQ(text_at(parse(result->body), c.member), c.expected);
    }
}

TEST_P(ServiceApi, RoutesWithoutASessionAnswer401)
{
    auto client = service().client();
    for (const char* path : {"/api/account", "/api/sync"}) {
        SCOPED_TRACE(path);
        // Three ways of lacking a valid session: no credential, a bearer token that names no
        // session, and a forged session cookie; each must get 401 with the same message.
        for (auto const& headers : {httplib::Headers {}, bearer("not-a-session"), httplib::Headers {{"Cookie", "larkspan_session=forged"}}}) {
            auto result = client.Get(path, headers);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 401);
            EXPECT_EQ(text_at(parse(result->body), "message"), "Unauthorized");
        }
    }
    // A well-formed document without any credential is still refused with 401.
    auto put = client.Put("/api/sync", R"({"revision":0,"document":{"order":[],"hidden":[],"tools":[]}})", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 401);
}

TEST_P(ServiceApi, SignUpSignsInThroughTheCookieOnly)
{
    auto client = service().client();
    // A mixed-case email, so the reply shows it stored in lower case.
    auto result = client.Post("/api/auth/sign-up/email", R"({"email":"Cookie@Example.com","password":"correct horse","name":"C"})",
        "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    Json reply = parse(result->body);
    // The sign-up reply holds no token member and, checked below, no copy of the token anywhere in
    // its body: the session reaches the browser only through the HttpOnly cookie.
    EXPECT_EQ(reply.get("token"), nullptr);
    EXPECT_EQ(text_at(*reply.get("user"), "email"), "cookie@example.com");
    auto cookie = result->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
    std::string token = session_from(result);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(result->body.find(token), std::string::npos);

    // The cookie alone, with no bearer header, is enough to read the session back.
    auto session = client.Get("/api/auth/get-session", {{"Cookie", "larkspan_session=" + token}});
    ASSERT_TRUE(session);
    EXPECT_EQ(text_at(*parse(session->body).get("user"), "email"), "cookie@example.com");
}

TEST_P(ServiceApiOwn, SignUpWithVerificationSetsNoCookie)
{
    // A service of its own, since turning on email verification changes what sign-up answers; the
    // providers route reports that setting back.
    RunningService running([](Options& options) { options.email_verification = true; }, GetParam());
    auto client = running.client();
    auto providers = client.Get("/api/auth/providers");
    ASSERT_TRUE(providers);
    EXPECT_EQ(parse(providers->body), parse(R"({"google":false,"github":false,"emailVerification":true,"emailEnabled":true})"));

    auto result = client.Post("/api/auth/sign-up/email", R"({"email":"v@example.com","password":"correct horse","name":"V"})",
        "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    // Until the address is verified, sign-up starts no session, so no cookie is set.
    EXPECT_FALSE(result->has_header("Set-Cookie"));
    Json reply = parse(result->body);
    EXPECT_EQ(text_at(reply, "message"), "Check your email to verify your account.");
    EXPECT_EQ(text_at(*reply.get("user"), "email"), "v@example.com");
}

TEST_P(ServiceApi, GetSessionShapes)
{
    auto client = service().client();
    auto client_token = account_token();

    // Unknown or absent credentials give 200 with the literal body null, not 401.
    for (auto const& headers : {httplib::Headers {}, bearer("unknown"), httplib::Headers {{"Cookie", "larkspan_session=unknown"}}}) {
        auto none = client.Get("/api/auth/get-session", headers);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->status, 200);
        EXPECT_EQ(none->body, "null");
    }

    // A session of its own, so that ending it leaves the suite's session alone.
    auto signed_in = client.Post("/api/auth/sign-in/email", R"({"email":"suite@example.com","password":"correct horse"})",
        "application/json");
    ASSERT_TRUE(signed_in);
    std::string token = session_from(signed_in);
    ASSERT_FALSE(token.empty());
    ASSERT_NE(token, client_token);

    auto by_bearer = client.Get("/api/auth/get-session", bearer(token));
    auto by_cookie = client.Get("/api/auth/get-session", {{"Cookie", "larkspan_session=" + token}});
    ASSERT_TRUE(by_bearer && by_cookie);
    // The cookie's reply is the bearer's without the token: page scripts never read an HttpOnly session.
    Json cookie_reply = parse(by_cookie->body);
    ASSERT_TRUE(cookie_reply.get("session"));
    EXPECT_EQ(cookie_reply.get("session")->get("token"), nullptr);
    Json reply = parse(by_bearer->body);
    Json without_token = reply;
    without_token.as_object().find("session")->as_object().erase("token");
    EXPECT_EQ(without_token, cookie_reply);
    const Json* session = reply.get("session");
    const Json* user = reply.get("user");
    ASSERT_TRUE(session && user);
    EXPECT_EQ(text_at(*session, "token"), token);
    EXPECT_EQ(text_at(*session, "userId"), text_at(*user, "id"));
    EXPECT_FALSE(text_at(*session, "id").empty());
    // A UTC timestamp with a four-digit year, millisecond fraction and a Z suffix.
    EXPECT_TRUE(std::regex_match(text_at(*session, "expiresAt"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << text_at(*session, "expiresAt");
    EXPECT_EQ(text_at(*user, "email"), "suite@example.com");
    EXPECT_EQ(text_at(*user, "name"), "Tester");
    // Exactly three members: id, email and name, all checked above.
    EXPECT_EQ(user->as_object().size(), 3u); // no hash or other stored field leaks out

    auto out = client.Post("/api/auth/sign-out", bearer(token), "{}", "application/json");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(parse(out->body), parse(R"({"success":true})"));
    // Max-Age=0 tells the browser to drop its session cookie.
    EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    auto after = client.Get("/api/auth/get-session", bearer(token));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "null");
    auto still = client.Get("/api/auth/get-session", bearer(client_token));
    ASSERT_TRUE(still);
    EXPECT_NE(still->body, "null");

    // Signing out with no session at all still answers 200.
    auto again = client.Post("/api/auth/sign-out", "{}", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_P(ServiceApi, SyncStoresTheCheckedDocumentUnderTheNextRevision)
{
    auto client = service().client();
    auto token = sign_up(client, "sync@example.com");
    ASSERT_FALSE(token.empty());

    auto fresh = client.Get("/api/sync", bearer(token));
    ASSERT_TRUE(fresh);
    // A fresh account reads revision 0 with an empty workspace.
    EXPECT_EQ(parse(fresh->body), parse(R"({"revision":0,"document":{"order":[],"hidden":[],"tools":[]}})"));

    Json package = parse(minimal_package);
    auto checked_package = packages::check_package(package);
    ASSERT_TRUE(checked_package);
    Json document = JsonObject {{"order", JsonArray {"user.sample"}}, {"hidden", Json::array()},
        {"tools", JsonArray {JsonObject {{"package", package}, {"deletedAt", nullptr}}}}};
    // The base revision 0 matches the stored one, so the document is stored as revision 1, and the
    // reply's package equals what check_package makes of it, not the text that was sent.
    auto put = client.Put("/api/sync", bearer(token), Json(JsonObject {{"revision", 0}, {"document", document}}).stringify(), "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;
    Json stored = parse(put->body);
    EXPECT_EQ(stored.get("revision")->as_number(), 1);
    EXPECT_EQ(stored.get("document")->get("tools")->as_array()[0].get("package")->stringify(), checked_package->stringify());

    // A stale base gets the stored copy back and changes nothing.
    auto stale = client.Put("/api/sync", bearer(token), R"({"revision":0,"document":{"order":[],"hidden":[],"tools":[]}})", "application/json");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 409);
    EXPECT_EQ(parse(stale->body), stored);

    // A document the check refuses is not stored.
    auto refused = client.Put("/api/sync", bearer(token), R"({"revision":1,"document":{"order":[1],"hidden":[],"tools":[]}})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(text_at(parse(refused->body), "message"), "document.order[0] must be a string");
    // The refused put left revision 1 and its document unchanged.
    auto after = client.Get("/api/sync", bearer(token));
    ASSERT_TRUE(after);
    EXPECT_EQ(parse(after->body), stored);

    // The body limit is 1 MiB exactly: a document padded to it is accepted.
    std::string head = R"({"revision":1,"document":{"order":[")";
    std::string tail = R"("],"hidden":[],"tools":[]}})";
    // The head is 36 bytes and the tail 27, so 1048576 - 63 = 1048513 padding bytes make the body
    // exactly one mebibyte; base revision 1 matches, so it becomes revision 2.
    std::string full = head + std::string(mebibyte - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(full.size(), mebibyte);
    auto largest = client.Put("/api/sync", bearer(token), full, "application/json");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->status, 200);
    EXPECT_EQ(parse(largest->body).get("revision")->as_number(), 2);
}

TEST(Workspace, CheckNamesTheMemberAtFault)
{
    Json package = parse(minimal_package);
    // Starts from default_workspace and replaces a single member, so each case breaks only what it
    // names.
    auto document_with = [](std::string_view member, Json value) {
        Json document = default_workspace();
        document.as_object().set(std::string(member), std::move(value));
        return document;
    };
    auto tools = [](Json entry) { return Json(JsonArray {std::move(entry)}); };
    auto entry = [&](Json deleted_at) { return Json(JsonObject {{"package", package}, {"deletedAt", std::move(deleted_at)}}); };
    auto repeated = [](size_t n, const Json& value) { return Json(JsonArray(n, value)); };
    // Dropping "script" makes check_package refuse the package; its own message is expected again,
    // prefixed with the entry's path.
    Json broken_package = package;
    broken_package.as_object().erase("script");
    auto broken_message = packages::check_package(broken_package);
    ASSERT_FALSE(broken_message);

    struct Case {
        const char* name;
        Json document;
        std::string message;
    };
    const Case cases[] = {
        {"an array", Json::array(), "document must be an object"},
        {"an unknown member", document_with("extra", 1), R"(document has an unknown member "extra")"},
        {"order missing", [] { Json d = default_workspace(); d.as_object().erase("order"); return d; }(), "document.order is missing"},
        {"order an object", document_with("order", Json::object()), "document.order must be an array of strings"},
        {"hidden holding null", document_with("hidden", JsonArray {"a", nullptr}), "document.hidden[1] must be a string"},
        {"501 order entries", document_with("order", repeated(501, "a")), "document.order has more than 500 entries"},
        {"501 hidden entries", document_with("hidden", repeated(501, "a")), "document.hidden has more than 500 entries"},
        {"51 tools", document_with("tools", repeated(51, entry(nullptr))), "document.tools has more than 50 entries"},
        {"tools an object", document_with("tools", Json::object()), "document.tools must be an array"},
        {"a tool not an object", document_with("tools", JsonArray {"x"}), "document.tools[0] must be an object"},
        {"a tool with an extra member", document_with("tools", tools(JsonObject {{"package", package}, {"deletedAt", nullptr}, {"x", 1}})),
            R"(document.tools[0] has an unknown member "x")"},
        {"a tool without deletedAt", document_with("tools", tools(JsonObject {{"package", package}})), "document.tools[0].deletedAt is missing"},
        {"deletedAt a string", document_with("tools", tools(entry("yesterday"))), "document.tools[0].deletedAt must be null or a finite number"},
        {"deletedAt infinite", document_with("tools", tools(entry(std::numeric_limits<double>::infinity()))),
            "document.tools[0].deletedAt must be null or a finite number"},
        {"a package the check refuses", document_with("tools", JsonArray {entry(nullptr), JsonObject {{"package", broken_package}, {"deletedAt", 5}}}),
            "document.tools[1].package: " + broken_message.error().message},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_workspace(c.document);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, c.message);
    }

    // Bounds are inclusive, and the packages come back in their checked form.
    Json full = document_with("order", repeated(500, "a"));
    full.as_object().set("hidden", repeated(500, "b"));
    full.as_object().set("tools", repeated(50, entry(1700000000000.0)));
    auto checked = check_workspace(full);
    ASSERT_TRUE(checked) << checked.error().message;
    // The last entry's package comes back equal to check_package's output, and its deletedAt as
    // the same finite number.
    EXPECT_EQ(checked->get("tools")->as_array()[49].get("package")->stringify(), packages::check_package(package)->stringify());
    EXPECT_EQ(checked->get("tools")->as_array()[49].get("deletedAt")->as_number(), 1700000000000.0);
}

TEST_P(ServiceApi, CorsOnlyForListedOrigins)
{
    auto client = service().client();
    auto allowed = client.Get("/api/auth/providers", {{"Origin", allowed_origin}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), allowed_origin);
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(allowed->get_header_value("Vary"), "Origin");

    // Origins are compared as exact strings: another port, another host, the text "null" and an
    // upper-case scheme are all refused, and refused reads still answer 200, just without any CORS
    // headers.
    for (const char* origin : {"http://127.0.0.1:5174", "http://evil.example", "null", "HTTP://127.0.0.1:5173"}) {
        SCOPED_TRACE(origin);
        auto refused = client.Get("/api/auth/providers", {{"Origin", origin}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 200);
        EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(refused->has_header("Access-Control-Allow-Credentials"));

        auto preflight = client.Options("/api/sync", {{"Origin", origin}, {"Access-Control-Request-Method", "PUT"}});
        ASSERT_TRUE(preflight);
        EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Methods"));

        // A form post from such a page skips the preflight; it must not act with the user's cookie.
        auto post = client.Post("/api/auth/sign-out", {{"Origin", origin}, {"Cookie", "larkspan_session=" + account_token()}}, "{}", "text/plain");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 403);
    }
    auto still = client.Get("/api/auth/get-session", bearer(account_token()));
    ASSERT_TRUE(still);
    EXPECT_NE(still->body, "null");

    auto preflight = client.Options("/api/sync",
        {{"Origin", allowed_origin}, {"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "content-type"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), allowed_origin);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("PUT"), std::string::npos);
    // The allowed headers include authorization even though this preflight asked only for
    // content-type.
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("authorization"), std::string::npos);
    EXPECT_TRUE(preflight->has_header("Access-Control-Max-Age"));

    // The listed origin and the service's own pages may post.
    for (std::string origin : {std::string(allowed_origin), service().address()}) {
        SCOPED_TRACE(origin);
        auto post = client.Post("/api/auth/device/code", {{"Origin", origin}}, R"({"client_id":"larkspan-desktop"})", "application/json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 200) << post->body;
    }
}

TEST_P(ServiceApi, RepliesCarryTheSecurityHeaders)
{
    auto client = service().client();
    // An API route, an unknown route and a page each carry the same security headers, with exactly
    // one Content-Security-Policy.
    for (const char* path : {"/api/auth/providers", "/no/such/route", "/signin"}) {
        SCOPED_TRACE(path);
        auto result = client.Get(path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
        // Pages keep their referrer on the site: their own forms must carry a real Origin.
        EXPECT_EQ(result->get_header_value("Referrer-Policy"), std::string_view(path) == "/signin" ? "same-origin" : "no-referrer");
        EXPECT_EQ(result->get_header_value_count("Content-Security-Policy"), 1u);
        EXPECT_TRUE(result->get_header_value("Content-Security-Policy").starts_with("default-src 'none'"));
    }
    auto api = client.Get("/api/auth/get-session");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->get_header_value("Cache-Control"), "no-store");
}

TEST_P(ServiceApi, UnknownRoutesAndBodyFramingGetJsonRefusals)
{
    auto client = service().client();
    auto unknown = client.Get("/api/nothing");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(parse(unknown->body), parse(R"({"message":"Not found"})"));

    // A Content-Encoding on the request body is refused with 415 before the body is read as JSON.
    auto compressed = client.Post("/api/auth/sign-in/email", {{"Content-Encoding", "gzip"}}, "not really gzip", "application/json");
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->status, 415);
    EXPECT_FALSE(text_at(parse(compressed->body), "message").empty());

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Sent over the raw socket because these framings can't be produced through the client; each
    // asks for Connection: close, and every reply, including the 411s and 400s, must carry a JSON
    // message.
    const Case cases[] = {
        // The library reads a chunked body without a bound, also when a Content-Length stands beside it.
        {"chunked body", "POST /api/auth/sign-in/email HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
        {"no Content-Length", "POST /api/auth/sign-out HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n{}", 411},
        {"Content-Length not a number", "POST /api/auth/sign-out HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: -1\r\n\r\n{}", 400},
        {"two Content-Lengths", "POST /api/auth/sign-out HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"unknown method", "BREW /api/sync HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
        {"garbage request line", "hello\r\n\r\n", 400},
        {"unknown POST route", "POST /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 404},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = raw_exchange(service().port(), c.request);
        EXPECT_EQ(raw_status(reply), c.status) << reply.substr(0, 300);
        // The check looks for the literal bytes {"message":, so the refusal must be written with
        // no space after the brace.
        EXPECT_NE(reply.find("{\"message\":"), std::string::npos) << reply.substr(0, 300);
    }
}

TEST_P(ServiceApi, DeviceRoutesAcceptFormBodies)
{
    auto client = service().client();
    auto code = client.Post("/api/auth/device/code", "client_id=larkspan-desktop", "application/x-www-form-urlencoded");
    ASSERT_TRUE(code);
    ASSERT_EQ(code->status, 200) << code->body;
    Json grant = parse(code->body);
    // A user code of four upper-case letters or digits, a dash, and four more.
    EXPECT_TRUE(std::regex_match(text_at(grant, "user_code"), std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}")));
    EXPECT_EQ(text_at(grant, "verification_uri"), service().address() + "/device");
    EXPECT_EQ(grant.get("expires_in")->as_number(), 600);
    EXPECT_EQ(grant.get("interval")->as_number(), 5);

    auto token = client.Post("/api/auth/device/token",
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=larkspan-desktop&device_code="
            + text_at(grant, "device_code"),
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(token);
    // Polling straight away, before anyone approves the code, answers 400 with
    // authorization_pending.
    EXPECT_EQ(token->status, 400);
    EXPECT_EQ(text_at(parse(token->body), "error"), "authorization_pending");
}

TEST_P(ServiceApiOwn, RateLimitedRoutesAnswer429)
{
    // Two requests a minute, both used up by the loop below.
    RunningService running([](Options& options) { options.rate_limit_per_minute = 2; }, GetParam());
    auto client = running.client();
    for (int i = 0; i < 2; ++i) {
        auto code = client.Post("/api/auth/device/code", R"({"client_id":"larkspan-desktop"})", "application/json");
        ASSERT_TRUE(code);
        EXPECT_EQ(code->status, 200);
    }
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/api/auth/device/code", R"({"client_id":"larkspan-desktop"})"},
        {"/api/auth/sign-in/email", R"({"email":"a@example.com","password":"password1"})"},
        {"/api/auth/sign-up/email", R"({"email":"b@example.com","password":"password1","name":"B"})"},
        {"/api/auth/request-password-reset", R"({"email":"a@example.com","redirectTo":"https://evil.example"})"},
    };
    // None of the routes below except device/code was called before, yet each gets 429, so these
    // routes draw on one shared allowance for this client.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = client.Post(c.path, c.body, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 429);
        EXPECT_EQ(text_at(parse(result->body), "message"), "Too many requests. Try again later.");
    }
    // Reads are not limited.
    auto providers = client.Get("/api/auth/providers");
    ASSERT_TRUE(providers);
    EXPECT_EQ(providers->status, 200);
}

TEST(ServiceApiReleases, KeysNeverLeaveTheReleasesFolder)
{
    RunningService running;
    // Matches the data folder RunningService sets up, with releases as a subfolder of it.
    fs::path data = running.folder() + "/data";
    fs::path releases = data / "releases";
    fs::create_directories(releases / "packages");
    fs::create_directories(running.folder() + "/outside");
    auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    write(releases / "index.json", R"({"payload":"e30=","signature":"c2ln"})");
    write(releases / "packages" / "json-1.0.0.json", R"({"package":true})");
    // Both files outside the releases folder hold a marker that no reply below may contain.
    write(fs::path(running.folder()) / "secret.json", "SECRET-OUTSIDE");
    write(fs::path(running.folder()) / "outside" / "x.json", "SECRET-OUTSIDE");
    // From data/releases, ../../secret.json resolves to the temporary folder's root, outside the
    // served folder; "linked" points to a folder outside it, while "alias.json" stays inside.
    fs::create_symlink("../../secret.json", releases / "leak.json");
    fs::create_symlink(fs::path(running.folder()) / "outside", releases / "linked");
    fs::create_symlink("index.json", releases / "alias.json");
    // Opening a FIFO for reading blocks until a writer appears, so serving it must be refused
    // rather than attempted.
    ASSERT_EQ(::mkfifo((releases / "pipe.json").c_str(), 0600), 0);

    auto client = running.client();
    auto index = client.Get("/releases/index.json");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->body, R"({"payload":"e30=","signature":"c2ln"})");
    EXPECT_EQ(index->get_header_value("Content-Type"), "application/json");
    // A bearer header makes no difference to a release file.
    auto package = client.Get("/releases/packages/json-1.0.0.json", bearer("ignored"));
    ASSERT_TRUE(package);
    EXPECT_EQ(package->status, 200);
    EXPECT_EQ(package->body, R"({"package":true})");
    // A link that stays inside the folder is served like the file it names.
    auto alias = client.Get("/releases/alias.json");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->body, index->body);

    // Traversal written plainly, percent-encoded and with a backslash, doubled slashes, "./"
    // segments, folder paths with and without a trailing slash, a NUL byte, links that leave the
    // folder, the FIFO and a missing file: each must answer 404 or 400.
    const char* attempts[] = {
        "/releases/../secret.json",
        "/releases/../../secret.json",
        "/releases/%2e%2e/secret.json",
        "/releases/%2E%2E%2Fsecret.json",
        "/releases/packages/../../secret.json",
        "/releases/./index.json",
        "/releases//index.json",
        "/releases/packages//json-1.0.0.json",
        "/releases/packages/",
        "/releases/",
        "/releases/%2Fetc%2Fpasswd",
        "/releases/index.json%00.png",
        "/releases/..%5csecret.json",
        "/releases/leak.json",
        "/releases/linked/x.json",
        "/releases/pipe.json",
        "/releases/missing.json",
        "/releases/packages",
    };
    for (const char* path : attempts) {
        SCOPED_TRACE(path);
        // Sent raw, so each path reaches the server exactly as written.
        std::string reply = raw_exchange(running.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        int status = raw_status(reply);
        EXPECT_TRUE(status == 404 || status == 400) << reply.substr(0, 300);
        EXPECT_EQ(reply.find("SECRET-OUTSIDE"), std::string::npos);
    }

    // Without the folder there is simply nothing published.
    fs::remove_all(releases);
    auto gone = client.Get("/releases/index.json");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(parse(gone->body), parse(R"({"message":"Not found"})"));
}

TEST_P(ServiceApi, TheLogShowsNoQueryOrCredential)
{
    const std::string secret = "QuerySecret123";
    auto token = account_token();
    ::testing::internal::CaptureStderr();
    {
        httplib::Client client("127.0.0.1", service().port());
        // Keep-alive makes all three requests share one connection.
        client.set_keep_alive(true);
        auto first = client.Get("/api/auth/get-session?token=" + secret, bearer(token));
        // The second request on the same connection is served after the first one's log line.
        auto second = client.Post("/api/auth/sign-in/email", R"({"email":"suite@example.com","password":"wrong password"})", "application/json");
        ASSERT_TRUE(first && second);
        // A third request on the connection, so the second one's log line is written before the
        // capture ends, as the first's is before the second.
        auto third = client.Get("/api/auth/providers");
        ASSERT_TRUE(third);
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    // Each request logs one line of method, path, status and a number, with the query string left
    // off the path.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(GET /api/auth/get-session 200 \d+\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(POST /api/auth/sign-in/email 401 \d+\n)"))) << log;
    // Neither the query value, the session token, the password nor the email may appear in the
    // log.
    for (const std::string& hidden : {secret, token, std::string("wrong password"), std::string("suite@example.com")})
        EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
}

TEST(ServiceLifecycle, StopBeforeListenReturnsAndThePortIsKnownEarly)
{
    TempDir dir;
    Options options;
    options.listen_port = 0;
    // Both "fresh" and "data" are missing beforehand, so create makes the whole chain.
    options.data_dir = dir.path() + "/fresh/data";
    auto created = Service::create(options);
    ASSERT_TRUE(created) << created.error().message;
    auto& service = **created;
    // create has already bound the port, so port() and address() are known before listen runs.
    EXPECT_GT(service.port(), 0);
    EXPECT_EQ(service.address(), "http://127.0.0.1:" + std::to_string(service.port()));
    struct stat status {};
    ASSERT_EQ(::stat(options.data_dir.c_str(), &status), 0);
    // Only the permission bits are compared: the data folder is readable, writable and searchable
    // by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    service.stop();
    // stop was already called, so listen returns at once instead of serving until stopped.
    service.listen(); // returns at once instead of serving for ever
}

}
