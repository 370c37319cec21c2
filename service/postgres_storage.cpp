#include "service/postgres_storage.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/pool.h"
#include "service/schema.h"

namespace larkspan::service {

namespace {

namespace pg_sql {

constexpr const char* begin = "BEGIN";
// Two processes starting at once on an empty database would both create the tables; the second
// waits on this lock (held to the end of the transaction) and then finds them made.
constexpr const char* lock_schema = "SELECT pg_advisory_xact_lock(7362201)";
// The poll's read and write are one step per code: a concurrent poll waits for this one's row lock.
const std::string device_code_by_hash_for_update = std::string(sql::device_code_by_hash) + " FOR UPDATE";

}

std::string_view kind_text(TokenKind kind)
{
    return kind == TokenKind::VerifyEmail ? "verify_email" : "reset_password";
}

std::string_view status_text(DeviceStatus status)
{
    switch (status) {
    case DeviceStatus::Pending: return "pending";
    case DeviceStatus::Approved: return "approved";
    case DeviceStatus::Denied: return "denied";
    case DeviceStatus::Consumed: return "consumed";
    }
    return "pending";
}

Result<DeviceStatus> parse_status(std::string_view text)
{
    for (auto status : {DeviceStatus::Pending, DeviceStatus::Approved, DeviceStatus::Denied, DeviceStatus::Consumed})
        if (status_text(status) == text) return status;
    return fail("unknown device code status \"" + std::string(text) + "\"");
}

// "?" placeholders → "$1", "$2", …; the shared statements hold no "?" inside a literal.
std::string numbered_placeholders(std::string_view text)
{
    std::string out;
    int next = 0;
    for (char c : text) {
        if (c == '?') out += "$" + std::to_string(++next);
        else out += c;
    }
    return out;
}

std::string trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "unknown PostgreSQL error" : text;
}

// One statement's values, as the text forms PostgreSQL parses (NULL for an absent optional).
class Parameters {
public:
    template<typename... Values>
    explicit Parameters(const Values&... values)
    {
        (add(values), ...);
        for (size_t i = 0; i < texts_.size(); ++i)
            pointers_.push_back(present_[i] ? texts_[i].c_str() : nullptr);
    }
    int count() const { return static_cast<int>(pointers_.size()); }
    bool has_nul() const
    {
        for (const auto& text : texts_)
            if (text.find('\0') != std::string::npos) return true;
        return false;
    }
    const char* const* values() const { return pointers_.data(); }

private:
    void add(std::string_view text) { push(std::string(text), true); }
    void add(const std::string& text) { push(text, true); }
    void add(const char* text) { push(text, true); }
    void add(int64_t number) { push(std::to_string(number), true); }
    void add(int number) { push(std::to_string(number), true); }
    void add(const std::optional<std::string_view>& text) { push(text ? std::string(*text) : std::string(), text.has_value()); }
    void push(std::string text, bool present)
    {
        texts_.push_back(std::move(text));
        present_.push_back(present);
    }

    std::vector<std::string> texts_;
    std::vector<bool> present_;
    std::vector<const char*> pointers_;
};

// A statement's outcome, freed when it goes out of scope.
class Rows {
public:
    explicit Rows(PGresult* result) : result_(result) { }
    Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) { }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows() { PQclear(result_); }

    PGresult* get() const { return result_; }
    int count() const { return PQntuples(result_); }
    int64_t changes() const
    {
        const char* text = PQcmdTuples(result_);
        int64_t value = 0;
        if (text) std::from_chars(text, text + std::char_traits<char>::length(text), value);
        return value;
    }
    bool is_null(int row, int column) const { return PQgetisnull(result_, row, column); }
    std::string text(int row, int column) const
    {
        return std::string(PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column)));
    }
    int64_t integer(int row, int column) const
    {
        const char* text = PQgetvalue(result_, row, column);
        int64_t value = 0;
        std::from_chars(text, text + PQgetlength(result_, row, column), value);
        return value;
    }

private:
    PGresult* result_;
};

