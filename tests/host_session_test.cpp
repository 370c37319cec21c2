/*
 * Tests session file storage and complete_login. SessionTest gives each test a fresh data folder
 * and a SessionFile whose clock returns now_, which tests move to check expiry and clocks before
 * the epoch. The storage tests check permissions, strict parsing, refusal of symbolic links and
 * replacement that leaves no temporary file. LoginTest adds a loopback server for the device token
 * and get-session endpoints that answers with scripted replies and records each request, so the
 * poll, verify and store steps of complete_login can be checked in order.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/session.h"
#include "tests/support/files.h"
#include "tests/support/session_folder.h"

using namespace larkspan;
using namespace larkspan::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t now_ms = larkspan::testing::session_now_ms;
constexpr uint64_t hour_ms = 3'600'000;

using larkspan::testing::read_file;
using larkspan::testing::session_text;

// lstat reports a symbolic link's own mode, not its target's; the mask keeps the permission and
// special bits, and 0 means the path is missing.
unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Sorted so comparisons do not depend on directory order; tests use it to show that no temporary
// file is left behind.
std::vector<std::string> names_in(const fs::path& directory)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data_ = larkspan::testing::fresh_test_folder("larkspan-session");
        // The clock captures this, so assigning now_ in a test changes what the session file sees.
        file_ = SessionFile {data_, [this] { return now_; }};
    }

    void TearDown() override { fs::remove_all(data_); }

    fs::path auth() const { return data_ / "auth"; }
    fs::path session_path() const { return auth() / "session.json"; }

    void store(const std::string& text) { larkspan::testing::store_session(data_, text); }

    fs::path data_;
    std::chrono::system_clock::time_point now_ {std::chrono::milliseconds(now_ms)};
    SessionFile file_;
};

// The auth folder is first made open to everyone and given an older session; private_dir must
// tighten it to 0700, and write_session must replace the file with an owner-only one.
TEST_F(SessionTest, WrittenSessionIsOwnerOnlyCompactAndReadBack)
{
    fs::create_directories(auth());
    fs::permissions(auth(), fs::perms::all);
    store(session_text("older", now_ms + 1));

    auto directory = private_dir(data_);
    ASSERT_TRUE(directory) << directory.error().message;
    auto written = write_session(*directory, {"tok \"quoted\" \xc3\xa9", "u-7", now_ms + 1});
    ASSERT_TRUE(written) << written.error().message;

    // Compact JSON with members in token, userId, expiresAt order, quotes escaped and the UTF-8
    // bytes kept as they are.
    EXPECT_EQ(read_file(session_path()), "{\"token\":\"tok \\\"quoted\\\" \xc3\xa9\",\"userId\":\"u-7\",\"expiresAt\":1700000000124}");
    EXPECT_EQ(mode_of(session_path()), 0600u);
    EXPECT_EQ(mode_of(auth()), 0700u);
    EXPECT_EQ(names_in(auth()), std::vector<std::string> {"session.json"});

    auto read = read_session(file_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->token, "tok \"quoted\" \xc3\xa9");
    EXPECT_EQ(read->user_id, "u-7");
    EXPECT_EQ(read->expires_at, now_ms + 1);
}

// With the whole data folder gone, reading finds no session but recreates the auth folder, empty
// and owner-only.
TEST_F(SessionTest, ReadingCreatesAMissingPrivateDirectoryOwnerOnly)
{
    fs::remove_all(data_);
    EXPECT_FALSE(read_session(file_));
    EXPECT_EQ(mode_of(auth()), 0700u);
    EXPECT_TRUE(fs::is_empty(auth()));
}

TEST_F(SessionTest, FileIsParsedStrictlyAndNeverChangedByReading)
{
    auto at = [](uint64_t ms) { return std::to_string(ms); };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Members may come in any order, with white space and extra members, and keys may be escaped.
    // token and userId must be strings and appear once; expiresAt must be a whole number from 0 to
    // 18446744073709551615 and strictly after the clock. Invalid UTF-8, a lone surrogate escape, a
    // top level that is not an object, truncation and an empty file are all refused.
    Case cases[] = {
        {"as written", session_text("t", now_ms + 1), true},
        {"members in another order, with white space", "{ \"expiresAt\" : " + at(now_ms + 1) + " ,\n \"userId\":\"u1\", \"token\":\"t\" }\n", true},
        {"extra members", R"({"token":"t","name":"Ann","userId":"u1","nested":{"token":1,"userId":[]},"expiresAt":)" + at(now_ms + 1) + "}", true},
        {"escaped key", R"({"\u0074oken":"t","userId":"u1","expiresAt":)" + at(now_ms + 1) + "}", true},
        {"largest expiry", R"({"token":"t","userId":"u1","expiresAt":18446744073709551615})", true},
        {"expires this millisecond", session_text("t", now_ms), false},
        {"expired", session_text("t", now_ms - 1), false},
        {"missing userId", R"({"token":"t","expiresAt":)" + at(now_ms + 1) + "}", false},
        {"missing token", R"({"userId":"u1","expiresAt":)" + at(now_ms + 1) + "}", false},
        {"repeated token", R"({"token":"a","token":"t","userId":"u1","expiresAt":)" + at(now_ms + 1) + "}", false},
        {"repeated expiry", R"({"token":"t","userId":"u1","expiresAt":1,"expiresAt":)" + at(now_ms + 1) + "}", false},
        {"token not text", R"({"token":7,"userId":"u1","expiresAt":)" + at(now_ms + 1) + "}", false},
        {"userId null", R"({"token":"t","userId":null,"expiresAt":)" + at(now_ms + 1) + "}", false},
        {"expiry as text", R"({"token":"t","userId":"u1","expiresAt":")" + at(now_ms + 1) + "\"}", false},
        {"expiry with a fraction", R"({"token":"t","userId":"u1","expiresAt":)" + at(now_ms + 1) + ".5}", false},
        {"expiry with an exponent", R"({"token":"t","userId":"u1","expiresAt":1.8e12})", false},
        {"negative expiry", R"({"token":"t","userId":"u1","expiresAt":-1})", false},
        {"expiry past 64 bits", R"({"token":"t","userId":"u1","expiresAt":18446744073709551616})", false},
        {"lone surrogate", R"({"token":"\ud800","userId":"u1","expiresAt":)" + at(now_ms + 1) + "}", false},
        {"not UTF-8", "{\"token\":\"\xff\",\"userId\":\"u1\",\"expiresAt\":" + at(now_ms + 1) + "}", false},
        {"array", "[" + session_text("t", now_ms + 1) + "]", false},
        {"truncated", session_text("t", now_ms + 1).substr(0, 20), false},
        {"empty", "", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.text);
        auto read = read_session(file_);
        EXPECT_EQ(read.has_value(), c.accepted);
        if (read) {
            EXPECT_EQ(read->token, "t");
        }
        // Every case, accepted or not, leaves the file byte for byte as stored.
        EXPECT_EQ(read_file(session_path()), c.text);
    }
}

TEST_F(SessionTest, SymbolicLinkIsNeverFollowed)
{
    fs::create_directories(data_ / "elsewhere");
    std::ofstream(data_ / "elsewhere" / "session.json") << session_text("t", now_ms + hour_ms);
    fs::create_directories(auth());
    // The link points at a valid session, so a refusal here can only come from the link itself,
    // which is left in place.
    fs::create_symlink(data_ / "elsewhere" / "session.json", session_path());
    EXPECT_FALSE(read_session(file_));
    EXPECT_TRUE(fs::is_symlink(session_path()));
}

TEST_F(SessionTest, ClockBeforeTheEpochMeansNoSession)
{
    store(session_text("t", now_ms));
    // One millisecond before the epoch means no session, even though the stored expiry is in the
    // future for any clock at or after the epoch.
    now_ = std::chrono::system_clock::time_point(-1ms);
    EXPECT_FALSE(read_session(file_));
    // Conversion truncates toward zero: 1999 microseconds gives 1 millisecond.
    EXPECT_EQ(epoch_milliseconds(std::chrono::system_clock::time_point(1999us)), 1u);
}

TEST_F(SessionTest, ClearingIsIdempotent)
{
    // Clearing succeeds when there is no file to remove, both before and after one existed.
    EXPECT_TRUE(clear_session(file_));
    store(session_text("t", now_ms + 1));
    EXPECT_TRUE(clear_session(file_));
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_TRUE(clear_session(file_));
}

TEST_F(SessionTest, ClearingReportsTheSystemsError)
{
    // session.json is a non-empty directory, so removing it fails with the system's EISDIR text as
    // the message.
    fs::create_directories(session_path() / "inside");
    auto cleared = clear_session(file_);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, std::system_category().message(EISDIR));
}

TEST_F(SessionTest, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    // Even root cannot rename a file over a directory that holds something.
    fs::create_directories(session_path() / "old");
    // The replacement fails because session.json is a non-empty directory; the temporary written
    // first must be gone afterwards, and the directory untouched.
    auto written = write_session(auth(), {"t", "u1", now_ms + 1});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, std::system_category().message(EISDIR));
    EXPECT_EQ(names_in(auth()), std::vector<std::string> {"session.json"});
    EXPECT_TRUE(fs::is_directory(session_path() / "old"));
}

TEST_F(SessionTest, PrivateDirectoryThatIsAFileFails)
{
    // The auth path is a regular file, so every operation that needs the private folder fails and
    // the file keeps its contents.
    std::ofstream(auth()) << "not a directory";
    EXPECT_FALSE(private_dir(data_));
    EXPECT_FALSE(read_session(file_));
    EXPECT_FALSE(clear_session(file_));
    EXPECT_FALSE(write_session(auth(), {"t", "u1", now_ms + 1}));
    EXPECT_EQ(read_file(auth()), "not a directory");
}

// ---- complete_login ------------------------------------------------------------------------

struct Reply {
    // Defaults to status 200 with an empty body.
    int status = 200;
    std::string body;
};

struct Seen {
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
    // nullopt when the header is absent, so an empty Authorization header stays distinguishable.
    std::optional<std::string> authorization;
};

// The service's token and session endpoints, answering as scripted.
class LoginTest : public SessionTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so data_ and file_ exist before the server starts.
        SessionTest::SetUp();
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.method, request.path, request.body, request.get_header_value("Content-Type"),
                request.has_header("Authorization") ? std::optional(request.get_header_value("Authorization")) : std::nullopt});
            // The device token path gets token_reply_; the only other registered route,
            // get-session, gets session_reply_.
            auto const& reply = request.path == "/api/auth/device/token" ? token_reply_ : session_reply_;
            response.status = reply.status;
            // A body starting with '<' is served as HTML, which lets cases imitate a gateway error
            // page.
            response.set_content(reply.body, reply.body.starts_with("<") ? "text/html" : "application/json");
        };
        server_.Post("/api/auth/device/token", handler);
        server_.Get("/api/auth/get-session", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing until the server runs, and TearDown would then wait forever.
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
        backend_.base_url = [this] { return "http://127.0.0.1:" + std::to_string(port_); };
        backend_.time_limit = 10s;
    }

    // Stops the server and joins its thread before the base TearDown removes the folder.
    void TearDown() override
    {
        server_.stop();
        thread_.join();
        SessionTest::TearDown();
    }

    // The default session reply carries user id u1, the userId stored on success.
    void script(Reply token, Reply session = {200, R"({"user":{"id":"u1","name":"Ann"},"session":{"id":"s"}})"})
    {
        std::lock_guard lock(mutex_);
        token_reply_ = std::move(token);
        session_reply_ = std::move(session);
    }

    std::vector<Seen> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    Backend backend_;
    std::mutex mutex_;
    Reply token_reply_;
    Reply session_reply_;
    std::vector<Seen> seen_;
};

TEST_F(LoginTest, ApprovedDeviceStoresTheVerifiedSession)
{
    // expires_in of 60 seconds must become an expiry of now_ms + 60'000.
    script({200, R"({"access_token":"tok-9","token_type":"Bearer","expires_in":60})"});
    auto result = complete_login("DEV-CODE", file_, backend_);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stringify(), R"({"pending":false})");

    auto seen = this->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    // The device-code grant body, with its fixed client id and keys in byte order.
    EXPECT_EQ(seen[0].body, R"({"client_id":"larkspan-desktop","device_code":"DEV-CODE","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].authorization, std::nullopt);
    EXPECT_EQ(seen[1].method, "GET");
    // The new token is checked against get-session before anything is stored.
    EXPECT_EQ(seen[1].authorization, "Bearer tok-9");

    EXPECT_EQ(read_file(session_path()), session_text("tok-9", now_ms + 60'000));
    EXPECT_EQ(mode_of(session_path()), 0600u);
    EXPECT_EQ(mode_of(auth()), 0700u);
    EXPECT_EQ(names_in(auth()), std::vector<std::string> {"session.json"});
}

TEST_F(LoginTest, EveryOutcomeOfAPoll)
{
    // Stored before each case, so the test can show whether that case replaced the session.
    const std::string earlier = session_text("earlier", now_ms + hour_ms);
    struct Case {
        const char* name;
        Reply token;
        Reply session;
        std::optional<bool> pending; // nullopt: fails with `error`
        const char* error = "";
    };
    const Reply user {200, R"({"user":{"id":"u1"}})"};
    // A 400 with slow_down or authorization_pending means still pending; any other 400 means
    // expired or denied. A non-JSON reply is an invalid login response, and a 2xx without a string
    // access_token means the token is missing. A token holding CR LF fails verification, and a
    // session reply without a string user id fails as missing user, whatever its status.
    Case cases[] = {
        {"slow down", {400, R"({"error":"slow_down"})"}, user, true},
        {"authorization pending", {400, R"({"error":"authorization_pending","error_description":"wait"})"}, user, true},
        {"access denied", {400, R"({"error":"access_denied"})"}, user, std::nullopt, "Device authorization expired or denied"},
        {"expired token", {400, R"({"error":"expired_token"})"}, user, std::nullopt, "Device authorization expired or denied"},
        {"no error member", {400, R"({})"}, user, std::nullopt, "Device authorization expired or denied"},
        {"error not text", {400, R"({"error":["slow_down"]})"}, user, std::nullopt, "Device authorization expired or denied"},
        {"HTML from a gateway", {502, "<html><body>Bad gateway</body></html>"}, user, std::nullopt, "Invalid login response"},
        {"2xx not JSON", {200, "<html></html>"}, user, std::nullopt, "Invalid login response"},
        {"2xx with a pending error", {200, R"({"error":"slow_down"})"}, user, std::nullopt, "Session token missing"},
        {"token not text", {200, R"({"access_token":42})"}, user, std::nullopt, "Session token missing"},
        {"token that cannot be a header", {200, R"({"access_token":"a\r\nb"})"}, user, std::nullopt, "Could not verify session"},
        {"session reply not JSON", {200, R"({"access_token":"t"})"}, {200, "<html></html>"}, std::nullopt, "Invalid session response"},
        {"session refused", {200, R"({"access_token":"t"})"}, {401, R"({"error":"unauthorized"})"}, std::nullopt, "User missing"},
        {"user id not text", {200, R"({"access_token":"t"})"}, {200, R"({"user":{"id":7}})"}, std::nullopt, "User missing"},
        {"user null", {200, R"({"access_token":"t"})"}, {200, R"({"user":null})"}, std::nullopt, "User missing"},
        {"session status not examined", {200, R"({"access_token":"t"})"}, {500, R"({"user":{"id":"u1"}})"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        store(earlier);
        script(c.token, c.session);
        auto result = complete_login("code", file_, backend_);
        if (c.pending) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, Json(JsonObject {{"pending", *c.pending}}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
        // Only a stored session replaces the earlier one.
        auto expected = c.pending == false ? session_text("t", now_ms + hour_ms) : earlier;
        EXPECT_EQ(read_file(session_path()), expected);
    }
}

TEST_F(LoginTest, DeviceCodeLengthIsCheckedBeforeAnyRequest)
{
    script({400, R"({"error":"authorization_pending"})"});
    // 256 characters is the longest accepted code; it must appear in the request body.
    auto sent = complete_login(std::string(256, 'c'), file_, backend_);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_NE(seen()[0].body.find(std::string(256, 'c')), std::string::npos);

    // 257 characters are refused before any request, so the recorded count stays at one.
    auto refused = complete_login(std::string(257, 'c'), file_, backend_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Invalid device code");
    EXPECT_EQ(seen().size(), 1u);

    EXPECT_TRUE(complete_login("", file_, backend_)); // an empty code is sent as it is
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(LoginTest, ExpiryComesFromAWholeNonNegativeExpiresIn)
{
    struct Case {
        const char* expires_in; // nullptr: absent
        uint64_t expires_at;
    };
    // Only a whole non-negative expires_in counts, as seconds times 1000. Fractions, negatives,
    // strings, null or absence give the one-hour default. A value too large for 64 bits is clamped
    // to UINT64_MAX, and 0 gives exactly now_ms.
    Case cases[] = {
        {"0", now_ms},
        {"60", now_ms + 60'000},
        {"2.5", now_ms + hour_ms},
        {"-1", now_ms + hour_ms},
        {"\"3600\"", now_ms + hour_ms},
        {"null", now_ms + hour_ms},
        {nullptr, now_ms + hour_ms},
        {"1e300", UINT64_MAX},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expires_in ? c.expires_in : "absent");
        std::string reply = R"({"access_token":"t")";
        if (c.expires_in) reply += std::string(R"(,"expires_in":)") + c.expires_in;
        script({200, reply + "}"});
        auto result = complete_login("code", file_, backend_);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(read_file(session_path()), R"({"token":"t","userId":"u1","expiresAt":)" + std::to_string(c.expires_at) + "}");
        // A session that expires this very millisecond is already no session.
        EXPECT_EQ(read_session(file_).has_value(), c.expires_at > now_ms);
    }
}

TEST_F(LoginTest, ClockBeforeTheEpochStoresNothing)
{
    script({200, R"({"access_token":"t"})"});
    // One second before the epoch: login fails with Invalid system time and no session file is
    // created.
    now_ = std::chrono::system_clock::time_point(-1s);
    auto result = complete_login("code", file_, backend_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Invalid system time");
    EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(LoginTest, FailedWriteIsTheSystemsErrorAndKeepsWhatWasThere)
{
    script({200, R"({"access_token":"t"})"});
    // A non-empty directory named session.json makes the final write fail after a successful poll
    // and verification.
    fs::create_directories(session_path() / "old");
    auto result = complete_login("code", file_, backend_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, std::system_category().message(EISDIR));
    EXPECT_TRUE(fs::is_directory(session_path() / "old"));
    EXPECT_EQ(names_in(auth()), std::vector<std::string> {"session.json"});
}

TEST_F(LoginTest, BackendProblemsEndThePollWithTheirMessages)
{
    struct Case {
        std::string base;
        const char* error;
    };
    // Invalid or non-HTTPS base URLs and a refused connection each end the poll with their own
    // message, and no session file is created.
    Case cases[] = {
        {"not a url", "Invalid backend URL"},
        {"http://accounts.example.org", "Backend must use HTTPS"},
        {"http://127.0.0.1:1", "Backend unavailable"}, // nothing listens on port 1
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        Backend backend;
        backend.base_url = [&] { return c.base; };
        backend.time_limit = 10s;
        auto result = complete_login("code", file_, backend);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_FALSE(fs::exists(session_path()));
}

}
