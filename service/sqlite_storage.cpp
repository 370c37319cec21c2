/*
 * Keeps the service's accounts, sessions, mail tokens, device codes, sync copies, memberships and
 * rate-limit counts in one SQLite file behind the Storage interface. open_sqlite_storage makes the
 * file owner-only, opens one writer connection, switches it to WAL, brings the schema up to date,
 * and then opens four reader connections. Every read borrows a reader from a pool, and every write
 * takes a mutex and uses the single writer. Steps that read and then write run inside
 * in_transaction on that writer. Each connection caches its prepared statements, and a Statement
 * wrapper binds one of them, steps it and resets it when it goes out of scope.
 */
#include "service/sqlite_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "service/pool.h"
#include "service/schema.h"

namespace larkspan::service {

namespace {

namespace pragma {

// Connection settings, not data: these carry no values.
constexpr const char* journal_mode_wal = "PRAGMA journal_mode = WAL";
constexpr const char* foreign_keys_on = "PRAGMA foreign_keys = ON";
// Queried, not set: a build that enforces foreign keys answers with one row holding 1.
constexpr const char* foreign_keys = "PRAGMA foreign_keys";
// In WAL mode NORMAL still never corrupts the file; a power cut may lose only the last commits.
constexpr const char* synchronous_normal = "PRAGMA synchronous = NORMAL";

}

// Another connection's lock is waited on for up to five seconds before a step fails with
// SQLITE_BUSY.
constexpr int busy_timeout_ms = 5000;
// Reads run on their own connections so that session look-ups never wait behind a write (WAL lets
// readers and one writer proceed together).
constexpr size_t reader_count = 4;

// Any kind other than VerifyEmail maps to "reset_password"; the text is what gets bound into the
// token rows.
std::string_view kind_text(TokenKind kind)
{
    return kind == TokenKind::VerifyEmail ? "verify_email" : "reset_password";
}

// The texts are both stored and matched by parse_status, so changing one breaks reading rows
// already written.
std::string_view status_text(DeviceStatus status)
{
    switch (status) {
    case DeviceStatus::Pending: return "pending";
    case DeviceStatus::Approved: return "approved";
    case DeviceStatus::Denied: return "denied";
    case DeviceStatus::Consumed: return "consumed";
    }
    // Reached only by a value outside the four enumerators.
    return "pending";
}

// Tries each status in turn against status_text, so an unknown text in a row makes the whole read
// that met it fail.
Result<DeviceStatus> parse_status(std::string_view text)
{
    for (auto status : {DeviceStatus::Pending, DeviceStatus::Approved, DeviceStatus::Denied, DeviceStatus::Consumed})
        if (status_text(status) == text) return status;
    return fail("unknown device code status \"" + std::string(text) + "\"");
}

// A cached prepared statement in use: bound, stepped, and reset when it goes out of scope, so no
// read transaction stays open behind it and no bound text outlives the call.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) { }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // The moved-from object gets a null statement, so only one destructor resets the shared cached
    // statement.
    Statement(Statement&& other) noexcept : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) { }
    ~Statement()
    {
        if (!statement_) return;
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    // The fold binds the values to parameters 1, 2, 3… in argument order, because SQLite numbers
    // parameters from 1. After the first failing bind, the rest are skipped without advancing the
    // index, and that failure's message is returned.
    template<typename... Values>
    Result<void> bind(const Values&... values)
    {
        int index = 0;
        int rc = SQLITE_OK;
        ((rc = rc == SQLITE_OK ? bind_one(++index, values) : rc), ...);
        if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
        return {};
    }

    // True while a row is ready.
    Result<bool> step()
    {
        // SQLITE_BUSY after the timeout, constraint violations and every other code become a
        // failure carrying the connection's message.
        int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(sqlite3_errmsg(db_));
    }

    // Runs a statement to its end (a write, or a write whose returned rows are not wanted).
    Result<void> run()
    {
        // TRY returns the first step error; otherwise the loop ends at SQLITE_DONE.
        while (TRY(step())) { }
        return {};
    }

    // Counts the rows changed by the connection's most recent completed write. That is this
    // statement's count only because each connection serves one thread at a time and callers read
    // it right after run().
    int64_t changes() const { return sqlite3_changes64(db_); }

    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::string text(int column) const
    {
        // A NULL column gives a null pointer and so an empty string; device codes' user_id and
        // membership's paid_through rely on this.
        auto data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        // Bytes, not a C string: the text comes back exactly as it was stored.
        return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
    }

private:
    int bind_one(int index, std::string_view text)
    {
        // An empty view may have no data pointer, which SQLite would store as NULL.
        return sqlite3_bind_text64(statement_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
    }
    int bind_one(int index, const std::string& text) { return bind_one(index, std::string_view(text)); }
    int bind_one(int index, const char* text) { return bind_one(index, std::string_view(text)); }
    int bind_one(int index, int64_t number) { return sqlite3_bind_int64(statement_, index, number); }
    // Widened to 64 bits; bools are passed in as 1 or 0 by callers.
    int bind_one(int index, int number) { return sqlite3_bind_int64(statement_, index, number); }
    // Nothing binds NULL.
    int bind_one(int index, const std::optional<std::string_view>& text)
    {
        // An empty but engaged view still binds "", not NULL; or_null is what turns empty text
        // into nullopt.
        return text ? bind_one(index, *text) : sqlite3_bind_null(statement_, index);
    }

    sqlite3* db_;
    sqlite3_stmt* statement_;
};

// One SQLite connection and its prepared statements; used by one thread at a time.
class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(const std::string& path)
    {
        sqlite3* db = nullptr;
        // SQLite may hand back a handle even when opening fails, so its message is read from it
        // and it is closed before returning.
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close(db);
            return fail(path + ": " + message);
        }
        auto connection = std::unique_ptr<Connection>(new Connection(db));
        sqlite3_busy_timeout(db, busy_timeout_ms);
        TRY(connection->exec(pragma::foreign_keys_on));
        TRY(connection->exec(pragma::synchronous_normal));
        // A SQLite built without foreign keys ignores the pragma; cascades would silently not happen.
        auto check = TRY(connection->prepare(pragma::foreign_keys));
        // No row, or a value other than 1, means enforcement is off.
        if (!TRY(check.step()) || check.integer(0) != 1) return fail("this SQLite does not enforce foreign keys");
        return connection;
    }