// One libpq connection and the statements prepared on it; used by one thread at a time.
class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(const std::string& uri)
    {
        PGconn* conn = PQconnectdb(uri.c_str());
        if (!conn) return fail("PostgreSQL " + mask_password(uri) + ": out of memory");
        auto connection = std::unique_ptr<Connection>(new Connection(conn, uri));
        if (PQstatus(conn) != CONNECTION_OK)
            return fail("PostgreSQL " + mask_password(uri) + ": " + trimmed(PQerrorMessage(conn)));
        TRY(connection->exec("SET client_encoding = 'UTF8'"));
        return connection;
    }

    ~Connection() { PQfinish(conn_); }

    // A prepared statement with its values; the text is one of the shared constants, so its
    // address names it.
    template<typename... Values>
    Result<Rows> run(const char* text, const Values&... values)
    {
        TRY(usable());
        auto found = prepared_.find(text);
        if (found == prepared_.end()) {
            std::string name = "s" + std::to_string(prepared_.size());
            Rows prepared(PQprepare(conn_, name.c_str(), numbered_placeholders(text).c_str(), 0, nullptr));
            TRY(check(prepared));
            found = prepared_.emplace(text, std::move(name)).first;
        }
        Parameters parameters(values...);
        // Values go as C strings: a NUL would silently cut the text short.
        if (parameters.has_nul()) return fail("text with a NUL character cannot be stored");
        Rows rows(PQexecPrepared(conn_, found->second.c_str(), parameters.count(), parameters.values(), nullptr, nullptr, 0));
        TRY(check(rows));
        return rows;
    }

    // Fixed SQL without values only (transaction control, schema steps).
    Result<void> exec(const char* text)
    {
        TRY(usable());
        Rows rows(PQexec(conn_, text));
        TRY(check(rows));
        return {};
    }

    bool in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

private:
    Connection(PGconn* conn, std::string uri) : conn_(conn), uri_(std::move(uri)) { }

    // A connection the server dropped (a restart, a fail-over) is opened again before its next use;
    // statements are prepared again on the new session.
    Result<void> usable()
    {
        if (PQstatus(conn_) == CONNECTION_OK) return {};
        prepared_.clear();
        PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK)
            return fail("PostgreSQL " + mask_password(uri_) + ": " + trimmed(PQerrorMessage(conn_)));
        return exec("SET client_encoding = 'UTF8'");
    }

    Result<void> check(const Rows& rows)
    {
        PGresult* result = rows.get();
        if (!result) return fail(trimmed(PQerrorMessage(conn_)));
        auto status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
        return fail(trimmed(PQresultErrorMessage(result)));
    }

    PGconn* conn_;
    std::string uri_;
    std::unordered_map<const char*, std::string> prepared_;
};

// Runs `body` between BEGIN and COMMIT, rolling back on any failure.
template<typename Body>
auto in_transaction(Connection& connection, Body&& body) -> decltype(body())
{
    TRY(connection.exec(pg_sql::begin));
    auto result = body();
    if (result) {
        auto committed = connection.exec("COMMIT");
        if (committed) return result;
        result = std::unexpected(committed.error());
    }
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
    return result;
}

User read_user(const Rows& rows, int row)
{
    User user;
    user.id = rows.text(row, 0);
    user.email = rows.text(row, 1);
    user.name = rows.text(row, 2);
    user.password_hash = rows.text(row, 3);
    user.email_verified = rows.integer(row, 4) != 0;
    user.created_at = rows.integer(row, 5);
    return user;
}

Result<DeviceCode> read_device_code(const Rows& rows)
{
    DeviceCode code;
    code.device_code_hash = rows.text(0, 0);
    code.user_code = rows.text(0, 1);
    code.created_at = rows.integer(0, 2);
    code.expires_at = rows.integer(0, 3);
    code.last_poll = rows.integer(0, 4);
    code.interval = static_cast<int>(rows.integer(0, 5));
    code.status = TRY(parse_status(rows.text(0, 6)));
    code.user_id = rows.is_null(0, 7) ? std::string() : rows.text(0, 7);
    return code;
}

