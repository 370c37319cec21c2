#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "service/mail.h"
#include "service/options.h"
#include "service/storage.h"

namespace httplib {
struct Request;
struct Response;
}

namespace larkspan::service {

inline constexpr const char* session_cookie = "larkspan_session";
inline constexpr Millis session_lifetime = 30LL * 24 * 3600 * 1000;
inline constexpr Millis reset_lifetime = 3600LL * 1000;
inline constexpr Millis verify_lifetime = 24LL * 3600 * 1000;
inline constexpr Millis device_code_lifetime = 600LL * 1000;
inline constexpr int device_poll_interval = 5; // seconds
inline constexpr const char* device_client_id = "larkspan-desktop";
// No 0/O, 1/I/L, 5/S, 2/Z, 8/B: a code read aloud or typed from a screen cannot be mistaken.
inline constexpr std::string_view user_code_alphabet = "ACDEFGHJKMNPQRTUVWXY34679";

Millis now_millis();

// A failure that a route answers with `status` and {"message": message}.
struct Refusal {
    int status = 400;
    std::string message;
};

template<typename T>
using Outcome = std::expected<T, Refusal>;

struct Authenticated {
    Session session;
    User user;
    std::string token; // the credential the request carried
    enum class Via { Bearer, Cookie } via = Via::Cookie;
};

// What every route shares: options, storage, mail and the account rules. Routes turn HTTP into
// calls here; the rules (who may sign in, how sessions are issued) live only here.
class Accounts {
public:
    Accounts(const Options& options, Storage& storage, Mailer& mailer);

    const Options& options() const { return options_; }
    Storage& storage() { return storage_; }
    const std::string& public_url() const { return public_url_; }
    // The time every rule is judged at; the system clock unless a test sets another.
    void set_clock(std::function<Millis()> clock) { clock_ = std::move(clock); }

    // The session a request carries: a bearer token (RFC 6750) first, else the session cookie.
    // Nothing for a missing, unknown or expired credential.
    std::optional<Authenticated> authenticate(const httplib::Request& request);

    // Rate limits: per client address and, when given, per account. The counters live in the
    // storage, so every instance on one database counts together. A storage failure refuses.
    bool allow(const httplib::Request& request, std::string_view account = {});

    // Creates a session for the user; yields its token (never stored in the clear).
    Outcome<std::string> issue_session(const User& user, Session* session_out = nullptr);
    Outcome<void> end_session(std::string_view token);

    // "user@host" shape, at most 254 characters; lower-cased.
    static std::optional<std::string> normalise_email(std::string_view email);

    // Sign-up: password at least 8 characters, an e-mail shape, an address not yet taken.
    // With e-mail verification on, sends the verification link and yields the unverified user.
    Outcome<User> sign_up(std::string_view email, std::string_view password, std::string_view name);
    // One generic refusal for an unknown address and a wrong password alike.
    Outcome<User> check_password(std::string_view email, std::string_view password);
    // Always succeeds towards the caller when the address is unknown (no enumeration).
    Outcome<void> request_password_reset(std::string_view email, std::string_view locale);
    Outcome<void> reset_password(std::string_view token, std::string_view new_password);
    Outcome<void> verify_email(std::string_view token);

    // Device authorization (RFC 8628).
    struct DeviceGrant {
        std::string device_code, user_code; // user_code as "XXXX-XXXX"
        std::string verification_uri, verification_uri_complete;
        int expires_in = 600, interval = device_poll_interval;
    };
    Outcome<DeviceGrant> start_device_flow();
    // Approve or deny a user code ("XXXX-XXXX" or without the hyphen, any case).
    Outcome<void> decide_device_code(std::string_view user_code, const User& user, DeviceStatus decision);
    // The token request: an RFC 8628 error code in Refusal::message ("authorization_pending",
    // "slow_down", "access_denied", "expired_token", "invalid_grant"), or the new session token.
    Outcome<std::string> poll_device_token(std::string_view device_code);

    // Memberships.
    Outcome<std::optional<Membership>> membership(const User& user);

private:
    Options options_;
    Storage& storage_;
    Mailer& mailer_;
    std::string public_url_;
    std::function<Millis()> clock_;
};

// Reply helpers shared by every route.
void reply_json(httplib::Response& response, int status, const Json& body);
void reply_message(httplib::Response& response, int status, std::string_view message);
std::string cookie_value(const httplib::Request& request, std::string_view name);
// Set-Cookie for the session: HttpOnly, SameSite=Lax, Path=/, Secure when served over HTTPS.
void set_session_cookie(httplib::Response& response, const Options& options, std::string_view token, Millis max_age);
void clear_session_cookie(httplib::Response& response, const Options& options);

}
