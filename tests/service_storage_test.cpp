#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "service/sqlite_storage.h"
#include "tests/support/service_backends.h"

using namespace larkspan;
using namespace larkspan::service;
using larkspan::test::Backend;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr Millis now = 1'700'000'000'000;

// The value of a call that must succeed; a failure is reported with the storage's message.
template<typename T>
T must(Result<T> result)
{
    if (!result) {
        ADD_FAILURE() << result.error().message;
        if constexpr (!std::is_void_v<T>) return T {};
        else return;
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template<typename T>
std::string failure(const Result<T>& result)
{
    return result ? "(no failure)" : result.error().message;
}

// Starts `count` threads together on `body(index)` and waits for all of them.
template<typename Body>
void race(int count, Body body)
{
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    for (auto& thread : threads)
        thread.join();
}

DeviceCode device_code(std::string hash, std::string user_code, Millis created_at = now,
                       Millis expires_at = now + 600'000)
{
    DeviceCode code;
    code.device_code_hash = std::move(hash);
    code.user_code = std::move(user_code);
    code.created_at = created_at;
    code.expires_at = expires_at;
    return code;
}

// Reads one number straight from the file, to check what the storage left there.
std::optional<int64_t> query_number(const fs::path& path, const char* query)
{
    sqlite3* db = nullptr;
    std::optional<int64_t> value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// Reads one number from the PostgreSQL database at `uri`.
std::optional<int64_t> query_postgres_number(const std::string& uri, const char* query)
{
    std::optional<int64_t> value;
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* result = PQexec(conn, query);
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) value = std::stoll(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    PQfinish(conn);
    return value;
}

class StorageTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        auto pattern = (fs::temp_directory_path() / "larkspan-storage-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir / "service.db";
        database = larkspan::test::database_for(GetParam());
        ASSERT_FALSE(HasFailure());
        storage = open();
        ASSERT_TRUE(storage);
    }

    // How each database names a missing referenced row.
    const char* foreign_key_failure() const { return GetParam() == Backend::Sqlite ? "FOREIGN KEY" : "foreign key"; }

    // One number straight from the database, to check what the storage left there.
    std::optional<int64_t> query(const char* text)
    {
        return GetParam() == Backend::Sqlite ? query_number(path, text) : query_postgres_number(database, text);
    }

    void TearDown() override
    {
        others.clear();
        storage.reset();
        fs::remove_all(dir);
    }

    std::unique_ptr<Storage> open()
    {
        auto opened = larkspan::test::open_test_storage(GetParam(), path.string(), database);
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::move(*opened) : nullptr;
    }

    User add_user(const std::string& email, Storage* into = nullptr)
    {
        User user;
        user.id = "id-" + email;
        user.email = email;
        user.name = "Name of " + email;
        user.password_hash = "$argon2id$v=19$m=65536,t=2,p=1$salt$hash";
        user.created_at = now;
        must((into ? *into : *storage).add_user(user));
        return user;
    }

    Session add_session(const User& user, const std::string& token_hash, Millis expires_at)
    {
        Session session {"session-" + token_hash, user.id, now - 1000, expires_at};
        must(storage->add_session(session, token_hash));
        return session;
    }

    // This storage and three further opens of its file. They stand for other processes (the admin
    // command beside the running service): an atomic rule must hold in the database, not only
    // behind one object's lock.
    std::vector<Storage*> several_opens()
    {
        std::vector<Storage*> opens {storage.get()};
        for (int i = 0; i < 3; ++i) {
            others.push_back(open());
            if (others.back()) opens.push_back(others.back().get());
        }
        return opens;
    }

    fs::path dir, path;
    std::string database; // PostgreSQL: the URI of this test's schema
    std::unique_ptr<Storage> storage;
    std::vector<std::unique_ptr<Storage>> others;
};

void expect_same_user(const std::optional<User>& found, const User& expected)
{
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, expected.id);
    EXPECT_EQ(found->email, expected.email);
    EXPECT_EQ(found->name, expected.name);
    EXPECT_EQ(found->password_hash, expected.password_hash);
    EXPECT_EQ(found->email_verified, expected.email_verified);
    EXPECT_EQ(found->created_at, expected.created_at);
}

}

TEST_P(StorageTest, UsersAreFoundByEmailAndIdAndListedByEmail)
{
    User verified;
    verified.id = "7d6a0e1c-0000-4000-8000-000000000001";
    verified.email = "b@example.com";
    verified.name = "Zoë 測試";
    verified.password_hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
    verified.email_verified = true;
    verified.created_at = now;
    must(storage->add_user(verified));
    auto other = add_user("a@example.com");

    expect_same_user(must(storage->user_by_email("b@example.com")), verified);
    expect_same_user(must(storage->user_by_id(verified.id)), verified);
    EXPECT_FALSE(must(storage->user_by_email("B@example.com"))); // callers lower-case; the storage matches exactly
    EXPECT_FALSE(must(storage->user_by_id("no-such-id")));

    auto users = must(storage->users());
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].email, "a@example.com");
    EXPECT_EQ(users[1].email, "b@example.com");

    must(storage->set_password_hash(other.id, "$argon2id$new"));
    must(storage->set_email_verified(other.id));
    auto changed = must(storage->user_by_id(other.id));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->password_hash, "$argon2id$new");
    EXPECT_TRUE(changed->email_verified);
    EXPECT_EQ(failure(storage->set_password_hash("no-such-id", "x")), "no such user");
    EXPECT_EQ(failure(storage->set_email_verified("no-such-id")), "no such user");
}