std::optional<std::string_view> or_null(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    return text;
}

Result<void> bring_schema_up_to_date(Connection& connection)
{
    return in_transaction(connection, [&]() -> Result<void> {
        TRY(connection.exec(pg_sql::lock_schema));
        TRY(connection.exec(sql::create_schema_version));
        int64_t version = 0;
        {
            auto rows = TRY(connection.run(sql::select_schema_version));
            if (rows.count() > 0) version = rows.integer(0, 0);
        }
        if (version > sql::schema_version)
            return fail("the database has schema version " + std::to_string(version) + "; this service knows up to "
                        + std::to_string(sql::schema_version));
        if (version == sql::schema_version) return {};
        for (auto step = version; step < sql::schema_version; ++step)
            TRY(connection.exec(sql::schema_steps[step]));
        TRY(connection.run(sql::clear_schema_version));
        TRY(connection.run(sql::insert_schema_version, sql::schema_version));
        return {};
    });
}

class PostgresStorage final : public Storage {
public:
    explicit PostgresStorage(std::vector<std::unique_ptr<Connection>> connections) : pool_(std::move(connections)) { }

    Result<void> add_user(const User& user) override
    {
        return use([&](Connection& c) -> Result<void> {
            auto rows = TRY(c.run(sql::insert_user, user.id, user.email, user.name, user.password_hash,
                                  user.email_verified ? 1 : 0, user.created_at));
            if (rows.changes() == 0) return fail("exists");
            return {};
        });
    }

    Result<std::optional<User>> user_by_email(std::string_view email) override { return one_user(sql::user_by_email, email); }
    Result<std::optional<User>> user_by_id(std::string_view id) override { return one_user(sql::user_by_id, id); }

    Result<std::vector<User>> users() override
    {
        return use([&](Connection& c) -> Result<std::vector<User>> {
            auto rows = TRY(c.run(sql::users));
            std::vector<User> users;
            for (int row = 0; row < rows.count(); ++row)
                users.push_back(read_user(rows, row));
            return users;
        });
    }

    Result<void> set_password_hash(std::string_view user_id, std::string_view hash) override
    {
        return update_user(sql::set_password_hash, hash, user_id);
    }

    Result<void> set_email_verified(std::string_view user_id) override { return update_user(sql::set_email_verified, user_id); }

    Result<void> add_session(const Session& session, std::string_view token_hash) override
    {
        return run_one(sql::insert_session, token_hash, session.id, session.user_id, session.created_at, session.expires_at);
    }

    Result<std::optional<Session>> session_by_token(std::string_view token_hash, Millis now) override
    {
        return use([&](Connection& c) -> Result<std::optional<Session>> {
            auto rows = TRY(c.run(sql::session_by_token, token_hash, now));
            if (rows.count() == 0) return std::nullopt;
            return Session {rows.text(0, 0), rows.text(0, 1), rows.integer(0, 2), rows.integer(0, 3)};
        });
    }

    Result<void> delete_session(std::string_view token_hash) override { return run_one(sql::delete_session, token_hash); }
    Result<void> delete_user_sessions(std::string_view user_id) override { return run_one(sql::delete_user_sessions, user_id); }

    Result<void> add_token(TokenKind kind, std::string_view token_hash, std::string_view user_id, Millis expires_at) override
    {
        return run_one(sql::insert_token, token_hash, kind_text(kind), user_id, expires_at);
    }

    Result<std::optional<std::string>> take_token(TokenKind kind, std::string_view token_hash, Millis now) override
    {
        // One DELETE … RETURNING: the row goes to whichever statement deletes it, never to two.
        return use([&](Connection& c) -> Result<std::optional<std::string>> {
            auto rows = TRY(c.run(sql::take_token, token_hash, kind_text(kind), now));
            if (rows.count() == 0) return std::nullopt;
            return rows.text(0, 0);
        });
    }

