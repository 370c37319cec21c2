#pragma once
#include <cstdint>
#include <iterator>

// The schema and every statement of the service's data, shared by the SQLite and PostgreSQL back
// ends so that both hold the same tables and run the same rules.
namespace larkspan::service {

// Every statement the service runs, in one place. They keep to what SQLite and PostgreSQL both
// accept (BIGINT, ON CONFLICT, RETURNING, ? placeholders that the PostgreSQL back end renumbers).
namespace sql {

// Each step brings the schema from version N to N + 1; steps are only ever appended.
constexpr const char* schema_steps[] = {
    R"(
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    email_verified INTEGER NOT NULL DEFAULT 0,
    created_at BIGINT NOT NULL
);
CREATE TABLE sessions (
    token_hash TEXT PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL
);
CREATE INDEX sessions_by_user ON sessions (user_id);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);
CREATE TABLE tokens (
    token_hash TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('verify_email', 'reset_password')),
    user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    expires_at BIGINT NOT NULL
);
CREATE INDEX tokens_by_user ON tokens (user_id);
CREATE TABLE device_codes (
    device_code_hash TEXT PRIMARY KEY,
    user_code TEXT NOT NULL UNIQUE,
    created_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL,
    last_poll BIGINT NOT NULL DEFAULT 0,
    poll_interval INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'denied', 'consumed')),
    user_id TEXT REFERENCES users (id) ON DELETE CASCADE
);
CREATE INDEX device_codes_by_user ON device_codes (user_id);
CREATE TABLE sync_documents (
    user_id TEXT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    revision BIGINT NOT NULL,
    document TEXT NOT NULL
);
CREATE TABLE memberships (
    user_id TEXT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    plan TEXT NOT NULL,
    paid_through TEXT
);
)",
    // Rate-limit windows live here so that a limit holds whichever instance a request reaches.
    R"(
CREATE TABLE rate_limits (
    key TEXT PRIMARY KEY,
    window_start BIGINT NOT NULL,
    attempts BIGINT NOT NULL
);
CREATE INDEX rate_limits_by_start ON rate_limits (window_start);
)",
};
constexpr int64_t schema_version = std::size(schema_steps);

constexpr const char* create_schema_version = "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)";
constexpr const char* select_schema_version = "SELECT version FROM schema_version";
constexpr const char* clear_schema_version = "DELETE FROM schema_version";
constexpr const char* insert_schema_version = "INSERT INTO schema_version (version) VALUES (?)";

constexpr const char* begin = "BEGIN IMMEDIATE";
constexpr const char* commit = "COMMIT";
constexpr const char* rollback = "ROLLBACK";

constexpr const char* insert_user
    = "INSERT INTO users (id, email, name, password_hash, email_verified, created_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (email) DO NOTHING";
constexpr const char* user_by_email
    = "SELECT id, email, name, password_hash, email_verified, created_at FROM users WHERE email = ?";
constexpr const char* user_by_id
    = "SELECT id, email, name, password_hash, email_verified, created_at FROM users WHERE id = ?";
constexpr const char* users
    = "SELECT id, email, name, password_hash, email_verified, created_at FROM users ORDER BY email";
constexpr const char* set_password_hash = "UPDATE users SET password_hash = ? WHERE id = ?";
constexpr const char* set_email_verified = "UPDATE users SET email_verified = 1 WHERE id = ?";

constexpr const char* insert_session
    = "INSERT INTO sessions (token_hash, id, user_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)";
constexpr const char* session_by_token
    = "SELECT id, user_id, created_at, expires_at FROM sessions WHERE token_hash = ? AND expires_at > ?";
constexpr const char* delete_session = "DELETE FROM sessions WHERE token_hash = ?";
constexpr const char* delete_user_sessions = "DELETE FROM sessions WHERE user_id = ?";
constexpr const char* sweep_sessions = "DELETE FROM sessions WHERE expires_at <= ?";

constexpr const char* insert_token = "INSERT INTO tokens (token_hash, kind, user_id, expires_at) VALUES (?, ?, ?, ?)";
constexpr const char* take_token
    = "DELETE FROM tokens WHERE token_hash = ? AND kind = ? AND expires_at > ? RETURNING user_id";
constexpr const char* sweep_tokens = "DELETE FROM tokens WHERE expires_at <= ?";

constexpr const char* drop_expired_user_code = "DELETE FROM device_codes WHERE user_code = ? AND expires_at <= ?";
constexpr const char* insert_device_code
    = "INSERT INTO device_codes (device_code_hash, user_code, created_at, expires_at, last_poll, poll_interval, "
      "status, user_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (user_code) DO NOTHING";
constexpr const char* device_code_by_user_code
    = "SELECT device_code_hash, user_code, created_at, expires_at, last_poll, poll_interval, status, user_id "
      "FROM device_codes WHERE user_code = ? AND expires_at > ?";
constexpr const char* device_code_by_hash
    = "SELECT device_code_hash, user_code, created_at, expires_at, last_poll, poll_interval, status, user_id "
      "FROM device_codes WHERE device_code_hash = ?";
constexpr const char* decide_device_code
    = "UPDATE device_codes SET status = ?, user_id = ? WHERE user_code = ? AND status = ? AND expires_at > ?";
constexpr const char* record_poll = "UPDATE device_codes SET last_poll = ? WHERE device_code_hash = ?";
constexpr const char* consume_device_code
    = "UPDATE device_codes SET status = ? WHERE device_code_hash = ? AND status = ?";
constexpr const char* sweep_device_codes = "DELETE FROM device_codes WHERE expires_at <= ?";

constexpr const char* sync_copy = "SELECT revision, document FROM sync_documents WHERE user_id = ?";
// The revision check and the write are one statement each, so among writers racing on one base
// revision (from any number of processes) exactly one changes a row.
constexpr const char* insert_first_sync_copy
    = "INSERT INTO sync_documents (user_id, revision, document) VALUES (?, 1, ?) ON CONFLICT (user_id) DO NOTHING";
constexpr const char* advance_sync_copy
    = "UPDATE sync_documents SET revision = revision + 1, document = ? WHERE user_id = ? AND revision = ?";

constexpr const char* membership = "SELECT plan, paid_through FROM memberships WHERE user_id = ?";
constexpr const char* set_membership
    = "INSERT INTO memberships (user_id, plan, paid_through) VALUES (?, ?, ?) "
      "ON CONFLICT (user_id) DO UPDATE SET plan = excluded.plan, paid_through = excluded.paid_through";
constexpr const char* clear_membership = "DELETE FROM memberships WHERE user_id = ?";

// One attempt in the fixed window of `key`: a window that began at or before the cut-off (now
// minus the window's length) starts afresh at now. Yields the attempts counted in the window.
// Parameters: key, now, cut-off, cut-off.
constexpr const char* count_attempt
    = "INSERT INTO rate_limits (key, window_start, attempts) VALUES (?, ?, 1) "
      "ON CONFLICT (key) DO UPDATE SET "
      "window_start = CASE WHEN rate_limits.window_start <= ? THEN excluded.window_start ELSE rate_limits.window_start END, "
      "attempts = CASE WHEN rate_limits.window_start <= ? THEN 1 ELSE rate_limits.attempts + 1 END "
      "RETURNING attempts";
// Parameter: the cut-off.
constexpr const char* sweep_rate_limits = "DELETE FROM rate_limits WHERE window_start <= ?";

}

}