TEST_P(StorageTest, DuplicateEmailIsExistsAndChangesNothing)
{
    auto first = add_user("taken@example.com");
    User again = first;
    again.id = "another-id";
    again.name = "Someone else";
    EXPECT_EQ(failure(storage->add_user(again)), "exists");
    expect_same_user(must(storage->user_by_email("taken@example.com")), first);
    EXPECT_FALSE(must(storage->user_by_id("another-id")));

    // Any other conflict is the database's own failure, not "exists".
    User same_id = first;
    same_id.email = "other@example.com";
    auto clashed = storage->add_user(same_id);
    ASSERT_FALSE(clashed);
    EXPECT_NE(clashed.error().message, "exists");
    EXPECT_THAT(clashed.error().message, HasSubstr(GetParam() == Backend::Sqlite ? "users.id" : "users_pkey"));
    EXPECT_EQ(must(storage->users()).size(), 1u);
}

TEST_P(StorageTest, ConcurrentSignUpsWithOneEmailLeaveOneUser)
{
    std::atomic<int> added = 0, exists = 0;
    race(12, [&](int i) {
        User user;
        user.id = "id-" + std::to_string(i);
        user.email = "race@example.com";
        user.name = "n";
        user.password_hash = "h";
        auto result = storage->add_user(user);
        if (result) ++added;
        else if (result.error().message == "exists") ++exists;
        else ADD_FAILURE() << result.error().message;
    });
    EXPECT_EQ(added, 1);
    EXPECT_EQ(exists, 11);
}