    Result<void> add_device_code(const DeviceCode& code) override
    {
        return use([&](Connection& c) {
            return in_transaction(c, [&]() -> Result<void> {
                // An expired code gives its user code up; a live one keeps it.
                TRY(c.run(sql::drop_expired_user_code, code.user_code, code.created_at));
                auto rows = TRY(c.run(sql::insert_device_code, code.device_code_hash, code.user_code, code.created_at,
                                      code.expires_at, code.last_poll, code.interval, status_text(code.status),
                                      or_null(code.user_id)));
                if (rows.changes() == 0) return fail("exists");
                return {};
            });
        });
    }

    Result<std::optional<DeviceCode>> device_code_by_user_code(std::string_view user_code, Millis now) override
    {
        return use([&](Connection& c) -> Result<std::optional<DeviceCode>> {
            auto rows = TRY(c.run(sql::device_code_by_user_code, user_code, now));
            if (rows.count() == 0) return std::nullopt;
            return TRY(read_device_code(rows));
        });
    }

    Result<bool> decide_device_code(std::string_view user_code, DeviceStatus decision, std::string_view user_id,
                                    Millis now) override
    {
        if (decision != DeviceStatus::Approved && decision != DeviceStatus::Denied)
            return fail("a device code can only be approved or denied");
        return use([&](Connection& c) -> Result<bool> {
            auto rows = TRY(c.run(sql::decide_device_code, status_text(decision), user_id, user_code,
                                  status_text(DeviceStatus::Pending), now));
            return rows.changes() == 1;
        });
    }

    Result<std::optional<DeviceCode>> poll_device_code(std::string_view device_code_hash, Millis now) override
    {
        return use([&](Connection& c) {
            return in_transaction(c, [&]() -> Result<std::optional<DeviceCode>> {
                auto rows = TRY(c.run(pg_sql::device_code_by_hash_for_update.c_str(), device_code_hash));
                if (rows.count() == 0) return std::nullopt;
                auto before = TRY(read_device_code(rows));
                TRY(c.run(sql::record_poll, now, device_code_hash));
                return before;
            });
        });
    }

    Result<bool> consume_device_code(std::string_view device_code_hash) override
    {
        return use([&](Connection& c) -> Result<bool> {
            auto rows = TRY(c.run(sql::consume_device_code, status_text(DeviceStatus::Consumed), device_code_hash,
                                  status_text(DeviceStatus::Approved)));
            return rows.changes() == 1;
        });
    }

    Result<SyncCopy> sync_copy(std::string_view user_id) override
    {
        return use([&](Connection& c) { return stored_copy(c, user_id); });
    }

    Result<PutResult> put_sync_copy(std::string_view user_id, int64_t base_revision, std::string_view document) override
    {
        // A racing UPDATE waits for the winner's row lock, then finds the revision moved on and
        // changes nothing; a racing first INSERT meets the winner's key and does nothing.
        return use([&](Connection& c) -> Result<PutResult> {
            auto rows = base_revision == 0 ? TRY(c.run(sql::insert_first_sync_copy, user_id, document))
                                           : TRY(c.run(sql::advance_sync_copy, document, user_id, base_revision));
            if (rows.changes() == 1) return PutResult {PutOutcome::Stored, SyncCopy {base_revision + 1, std::string(document)}};
            return PutResult {PutOutcome::Stale, TRY(stored_copy(c, user_id))};
        });
    }

    Result<std::optional<Membership>> membership(std::string_view user_id) override
    {
        return use([&](Connection& c) -> Result<std::optional<Membership>> {
            auto rows = TRY(c.run(sql::membership, user_id));
            if (rows.count() == 0) return std::nullopt;
            return Membership {rows.text(0, 0), rows.is_null(0, 1) ? std::string() : rows.text(0, 1)};
        });
    }

    Result<void> set_membership(std::string_view user_id, const std::optional<Membership>& membership) override
    {
        if (!membership) return run_one(sql::clear_membership, user_id);
        return run_one(sql::set_membership, user_id, membership->plan, or_null(membership->paid_through));
    }