    ~Connection()
    {
        // Every cached statement must be finalized before the close, or sqlite3_close refuses to
        // close a connection with live statements.
        for (auto& [text, statement] : statements_)
            sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    Result<Statement> prepare(const char* text)
    {
        // A cache hit returns the same sqlite3_stmt again, so one text must not be in use twice at
        // once on a connection. Callers scope their Statements in blocks so that each is reset
        // before the next begins.
        auto found = statements_.find(text);
        if (found != statements_.end()) return Statement(db_, found->second);
        sqlite3_stmt* statement = nullptr;
        // SQLITE_PREPARE_PERSISTENT marks the statement as long-lived, since it stays cached until
        // the connection closes.
        if (sqlite3_prepare_v3(db_, text, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(db_));
        statements_.emplace(text, statement);
        return Statement(db_, statement);
    }

    // Fixed SQL without values only (schema steps, pragmas).
    Result<void> exec(const char* text)
    {
        // sqlite3_exec runs every statement in the text and binds nothing, which is why only fixed
        // texts come here.
        if (sqlite3_exec(db_, text, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
        return {};
    }

    Result<void> run(const char* text)
    {
        auto statement = TRY(prepare(text));
        return statement.run();
    }

    // SQLite leaves autocommit mode while a transaction is open.
    bool in_transaction() const { return !sqlite3_get_autocommit(db_); }

private:
    explicit Connection(sqlite3* db) : db_(db) { }

    sqlite3* db_;
    // Keyed by the address of the constants in `sql`: each text has one address.
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// Runs `body` inside BEGIN IMMEDIATE … COMMIT: the write lock is taken before the first read, so
// a read-then-write step cannot interleave with another connection's (another process included).
template<typename Body>
auto in_transaction(Connection& connection, Body&& body) -> decltype(body())
{
    // A failed BEGIN returns at once; no rollback is attempted because nothing was opened.
    TRY(connection.run(sql::begin));
    auto result = body();
    if (result) {
        auto committed = connection.run(sql::commit);
        if (committed) return result;
        // A failed COMMIT turns a successful body into a failure, so the caller never reports a
        // write that did not land.
        result = std::unexpected(committed.error());
    }
    // Some failures end the transaction by themselves; roll back only what is still open.
    if (connection.in_transaction()) (void)connection.run(sql::rollback);
    return result;
}

// Column positions 0 to 5 must match the SELECT lists of the user queries: id, email, name,
// password hash, verified flag, creation time.
User read_user(const Statement& row)
{
    User user;
    user.id = row.text(0);
    user.email = row.text(1);
    user.name = row.text(2);
    user.password_hash = row.text(3);
    user.email_verified = row.integer(4) != 0;
    user.created_at = row.integer(5);
    return user;
}

// Columns 0 to 7 follow the device-code queries' SELECT order. A NULL user_id comes back empty,
// and a bad status text fails the read.
Result<DeviceCode> read_device_code(const Statement& row)
{
    DeviceCode code;
    code.device_code_hash = row.text(0);
    code.user_code = row.text(1);
    code.created_at = row.integer(2);
    code.expires_at = row.integer(3);
    code.last_poll = row.integer(4);
    code.interval = static_cast<int>(row.integer(5));
    code.status = TRY(parse_status(row.text(6)));
    code.user_id = row.text(7);
    return code;
}

// Empty text is stored as NULL, for example a pending code's user_id or a membership with no
// paid_through. membership() turns NULL back into "".
std::optional<std::string_view> or_null(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    return text;
}

// The file holds password hashes and session hashes: owner-only, whatever the umask. SQLite gives
// its -wal and -shm files the mode of the database file; older ones are tightened too.
Result<void> restrict_to_owner(const std::string& path)
{
    // Opening with O_CREAT first means the file exists before SQLite opens it. The fchmod that
    // follows is still needed, because the 0600 given to open applies only on creation and is
    // reduced by the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    int rc = ::fchmod(fd, 0600);
    // errno is saved before close(), which may overwrite it.
    int error = errno;
    ::close(fd);
    if (rc != 0) return fail(path + ": " + std::strerror(error));
    for (auto suffix : {"-wal", "-shm"}) {
        auto companion = path + suffix;
        // A companion that does not exist yet (ENOENT) is skipped; any other chmod failure stops
        // the open.
        if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT) return fail(companion + ": " + std::strerror(errno));
    }
    return {};
}

Result<void> use_wal(Connection& connection)
{
    auto statement = TRY(connection.prepare(pragma::journal_mode_wal));
    if (!TRY(statement.step()) || statement.text(0) != "wal") return fail("the database cannot use write-ahead logging");
    return {};
}

Result<void> bring_schema_up_to_date(Connection& connection)
{
    // The whole upgrade is one transaction, so a failing step leaves both the tables and the
    // recorded version as they were.
    return in_transaction(connection, [&]() -> Result<void> {
        TRY(connection.exec(sql::create_schema_version));
        int64_t version = 0;
        {
            auto statement = TRY(connection.prepare(sql::select_schema_version));
            // An empty version table leaves the version at 0, which runs every step for a new
            // file. The block resets the SELECT before the schema steps run.
            if (TRY(statement.step())) version = statement.integer(0);
        }
        // A file written by a newer schema is refused untouched rather than read with the wrong
        // columns.
        if (version > sql::schema_version)
            return fail("the database has schema version " + std::to_string(version) + "; this service knows up to "
                        + std::to_string(sql::schema_version));
        if (version == sql::schema_version) return {};
        // Steps are indexed from the stored version. From version 1 with schema_version 3,
        // schema_steps[1] and schema_steps[2] run, in that order.
        for (auto step = version; step < sql::schema_version; ++step)
            TRY(connection.exec(sql::schema_steps[step]));
        // The old version row is cleared before the new one is inserted, so the table keeps one
        // row.
        TRY(connection.run(sql::clear_schema_version));
        auto statement = TRY(connection.prepare(sql::insert_schema_version));
        TRY(statement.bind(sql::schema_version));
        return statement.run();
    });
}

class SqliteStorage final : public Storage {
public:
    SqliteStorage(std::unique_ptr<Connection> writer, std::vector<std::unique_ptr<Connection>> readers)
        : writer_(std::move(writer))
        , readers_(std::move(readers))
    { }

    Result<void> add_user(const User& user) override
    {
        return write([&](Connection& c) -> Result<void> {
            auto statement = TRY(c.prepare(sql::insert_user));
            TRY(statement.bind(user.id, user.email, user.name, user.password_hash, user.email_verified ? 1 : 0,
                               user.created_at));
            TRY(statement.run());
            // Zero changed rows is reported as "exists", the text add_user's callers match on.
            if (statement.changes() == 0) return fail("exists");
            return {};
        });
    }

    Result<std::optional<User>> user_by_email(std::string_view email) override
    {
        return read([&](Connection& c) { return one_user(c, sql::user_by_email, email); });
    }

    Result<std::optional<User>> user_by_id(std::string_view id) override
    {
        return read([&](Connection& c) { return one_user(c, sql::user_by_id, id); });
    }

    Result<std::vector<User>> users() override
    {
        return read([&](Connection& c) -> Result<std::vector<User>> {
            auto statement = TRY(c.prepare(sql::users));
            std::vector<User> users;
            while (TRY(statement.step()))
                users.push_back(read_user(statement));
            return users;
        });
    }

    Result<void> set_password_hash(std::string_view user_id, std::string_view hash) override
    {
        return update_user(sql::set_password_hash, hash, user_id);
    }

    Result<void> set_email_verified(std::string_view user_id) override
    {
        return update_user(sql::set_email_verified, user_id);
    }

    Result<void> add_session(const Session& session, std::string_view token_hash) override
    {
        return write([&](Connection& c) -> Result<void> {
            auto statement = TRY(c.prepare(sql::insert_session));
            TRY(statement.bind(token_hash, session.id, session.user_id, session.created_at, session.expires_at));
            return statement.run();
        });
    }

    Result<std::optional<Session>> session_by_token(std::string_view token_hash, Millis now) override
    {
        return read([&](Connection& c) -> Result<std::optional<Session>> {
            auto statement = TRY(c.prepare(sql::session_by_token));
            TRY(statement.bind(token_hash, now));
            // No row means there is no session or it has expired; both give nothing.
            if (!TRY(statement.step())) return std::nullopt;
            // Fields in column order: id, user_id, created_at, expires_at.
            return Session {statement.text(0), statement.text(1), statement.integer(2), statement.integer(3)};
        });
    }

    Result<void> delete_session(std::string_view token_hash) override { return write_one(sql::delete_session, token_hash); }

    Result<void> delete_user_sessions(std::string_view user_id) override
    {
        return write_one(sql::delete_user_sessions, user_id);
    }

    Result<void> add_token(TokenKind kind, std::string_view token_hash, std::string_view user_id, Millis expires_at) override
    {
        return write_one(sql::insert_token, token_hash, kind_text(kind), user_id, expires_at);
    }

    Result<std::optional<std::string>> take_token(TokenKind kind, std::string_view token_hash, Millis now) override
    {
        // One DELETE … RETURNING: the row goes to whichever statement deletes it, never to two.
        return write([&](Connection& c) -> Result<std::optional<std::string>> {
            auto statement = TRY(c.prepare(sql::take_token));
            TRY(statement.bind(token_hash, kind_text(kind), now));
            std::optional<std::string> user_id;
            // Only the first returned row is read. run() then steps the statement to SQLITE_DONE
            // so it finishes before the Statement resets it.
            if (TRY(statement.step())) user_id = statement.text(0);
            TRY(statement.run());
            return user_id;
        });
    }

    Result<void> add_device_code(const DeviceCode& code) override
    {
        // The writer lock plus a transaction make the drop and the insert commit together, so no
        // other writer can take the freed user code in between.
        return write([&](Connection& c) {
            return in_transaction(c, [&]() -> Result<void> {
                // An expired code gives its user code up; a live one keeps it.
                {
                    auto statement = TRY(c.prepare(sql::drop_expired_user_code));
                    TRY(statement.bind(code.user_code, code.created_at));
                    TRY(statement.run());
                }
                auto statement = TRY(c.prepare(sql::insert_device_code));
                TRY(statement.bind(code.device_code_hash, code.user_code, code.created_at, code.expires_at,
                                   code.last_poll, code.interval, status_text(code.status), or_null(code.user_id)));
                TRY(statement.run());
                // Zero rows means a live code already holds this user code, and the caller is told
                // "exists".
                if (statement.changes() == 0) return fail("exists");
                return {};
            });
        });
    }

    Result<std::optional<DeviceCode>> device_code_by_user_code(std::string_view user_code, Millis now) override
    {
        return read([&](Connection& c) -> Result<std::optional<DeviceCode>> {
            auto statement = TRY(c.prepare(sql::device_code_by_user_code));
            TRY(statement.bind(user_code, now));
            if (!TRY(statement.step())) return std::nullopt;
            return TRY(read_device_code(statement));
        });
    }

    Result<bool> decide_device_code(std::string_view user_code, DeviceStatus decision, std::string_view user_id,
                                    Millis now) override
    {
        // Checked before any database work, so Pending and Consumed never reach the UPDATE.
        if (decision != DeviceStatus::Approved && decision != DeviceStatus::Denied)
            return fail("a device code can only be approved or denied");
        return write([&](Connection& c) -> Result<bool> {
            auto statement = TRY(c.prepare(sql::decide_device_code));
            TRY(statement.bind(status_text(decision), user_id, user_code, status_text(DeviceStatus::Pending), now));
            TRY(statement.run());
            // True only when exactly one row changed; an unknown, expired or already decided code
            // gives false.
            return statement.changes() == 1;
        });
    }

    Result<std::optional<DeviceCode>> poll_device_code(std::string_view device_code_hash, Millis now) override
    {
        return write([&](Connection& c) {
            // The read and the poll update share one transaction, so the row returned is exactly
            // the state just before this poll was recorded.
            return in_transaction(c, [&]() -> Result<std::optional<DeviceCode>> {
                std::optional<DeviceCode> before;
                {
                    auto statement = TRY(c.prepare(sql::device_code_by_hash));
                    TRY(statement.bind(device_code_hash));
                    // An unknown hash returns nothing; in_transaction still commits the empty
                    // transaction.
                    if (!TRY(statement.step())) return std::nullopt;
                    before = TRY(read_device_code(statement));
                }
                auto statement = TRY(c.prepare(sql::record_poll));
                TRY(statement.bind(now, device_code_hash));
                TRY(statement.run());
                return before;
            });
        });
    }

    Result<bool> consume_device_code(std::string_view device_code_hash) override
    {
        return write([&](Connection& c) -> Result<bool> {
            auto statement = TRY(c.prepare(sql::consume_device_code));
            TRY(statement.bind(status_text(DeviceStatus::Consumed), device_code_hash, status_text(DeviceStatus::Approved)));
            TRY(statement.run());
            // A second caller finds the status already Consumed, changes no row and gets false.
            return statement.changes() == 1;
        });
    }

    Result<SyncCopy> sync_copy(std::string_view user_id) override
    {
        return read([&](Connection& c) { return stored_copy(c, user_id); });
    }

    Result<PutResult> put_sync_copy(std::string_view user_id, int64_t base_revision, std::string_view document) override
    {
        return write([&](Connection& c) -> Result<PutResult> {
            {
                // Base revision 0 means the caller has never seen a copy, so the first-copy insert
                // is used; any other base uses the advancing update.
                auto statement = TRY(c.prepare(base_revision == 0 ? sql::insert_first_sync_copy : sql::advance_sync_copy));
                if (base_revision == 0) TRY(statement.bind(user_id, document));
                else TRY(statement.bind(document, user_id, base_revision));
                TRY(statement.run());
                // For example, base 4 against a stored revision 4 changes one row and reports
                // revision 5 with the caller's document.
                if (statement.changes() == 1)
                    return PutResult {PutOutcome::Stored, SyncCopy {base_revision + 1, std::string(document)}};
            }
            // When no row changed, the stored copy is read on the same writer under the same lock.
            // The block above has already reset the first statement by then.
            return PutResult {PutOutcome::Stale, TRY(stored_copy(c, user_id))};
        });
    }

    Result<std::optional<Membership>> membership(std::string_view user_id) override
    {
        return read([&](Connection& c) -> Result<std::optional<Membership>> {
            auto statement = TRY(c.prepare(sql::membership));
            TRY(statement.bind(user_id));
            if (!TRY(statement.step())) return std::nullopt;
            return Membership {statement.text(0), statement.is_null(1) ? std::string() : statement.text(1)};
        });
    }

    Result<void> set_membership(std::string_view user_id, const std::optional<Membership>& membership) override
    {
        if (!membership) return write_one(sql::clear_membership, user_id);
        // An empty paid_through is stored as NULL.
        return write_one(sql::set_membership, user_id, membership->plan, or_null(membership->paid_through));
    }

    Result<int64_t> count_attempt(std::string_view key, Millis now) override
    {
        return write([&](Connection& c) -> Result<int64_t> {
            // With now = 1,000,000 the cut-off is 940,000, one 60,000 ms window earlier; it is
            // bound twice, after the key and now.
            Millis cut_off = now - rate_limit_window;
            auto statement = TRY(c.prepare(sql::count_attempt));
            TRY(statement.bind(key, now, cut_off, cut_off));
            // The statement must return the count, so a missing row is a failure.
            if (!TRY(statement.step())) return fail("the attempt was not counted");
            int64_t attempts = statement.integer(0);
            // Steps the statement to its end after its row has been read.
            TRY(statement.run());
            return attempts;
        });
    }

    Result<void> sweep(Millis now) override
    {
        return write([&](Connection& c) {
            return in_transaction(c, [&]() -> Result<void> {
                // All four sweeps share one transaction: either every expired kind is dropped or
                // none is.
                for (auto text : {sql::sweep_sessions, sql::sweep_tokens, sql::sweep_device_codes}) {
                    auto statement = TRY(c.prepare(text));
                    TRY(statement.bind(now));
                    TRY(statement.run());
                }
                auto statement = TRY(c.prepare(sql::sweep_rate_limits));
                // Rate-limit windows are swept against the window cut-off, not against now.
                TRY(statement.bind(now - rate_limit_window));
                TRY(statement.run());
                return {};
            });
        });
    }

private:
    // Writes go one at a time through one connection: in this process they queue on the mutex
    // instead of spinning in SQLite's busy handler; other processes are held off by the busy timeout.
    template<typename Body>
    auto write(Body&& body) -> decltype(body(std::declval<Connection&>()))
    {
        // The lock is held for the whole body, including any transaction it opens, so writes in
        // this process never overlap.
        std::lock_guard lock(write_mutex_);
        return body(*writer_);
    }

    template<typename Body>
    auto read(Body&& body) -> decltype(body(std::declval<Connection&>()))
    {
        // Reads borrow one of the reader connections from the pool and never touch writer_ or the
        // write mutex.
        return readers_.use(std::forward<Body>(body));
    }

    template<typename... Values>
    Result<void> write_one(const char* text, const Values&... values)
    {
        return write([&](Connection& c) -> Result<void> {
            auto statement = TRY(c.prepare(text));
            TRY(statement.bind(values...));
            return statement.run();
        });
    }

    template<typename... Values>
    Result<void> update_user(const char* text, const Values&... values)
    {
        return write([&](Connection& c) -> Result<void> {
            auto statement = TRY(c.prepare(text));
            TRY(statement.bind(values...));
            TRY(statement.run());
            // An update that matched no row fails with "no such user" instead of succeeding
            // silently.
            if (statement.changes() == 0) return fail("no such user");
            return {};
        });
    }

    static Result<std::optional<User>> one_user(Connection& c, const char* text, std::string_view key)
    {
        auto statement = TRY(c.prepare(text));
        TRY(statement.bind(key));
        if (!TRY(statement.step())) return std::nullopt;
        return read_user(statement);
    }

    static Result<SyncCopy> stored_copy(Connection& c, std::string_view user_id)
    {
        auto statement = TRY(c.prepare(sql::sync_copy));
        TRY(statement.bind(user_id));
        // An account with no row gets the default copy: revision 0 and empty text.
        if (!TRY(statement.step())) return SyncCopy {};
        return SyncCopy {statement.integer(0), statement.text(1)};
    }

    // Guards writer_; only write() takes it.
    std::mutex write_mutex_;
    std::unique_ptr<Connection> writer_;
    // Filled with reader_count connections at open, all opened after the schema is up to date.
    Pool<Connection> readers_;
};

}

Result<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path)
{
    if (path.empty()) return fail("no database file given");
    // Each connection is used by one thread at a time, but SQLite itself must allow several threads.
    if (!sqlite3_threadsafe()) return fail("this SQLite was built without thread support");
    // Runs before SQLite first opens the file, so the database is created already owner-only.
    TRY(restrict_to_owner(path));
    auto writer = TRY(Connection::open(path));
    // WAL mode is stored in the database file, so readers opened after this switch use it too.
    TRY(use_wal(*writer));
    // The schema is finished on the writer before any reader exists, so no reader sees a
    // half-upgraded file.
    TRY(bring_schema_up_to_date(*writer));
    std::vector<std::unique_ptr<Connection>> readers;
    for (size_t i = 0; i < reader_count; ++i)
        readers.push_back(TRY(Connection::open(path)));
    return std::make_unique<SqliteStorage>(std::move(writer), std::move(readers));
}

}