TEST_P(StorageTest, SessionsExpireAtTheirTime)
{
    auto user = add_user("s@example.com");
    struct {
        const char* name;
        Millis expires_at;
        bool found;
    } cases[] = {
        {"expired a moment ago", now - 1, false},
        {"expires exactly now", now, false},
        {"expires a moment from now", now + 1, true},
        {"thirty days ahead", now + 30LL * 24 * 3600 * 1000, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = add_session(user, std::string("hash-") + c.name, c.expires_at);
        auto found = must(storage->session_by_token(std::string("hash-") + c.name, now));
        ASSERT_EQ(found.has_value(), c.found);
        if (!found) continue;
        EXPECT_EQ(found->id, added.id);
        EXPECT_EQ(found->user_id, user.id);
        EXPECT_EQ(found->created_at, added.created_at);
        EXPECT_EQ(found->expires_at, added.expires_at);
    }
    EXPECT_FALSE(must(storage->session_by_token("unknown", now)));
}

TEST_P(StorageTest, SessionsEndOneByOneOrPerUser)
{
    auto ann = add_user("ann@example.com");
    auto bob = add_user("bob@example.com");
    add_session(ann, "ann-1", now + 1000);
    add_session(ann, "ann-2", now + 1000);
    add_session(bob, "bob-1", now + 1000);

    must(storage->delete_session("ann-1"));
    EXPECT_FALSE(must(storage->session_by_token("ann-1", now)));
    EXPECT_TRUE(must(storage->session_by_token("ann-2", now)));
    must(storage->delete_session("ann-1")); // already gone: nothing to do

    must(storage->delete_user_sessions(ann.id));
    EXPECT_FALSE(must(storage->session_by_token("ann-2", now)));
    EXPECT_TRUE(must(storage->session_by_token("bob-1", now)));

    auto orphan = storage->add_session(Session {"s", "no-such-user", now, now + 1000}, "orphan");
    ASSERT_FALSE(orphan);
    EXPECT_THAT(orphan.error().message, HasSubstr(foreign_key_failure()));
}

TEST_P(StorageTest, MailTokensAreTakenOnceOfTheirKindBeforeExpiry)
{
    auto user = add_user("t@example.com");
    struct {
        const char* name;
        TokenKind stored, asked;
        Millis expires_at;
        bool taken;
    } cases[] = {
        {"reset token, unexpired", TokenKind::ResetPassword, TokenKind::ResetPassword, now + 1, true},
        {"verification token, unexpired", TokenKind::VerifyEmail, TokenKind::VerifyEmail, now + 1, true},
        {"reset token asked as verification", TokenKind::ResetPassword, TokenKind::VerifyEmail, now + 1, false},
        {"expires exactly now", TokenKind::ResetPassword, TokenKind::ResetPassword, now, false},
        {"expired", TokenKind::VerifyEmail, TokenKind::VerifyEmail, now - 1, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hash = std::string("token-") + c.name;
        must(storage->add_token(c.stored, hash, user.id, c.expires_at));
        auto taken = must(storage->take_token(c.asked, hash, now));
        ASSERT_EQ(taken.has_value(), c.taken);
        if (taken) {
            EXPECT_EQ(*taken, user.id);
        }
        EXPECT_FALSE(must(storage->take_token(c.asked, hash, now))) << "a token is taken at most once";
    }
    // Asking with the wrong kind does not use the token up.
    must(storage->add_token(TokenKind::VerifyEmail, "kept", user.id, now + 1000));
    EXPECT_FALSE(must(storage->take_token(TokenKind::ResetPassword, "kept", now)));
    EXPECT_EQ(must(storage->take_token(TokenKind::VerifyEmail, "kept", now)), user.id);
    EXPECT_FALSE(must(storage->take_token(TokenKind::VerifyEmail, "never-issued", now)));
}

TEST_P(StorageTest, ConcurrentTakesOfOneTokenYieldItOnce)
{
    auto user = add_user("t@example.com");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto hash = "race-" + std::to_string(round);
        must(storage->add_token(TokenKind::ResetPassword, hash, user.id, now + 1000));
        std::atomic<int> winners = 0;
        race(10, [&](int) {
            auto taken = storage->take_token(TokenKind::ResetPassword, hash, now);
            if (!taken) ADD_FAILURE() << taken.error().message;
            else if (*taken) ++winners;
        });
        EXPECT_EQ(winners, 1);
    }
}

TEST_P(StorageTest, UserCodesAreTakenOnlyByLiveCodes)
{
    auto first = device_code("hash-1", "ACDEFGHJ", now, now + 600'000);
    must(storage->add_device_code(first));
    auto found = must(storage->device_code_by_user_code("ACDEFGHJ", now));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device_code_hash, "hash-1");
    EXPECT_EQ(found->expires_at, first.expires_at);
    EXPECT_EQ(found->interval, 5);
    EXPECT_EQ(found->status, DeviceStatus::Pending);
    EXPECT_EQ(found->last_poll, 0);
    EXPECT_EQ(found->user_id, "");

    // A live code keeps its user code.
    EXPECT_EQ(failure(storage->add_device_code(device_code("hash-2", "ACDEFGHJ", now + 1000))), "exists");
    EXPECT_EQ(must(storage->device_code_by_user_code("ACDEFGHJ", now))->device_code_hash, "hash-1");

    // Once it has expired, the user code may be drawn again and the old code is gone.
    Millis later = first.expires_at;
    EXPECT_FALSE(must(storage->device_code_by_user_code("ACDEFGHJ", later)));
    must(storage->add_device_code(device_code("hash-3", "ACDEFGHJ", later, later + 600'000)));
    EXPECT_EQ(must(storage->device_code_by_user_code("ACDEFGHJ", later))->device_code_hash, "hash-3");
    EXPECT_FALSE(must(storage->poll_device_code("hash-1", later)));

    auto same_hash = storage->add_device_code(device_code("hash-3", "KMNPQRTU", later));
    ASSERT_FALSE(same_hash);
    EXPECT_NE(same_hash.error().message, "exists");
}

TEST_P(StorageTest, DeviceCodesAreDecidedOnlyWhilePendingAndUnexpired)
{
    auto user = add_user("d@example.com");
    must(storage->add_device_code(device_code("h-live", "AAAAAAAA")));
    must(storage->add_device_code(device_code("h-deny", "CCCCCCCC")));
    must(storage->add_device_code(device_code("h-old", "DDDDDDDD", now - 600'000, now)));
    struct {
        const char* name;
        const char* user_code;
        DeviceStatus decision;
        bool decided;
        DeviceStatus status_after;
    } cases[] = {
        {"pending code approved", "AAAAAAAA", DeviceStatus::Approved, true, DeviceStatus::Approved},
        {"approved code cannot be denied", "AAAAAAAA", DeviceStatus::Denied, false, DeviceStatus::Approved},
        {"pending code denied", "CCCCCCCC", DeviceStatus::Denied, true, DeviceStatus::Denied},
        {"denied code cannot be approved", "CCCCCCCC", DeviceStatus::Approved, false, DeviceStatus::Denied},
        {"code expiring now", "DDDDDDDD", DeviceStatus::Approved, false, DeviceStatus::Pending},
        {"unknown code", "EEEEEEEE", DeviceStatus::Approved, false, DeviceStatus::Pending},
    };
    std::map<std::string, std::string> hashes {{"AAAAAAAA", "h-live"}, {"CCCCCCCC", "h-deny"}, {"DDDDDDDD", "h-old"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(must(storage->decide_device_code(c.user_code, c.decision, user.id, now)), c.decided);
        if (!hashes.contains(c.user_code)) continue;
        auto after = must(storage->poll_device_code(hashes[c.user_code], now));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, c.status_after);
        EXPECT_EQ(after->user_id, c.status_after == DeviceStatus::Pending ? "" : user.id);
    }
    for (auto decision : {DeviceStatus::Pending, DeviceStatus::Consumed})
        EXPECT_EQ(failure(storage->decide_device_code("AAAAAAAA", decision, user.id, now)),
                  "a device code can only be approved or denied");
}

TEST_P(StorageTest, PollingYieldsTheCodeAsItWasBeforeThisPoll)
{
    must(storage->add_device_code(device_code("h", "AAAAAAAA")));
    auto first = must(storage->poll_device_code("h", now + 1000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->last_poll, 0);
    auto second = must(storage->poll_device_code("h", now + 7000));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->last_poll, now + 1000);
    EXPECT_EQ(second->user_code, "AAAAAAAA");
    EXPECT_FALSE(must(storage->poll_device_code("unknown", now)));
}

TEST_P(StorageTest, ConcurrentPollsEachSeeADifferentPreviousPoll)
{
    // Were the read and the write two steps, two polls could see the same previous time.
    auto opens = several_opens();
    ASSERT_EQ(opens.size(), 4u);
    constexpr int count = 16;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto hash = "h-" + std::to_string(round);
        must(storage->add_device_code(device_code(hash, "CODE" + std::to_string(1000 + round))));
        std::vector<Millis> seen(count, -1);
        race(count, [&](int i) {
            auto polled = opens[i % opens.size()]->poll_device_code(hash, now + 1 + i);
            if (!polled) ADD_FAILURE() << polled.error().message;
            else if (*polled) seen[i] = (*polled)->last_poll;
        });
        auto last = must(storage->poll_device_code(hash, now + 100));
        ASSERT_TRUE(last);
        std::multiset<Millis> previous(seen.begin(), seen.end());
        previous.insert(last->last_poll);
        std::multiset<Millis> expected {0};
        for (int i = 0; i < count; ++i)
            expected.insert(now + 1 + i);
        EXPECT_EQ(previous, expected);
    }
}

TEST_P(StorageTest, OnlyAnApprovedCodeIsConsumedAndOnlyOnce)
{
    auto user = add_user("c@example.com");
    must(storage->add_device_code(device_code("h-pending", "AAAAAAAA")));
    must(storage->add_device_code(device_code("h-denied", "CCCCCCCC")));
    must(storage->add_device_code(device_code("h-approved", "DDDDDDDD")));
    ASSERT_TRUE(must(storage->decide_device_code("CCCCCCCC", DeviceStatus::Denied, user.id, now)));
    ASSERT_TRUE(must(storage->decide_device_code("DDDDDDDD", DeviceStatus::Approved, user.id, now)));

    EXPECT_FALSE(must(storage->consume_device_code("h-pending")));
    EXPECT_FALSE(must(storage->consume_device_code("h-denied")));
    EXPECT_FALSE(must(storage->consume_device_code("unknown")));
    EXPECT_TRUE(must(storage->consume_device_code("h-approved")));
    EXPECT_FALSE(must(storage->consume_device_code("h-approved")));
    EXPECT_EQ(must(storage->poll_device_code("h-approved", now))->status, DeviceStatus::Consumed);
}

TEST_P(StorageTest, ConcurrentDecisionsHaveOneWinner)
{
    auto user = add_user("c@example.com");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto hash = "h-" + std::to_string(round);
        auto user_code = "CODE000" + std::to_string(round);
        must(storage->add_device_code(device_code(hash, user_code)));
        // Half the threads approve, half deny: one decision stands.
        std::atomic<int> approvals = 0, denials = 0;
        race(10, [&](int i) {
            auto decision = i % 2 ? DeviceStatus::Approved : DeviceStatus::Denied;
            auto decided = storage->decide_device_code(user_code, decision, user.id, now);
            if (!decided) ADD_FAILURE() << decided.error().message;
            else if (*decided) ++(decision == DeviceStatus::Approved ? approvals : denials);
        });
        ASSERT_EQ(approvals + denials, 1);
        auto after = must(storage->poll_device_code(hash, now));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, approvals ? DeviceStatus::Approved : DeviceStatus::Denied);
    }
}

TEST_P(StorageTest, ConcurrentConsumptionsHaveOneWinner)
{
    auto user = add_user("c@example.com");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto hash = "h-" + std::to_string(round);
        auto user_code = "CODE" + std::to_string(1000 + round);
        must(storage->add_device_code(device_code(hash, user_code)));
        ASSERT_TRUE(must(storage->decide_device_code(user_code, DeviceStatus::Approved, user.id, now)));
        std::atomic<int> consumed = 0;
        race(10, [&](int) {
            auto result = storage->consume_device_code(hash);
            if (!result) ADD_FAILURE() << result.error().message;
            else if (*result) ++consumed;
        });
        EXPECT_EQ(consumed, 1);
    }
}

TEST_P(StorageTest, SyncCopyStartsEmptyAndKeepsTheDocumentExactly)
{
    auto user = add_user("y@example.com");
    auto empty = must(storage->sync_copy(user.id));
    EXPECT_EQ(empty.revision, 0);
    EXPECT_EQ(empty.document, "");

    std::string large(1 << 20, 'x');
    large.front() = '"';
    large.back() = '"';
    struct {
        const char* name;
        std::string_view document;
    } cases[] = {
        {"compact JSON", R"({"version":1,"tools":[],"favorites":["a"]})"},
        {"non-ASCII text", "{\"name\":\"Zoë · 工具 · 🙂\",\"escaped\":\"\\u0000\\n\"}"},
        {"empty text", ""},
        {"empty view without data", std::string_view()},
        {"one mebibyte", large},
    };
    int64_t revision = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto put = must(storage->put_sync_copy(user.id, revision, c.document));
        ASSERT_EQ(put.outcome, PutOutcome::Stored);
        EXPECT_EQ(put.copy.revision, revision + 1);
        EXPECT_EQ(put.copy.document, c.document);
        revision = put.copy.revision;
        auto stored = must(storage->sync_copy(user.id));
        EXPECT_EQ(stored.revision, revision);
        EXPECT_EQ(stored.document, c.document);
    }

    // SQLite keeps a NUL byte; PostgreSQL text cannot hold one and must refuse it rather than cut
    // the document short.
    std::string_view with_nul("{\"a\":\"\0\"}", 9);
    auto put = storage->put_sync_copy(user.id, revision, with_nul);
    if (GetParam() == Backend::Sqlite) {
        ASSERT_TRUE(put) << put.error().message;
        EXPECT_EQ(must(storage->sync_copy(user.id)).document, with_nul);
    } else {
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().message, "text with a NUL character cannot be stored");
        EXPECT_EQ(must(storage->sync_copy(user.id)).revision, revision);
    }
}

TEST_P(StorageTest, StaleRevisionsGetTheStoredCopyAndChangeNothing)
{
    auto user = add_user("y@example.com");
    ASSERT_EQ(must(storage->put_sync_copy(user.id, 0, "one")).outcome, PutOutcome::Stored);
    ASSERT_EQ(must(storage->put_sync_copy(user.id, 1, "two")).outcome, PutOutcome::Stored);
    for (int64_t base : {int64_t(0), int64_t(1), int64_t(3), int64_t(-1), int64_t(1) << 40}) {
        SCOPED_TRACE(base);
        auto put = must(storage->put_sync_copy(user.id, base, "stale"));
        EXPECT_EQ(put.outcome, PutOutcome::Stale);
        EXPECT_EQ(put.copy.revision, 2);
        EXPECT_EQ(put.copy.document, "two");
    }
    auto stored = must(storage->sync_copy(user.id));
    EXPECT_EQ(stored.revision, 2);
    EXPECT_EQ(stored.document, "two");

    // An account that never stored anything is at revision 0.
    auto fresh = add_user("fresh@example.com");
    auto put = must(storage->put_sync_copy(fresh.id, 1, "ahead"));
    EXPECT_EQ(put.outcome, PutOutcome::Stale);
    EXPECT_EQ(put.copy.revision, 0);
    EXPECT_EQ(put.copy.document, "");

    auto orphan = storage->put_sync_copy("no-such-user", 0, "{}");
    ASSERT_FALSE(orphan);
    EXPECT_THAT(orphan.error().message, HasSubstr(foreign_key_failure()));
}

TEST_P(StorageTest, ConcurrentPutsOnOneRevisionStoreExactlyOne)
{
    auto user = add_user("y@example.com");
    struct {
        const char* name;
        int64_t base; // puts made before the race
    } cases[] = {{"first document (revision 0)", 0}, {"later document", 3}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = add_user(std::string("race-") + std::to_string(c.base) + "@example.com");
        for (int64_t r = 0; r < c.base; ++r)
            ASSERT_EQ(must(storage->put_sync_copy(account.id, r, "before")).outcome, PutOutcome::Stored);

        std::atomic<int> stored = 0, stale = 0;
        std::vector<std::string> winner(20);
        race(20, [&](int i) {
            auto document = "{\"writer\":" + std::to_string(i) + "}";
            auto put = storage->put_sync_copy(account.id, c.base, document);
            if (!put) {
                ADD_FAILURE() << put.error().message;
                return;
            }
            if (put->outcome == PutOutcome::Stored) {
                ++stored;
                winner[i] = document;
            } else {
                ++stale;
                EXPECT_EQ(put->copy.revision, c.base + 1); // the stale ones see the winner's copy
            }
        });
        EXPECT_EQ(stored, 1);
        EXPECT_EQ(stale, 19);
        auto copy = must(storage->sync_copy(account.id));
        EXPECT_EQ(copy.revision, c.base + 1);
        EXPECT_EQ(std::count(winner.begin(), winner.end(), copy.document), 1);
    }
}

TEST_P(StorageTest, ConcurrentPutsThroughSeveralOpenDatabasesStoreExactlyOne)
{
    auto user = add_user("y@example.com");
    auto opens = several_opens();
    ASSERT_EQ(opens.size(), 4u);
    for (int64_t base = 0; base < 20; ++base) {
        SCOPED_TRACE(base);
        std::atomic<int> stored = 0;
        race(20, [&](int i) {
            auto put = opens[i % opens.size()]->put_sync_copy(user.id, base, "{\"writer\":" + std::to_string(i) + "}");
            if (!put) ADD_FAILURE() << put.error().message;
            else if (put->outcome == PutOutcome::Stored) ++stored;
        });
        EXPECT_EQ(stored, 1);
        EXPECT_EQ(must(opens.back()->sync_copy(user.id)).revision, base + 1);
    }
}

TEST_P(StorageTest, ReadsAndWritesFromManyThreadsAllSucceed)
{
    constexpr int threads = 8, rounds = 40;
    std::vector<User> users;
    for (int i = 0; i < threads; ++i)
        users.push_back(add_user("u" + std::to_string(i) + "@example.com"));
    race(threads, [&](int i) {
        auto const& user = users[i];
        for (int r = 0; r < rounds; ++r) {
            auto hash = user.id + "-" + std::to_string(r);
            auto failed = [&](const std::string& what) { ADD_FAILURE() << "thread " << i << " round " << r << ": " << what; };
            auto added = storage->add_session(Session {"s-" + hash, user.id, now, now + 1000}, hash);
            if (!added) return failed(added.error().message);
            auto session = storage->session_by_token(hash, now);
            if (!session || !*session) return failed(session ? "the new session is not found" : session.error().message);
            auto put = storage->put_sync_copy(user.id, r, "{}");
            if (!put || put->outcome != PutOutcome::Stored) return failed(put ? "the put was stale" : put.error().message);
            auto copy = storage->sync_copy(user.id);
            if (!copy || copy->revision != r + 1) return failed(copy ? "an old revision was read" : copy.error().message);
            auto found = storage->user_by_email(user.email);
            if (!found || !*found) return failed(found ? "the user is not found" : found.error().message);
        }
    });
}

TEST_P(StorageTest, MembershipsAreSetReplacedAndCleared)
{
    auto user = add_user("m@example.com");
    EXPECT_FALSE(must(storage->membership(user.id)));
    struct {
        const char* name;
        std::optional<Membership> set;
    } cases[] = {
        {"annual with an end", Membership {"annual", "2026-12-31"}},
        {"replaced by lifetime without an end", Membership {"lifetime", ""}},
        {"cleared", std::nullopt},
        {"cleared again", std::nullopt},
        {"set after clearing", Membership {"annual", "2030-01-01"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        must(storage->set_membership(user.id, c.set));
        auto stored = must(storage->membership(user.id));
        ASSERT_EQ(stored.has_value(), c.set.has_value());
        if (!stored) continue;
        EXPECT_EQ(stored->plan, c.set->plan);
        EXPECT_EQ(stored->paid_through, c.set->paid_through);
    }
    EXPECT_FALSE(storage->set_membership("no-such-user", Membership {"annual", ""}));
}

TEST_P(StorageTest, SweepDropsOnlyWhatHasExpired)
{
    auto user = add_user("w@example.com");
    add_session(user, "s-old", now);
    add_session(user, "s-live", now + 1);
    must(storage->add_token(TokenKind::ResetPassword, "t-old", user.id, now));
    must(storage->add_token(TokenKind::ResetPassword, "t-live", user.id, now + 1));
    must(storage->add_device_code(device_code("d-old", "AAAAAAAA", now - 600'000, now)));
    must(storage->add_device_code(device_code("d-live", "CCCCCCCC", now, now + 1)));

    must(storage->sweep(now));

    // Looked up as of an earlier time, so that only the sweep can make them disappear.
    Millis before = now - 10;
    EXPECT_FALSE(must(storage->session_by_token("s-old", before)));
    EXPECT_TRUE(must(storage->session_by_token("s-live", before)));
    EXPECT_FALSE(must(storage->take_token(TokenKind::ResetPassword, "t-old", before)));
    EXPECT_TRUE(must(storage->take_token(TokenKind::ResetPassword, "t-live", before)));
    EXPECT_FALSE(must(storage->poll_device_code("d-old", before)));
    EXPECT_TRUE(must(storage->poll_device_code("d-live", before)));
}

TEST_P(StorageTest, ReopeningKeepsEverythingAndTheSchemaStepRunsOnce)
{
    auto user = add_user("r@example.com");
    add_session(user, "s", now + 1000);
    must(storage->put_sync_copy(user.id, 0, "{\"kept\":true}"));
    must(storage->set_membership(user.id, Membership {"lifetime", ""}));

    for (int reopen = 0; reopen < 3; ++reopen) {
        SCOPED_TRACE(reopen);
        storage.reset();
        storage = open();
        ASSERT_TRUE(storage);
        expect_same_user(must(storage->user_by_email("r@example.com")), user);
        EXPECT_TRUE(must(storage->session_by_token("s", now)));
        auto copy = must(storage->sync_copy(user.id));
        EXPECT_EQ(copy.revision, 1);
        EXPECT_EQ(copy.document, "{\"kept\":true}");
        EXPECT_EQ(must(storage->membership(user.id))->plan, "lifetime");
    }
    storage.reset();
    EXPECT_EQ(query("SELECT count(*) FROM schema_version"), 1);
    EXPECT_EQ(query("SELECT version FROM schema_version"), 2);
}

// What only the SQLite back end has: its files.
class SqliteFileTest : public StorageTest { };
INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteFileTest, ::testing::Values(Backend::Sqlite), larkspan::test::backend_name);

TEST_P(SqliteFileTest, DatabaseIsInWriteAheadLogMode)
{
    add_user("f@example.com");
    EXPECT_TRUE(fs::exists(dir / "service.db-wal"));
    storage.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_P(StorageTest, NewerSchemaIsRefused)
{
    storage.reset();
    ASSERT_EQ(query("UPDATE schema_version SET version = 99 RETURNING version"), 99);
    auto opened = larkspan::test::open_test_storage(GetParam(), path.string(), database);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "the database has schema version 99; this service knows up to 2");
}

TEST_P(SqliteFileTest, DatabaseFilesAreOwnerOnly)
{
    storage.reset();
    fs::remove(path);
    struct {
        const char* name;
        bool existing; // a world-readable file is already there
    } cases[] = {{"new file under a permissive umask", false}, {"existing world-readable file", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto suffix : {"", "-wal", "-shm"})
            fs::remove(path.string() + suffix);
        if (c.existing) {
            std::ofstream(path).flush();
            ::chmod(path.c_str(), 0644);
        }
        auto old_mask = ::umask(0);
        auto opened = open();
        ::umask(old_mask);
        ASSERT_TRUE(opened);
        add_user("p@example.com", opened.get()); // writes, so the -wal file exists
        for (auto suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            struct stat info {};
            ASSERT_EQ(::stat((path.string() + suffix).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
}

// Rate-limit windows: fixed minutes per key, counted in the database.
TEST_P(StorageTest, AttemptsAreCountedInFixedWindowsPerKey)
{
    struct Step {
        const char* key;
        Millis at;
        int64_t attempts;
    } steps[] = {
        {"ip:a", now, 1},
        {"ip:a", now + 30'000, 2},
        {"ip:a", now + 59'999, 3},
        {"ip:b", now + 59'999, 1},
        {"ip:a", now + 60'000, 1}, // a's minute has ended: a new window starts here
        {"ip:a", now + 60'001, 2},
        {"ip:b", now + 119'998, 2}, // b's window began at 59,999 and still runs
        {"ip:b", now + 119'999, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.key) + " at +" + std::to_string(step.at - now));
        EXPECT_EQ(must(storage->count_attempt(step.key, step.at)), step.attempts);
    }
    must(storage->sweep(now + 119'999 + rate_limit_window));
    EXPECT_EQ(query("SELECT count(*) FROM rate_limits"), 0) << "ended windows are swept";
}

TEST_P(StorageTest, ConcurrentAttemptsThroughSeveralOpensAreEachCountedOnce)
{
    auto opens = several_opens();
    ASSERT_EQ(opens.size(), 4u);
    constexpr int attempts = 40;
    std::vector<int64_t> seen(attempts);
    race(attempts, [&](int i) { seen[i] = must(opens[i % opens.size()]->count_attempt("account:a@example.com", now + i)); });
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < attempts; ++i)
        EXPECT_EQ(seen[i], i + 1);
}

TEST_P(StorageTest, SeveralOpensOfANewDatabaseAtOnceShareOneSchema)
{
    storage.reset();
    if (GetParam() == Backend::Sqlite) fs::remove(path);
    else database = larkspan::test::database_for(GetParam());
    std::vector<std::unique_ptr<Storage>> opened(4);
    race(4, [&](int i) { opened[i] = open(); });
    for (auto& one : opened)
        ASSERT_TRUE(one);
    add_user("s@example.com", opened[0].get());
    EXPECT_TRUE(must(opened[3]->user_by_email("s@example.com")));
    EXPECT_EQ(query("SELECT count(*) FROM schema_version"), 1);
}

LARKSPAN_ON_EACH_BACKEND(StorageTest);

TEST(PostgresStorage, OpenFailuresAreMessagesWithoutThePassword)
{
    struct Case {
        const char* uri;
        const char* starts_with;
    } cases[] = {
        {"sqlite:///tmp/x.db", "a PostgreSQL database is named by a postgresql:// address"},
        {"postgresql://ann:s3cret-pw@/nowhere?host=%2Fno-such-folder", "PostgreSQL postgresql://ann:***@/nowhere?host=%2Fno-such-folder: "},
        {"postgresql:///nowhere?host=%2Fno-such-folder&password=s3cret-pw", "PostgreSQL postgresql:///nowhere?host=%2Fno-such-folder&password=***: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto opened = open_postgres_storage(c.uri, 1);
        ASSERT_FALSE(opened);
        EXPECT_THAT(opened.error().message, ::testing::StartsWith(c.starts_with));
        EXPECT_THAT(opened.error().message, ::testing::Not(HasSubstr("s3cret")));
    }
    EXPECT_EQ(failure(open_postgres_storage("postgresql:///x", 0)), "the database pool needs at least one connection");
}

TEST(PostgresStorage, PasswordsAreMaskedInEveryForm)
{
    struct Case {
        const char* uri;
        const char* masked;
    } cases[] = {
        {"postgresql://ann:pw@db.example:5432/larkspan", "postgresql://ann:***@db.example:5432/larkspan"},
        {"postgres://ann:p%40ss:w@db/larkspan?sslmode=require", "postgres://ann:***@db/larkspan?sslmode=require"},
        {"postgresql://ann@db/larkspan?PassWord=pw&sslmode=require", "postgresql://ann@db/larkspan?PassWord=***&sslmode=require"},
        {"postgresql://db/larkspan", "postgresql://db/larkspan"},
        {"postgresql://db/larkspan?options=-c%20x%3D1", "postgresql://db/larkspan?options=-c%20x%3D1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(mask_password(c.uri), c.masked);
    }
}

TEST(SqliteStorage, OpenFailuresAreMessages)
{
    auto empty = open_sqlite_storage("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "no database file given");

    auto missing_folder = (fs::temp_directory_path() / "larkspan-storage-no-such-folder" / "service.db").string();
    auto opened = open_sqlite_storage(missing_folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, missing_folder + ": No such file or directory");
}