    Result<int64_t> count_attempt(std::string_view key, Millis now) override
    {
        return use([&](Connection& c) -> Result<int64_t> {
            Millis cut_off = now - rate_limit_window;
            auto rows = TRY(c.run(sql::count_attempt, key, now, cut_off, cut_off));
            if (rows.count() == 0) return fail("the attempt was not counted");
            return rows.integer(0, 0);
        });
    }

    Result<void> sweep(Millis now) override
    {
        return use([&](Connection& c) {
            return in_transaction(c, [&]() -> Result<void> {
                for (auto text : {sql::sweep_sessions, sql::sweep_tokens, sql::sweep_device_codes})
                    TRY(c.run(text, now));
                TRY(c.run(sql::sweep_rate_limits, now - rate_limit_window));
                return {};
            });
        });
    }

private:
    // A connection from the pool for the length of `body`; callers wait while all are in use.
    template<typename Body>
    auto use(Body&& body) -> decltype(body(std::declval<Connection&>()))
    {
        return pool_.use(std::forward<Body>(body));
    }

    template<typename... Values>
    Result<void> run_one(const char* text, const Values&... values)
    {
        return use([&](Connection& c) -> Result<void> {
            TRY(c.run(text, values...));
            return {};
        });
    }

    template<typename... Values>
    Result<void> update_user(const char* text, const Values&... values)
    {
        return use([&](Connection& c) -> Result<void> {
            auto rows = TRY(c.run(text, values...));
            if (rows.changes() == 0) return fail("no such user");
            return {};
        });
    }

    Result<std::optional<User>> one_user(const char* text, std::string_view key)
    {
        return use([&](Connection& c) -> Result<std::optional<User>> {
            auto rows = TRY(c.run(text, key));
            if (rows.count() == 0) return std::nullopt;
            return read_user(rows, 0);
        });
    }

    static Result<SyncCopy> stored_copy(Connection& c, std::string_view user_id)
    {
        auto rows = TRY(c.run(sql::sync_copy, user_id));
        if (rows.count() == 0) return SyncCopy {};
        return SyncCopy {rows.integer(0, 0), rows.text(0, 1)};
    }

    Pool<Connection> pool_;
};

}

bool is_postgres_uri(std::string_view text)
{
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::string mask_password(std::string_view uri)
{
    std::string out(uri);
    // The user information of the URI: "scheme://user:password@host".
    if (auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
        size_t authority = scheme_end + 3;
        size_t authority_end = out.find_first_of("/?", authority);
        if (authority_end == std::string::npos) authority_end = out.size();
        size_t at = out.rfind('@', authority_end);
        if (at != std::string::npos && at >= authority) {
            size_t colon = out.find(':', authority);
            if (colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // A "password=" parameter anywhere (the query of a URI, or key=value settings).
    constexpr std::string_view key = "password=";
    for (size_t pos = 0; pos < out.size();) {
        size_t found = std::string::npos;
        for (size_t i = pos; i + key.size() <= out.size(); ++i) {
            bool same = true;
            for (size_t k = 0; k < key.size() && same; ++k)
                same = std::tolower(static_cast<unsigned char>(out[i + k])) == key[k];
            if (same) {
                found = i;
                break;
            }
        }
        if (found == std::string::npos) break;
        size_t start = found + key.size();
        size_t end = out.find_first_of("& ", start);
        if (end == std::string::npos) end = out.size();
        out.replace(start, end - start, "***");
        pos = start + 3;
    }
    return out;
}

Result<std::unique_ptr<Storage>> open_postgres_storage(const std::string& uri, size_t pool_size)
{
    if (!is_postgres_uri(uri)) return fail("a PostgreSQL database is named by a postgresql:// address");
    if (pool_size == 0) return fail("the database pool needs at least one connection");
    std::vector<std::unique_ptr<Connection>> connections;
    connections.push_back(TRY(Connection::open(uri)));
    TRY(bring_schema_up_to_date(*connections.front()));
    for (size_t i = 1; i < pool_size; ++i)
        connections.push_back(TRY(Connection::open(uri)));
    return std::make_unique<PostgresStorage>(std::move(connections));
}

}
