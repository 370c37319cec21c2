#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace larkspan::service {

// Milliseconds since the Unix epoch.
using Millis = int64_t;

// Rate limits count attempts in fixed windows of this length.
inline constexpr Millis rate_limit_window = 60'000;

struct User {
    std::string id;    // random UUID
    std::string email; // lower-cased at sign-up; unique
    std::string name;
    std::string password_hash; // encoded memory-hard hash with its own salt and parameters
    bool email_verified = false;
    Millis created_at = 0;
};

struct Membership {
    std::string plan;         // "annual" or "lifetime"
    std::string paid_through; // "YYYY-MM-DD", or empty when the membership has no end
};

// A signed-in session. Only the SHA-256 of its token is ever stored.
struct Session {
    std::string id; // random UUID, shown to the owner
    std::string user_id;
    Millis created_at = 0;
    Millis expires_at = 0;
};

// Single-use tokens sent by mail; stored as SHA-256 only.
enum class TokenKind { VerifyEmail, ResetPassword };

enum class DeviceStatus { Pending, Approved, Denied, Consumed };

struct DeviceCode {
    std::string device_code_hash; // SHA-256 hex of the device code
    std::string user_code;        // 8 characters, without the hyphen
    Millis created_at = 0;
    Millis expires_at = 0;
    Millis last_poll = 0; // 0 until the first poll
    int interval = 5;     // seconds
    DeviceStatus status = DeviceStatus::Pending;
    std::string user_id; // set once approved or denied
};

// The synchronised workspace document of one account, as compact JSON text.
struct SyncCopy {
    int64_t revision = 0;
    std::string document;
};

enum class PutOutcome { Stored, Stale };

struct PutResult {
    PutOutcome outcome = PutOutcome::Stale;
    SyncCopy copy; // the stored copy after the call (the new one when Stored)
};

// Everything the service keeps. One implementation per database; all SQL lives in that
// implementation. Every call is safe from several threads at once, and every rule that decides
// between concurrent requests (the sync revision, a device code's one hand-out, a single-use
// token) is one atomic step here, not a read followed by a write in the caller.
class Storage {
public:
    virtual ~Storage() = default;

    // Accounts. add_user fails with "exists" when the e-mail address is taken (callers map it
    // to their own message); other failures carry the database's message.
    virtual Result<void> add_user(const User& user) = 0;
    virtual Result<std::optional<User>> user_by_email(std::string_view email) = 0;
    virtual Result<std::optional<User>> user_by_id(std::string_view id) = 0;
    virtual Result<std::vector<User>> users() = 0; // by e-mail address
    virtual Result<void> set_password_hash(std::string_view user_id, std::string_view hash) = 0;
    virtual Result<void> set_email_verified(std::string_view user_id) = 0;

    // Sessions, addressed by the SHA-256 hex of their token.
    virtual Result<void> add_session(const Session& session, std::string_view token_hash) = 0;
    // The session when it exists and expires after `now`.
    virtual Result<std::optional<Session>> session_by_token(std::string_view token_hash, Millis now) = 0;
    virtual Result<void> delete_session(std::string_view token_hash) = 0;
    virtual Result<void> delete_user_sessions(std::string_view user_id) = 0;

    // Single-use mail tokens. take_token deletes the token and yields its user id when it exists,
    // is of `kind` and expires after `now`; at most one caller ever gets a given token.
    virtual Result<void> add_token(TokenKind kind, std::string_view token_hash, std::string_view user_id, Millis expires_at) = 0;
    virtual Result<std::optional<std::string>> take_token(TokenKind kind, std::string_view token_hash, Millis now) = 0;

    // Device authorization. add_device_code fails with "exists" when the user code is taken by
    // a code that has not expired (the caller draws another).
    virtual Result<void> add_device_code(const DeviceCode& code) = 0;
    virtual Result<std::optional<DeviceCode>> device_code_by_user_code(std::string_view user_code, Millis now) = 0;
    // Pending → Approved or Denied for `user_id`, only while pending and unexpired; false otherwise.
    virtual Result<bool> decide_device_code(std::string_view user_code, DeviceStatus decision, std::string_view user_id, Millis now) = 0;
    // Records a poll at `now` and yields the code as it was before this poll (its last_poll is the
    // previous poll's time), or nothing for an unknown code.
    virtual Result<std::optional<DeviceCode>> poll_device_code(std::string_view device_code_hash, Millis now) = 0;
    // Approved → Consumed; true for exactly one caller.
    virtual Result<bool> consume_device_code(std::string_view device_code_hash) = 0;

    // Sync: revision 0 and no document (empty text) for an account that never stored one.
    virtual Result<SyncCopy> sync_copy(std::string_view user_id) = 0;
    // Stores `document` under base_revision + 1 when base_revision is the stored revision, in
    // one transaction; otherwise Stale with the stored copy.
    virtual Result<PutResult> put_sync_copy(std::string_view user_id, int64_t base_revision, std::string_view document) = 0;

    // Memberships.
    virtual Result<std::optional<Membership>> membership(std::string_view user_id) = 0;
    virtual Result<void> set_membership(std::string_view user_id, const std::optional<Membership>& membership) = 0;

    // Counts one attempt for `key` ("ip:1.2.3.4", "account:a@b.c") in its fixed window, which
    // starts at the first attempt after the previous window ended; yields the attempts counted in
    // the window so far, this one included. One atomic step, whichever process asks.
    virtual Result<int64_t> count_attempt(std::string_view key, Millis now) = 0;

    // Drops expired sessions, tokens, device codes and rate-limit windows.
    virtual Result<void> sweep(Millis now) = 0;
};

}
