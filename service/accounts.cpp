#include "service/accounts.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "service/secrets.h"

namespace larkspan::service {

namespace {

constexpr std::string_view invalid_credentials = "Invalid email or password";
constexpr std::string_view invalid_link = "Invalid or expired link";
constexpr std::string_view invalid_user_code = "This code is invalid or has expired";
constexpr std::string_view short_password = "Password must be at least 8 characters";
constexpr size_t min_password_length = 8;
constexpr size_t max_name_length = 100;
constexpr size_t max_email_length = 254;
// Longer credentials than any this service issues are refused before they reach the database.
constexpr size_t max_token_length = 256;
// A clash of user codes among live device codes is rare; a few draws always find a free one.
constexpr int user_code_attempts = 16;

std::unexpected<Refusal> refuse(int status, std::string_view message)
{
    return std::unexpected(Refusal { status, std::string(message) });
}

// A database or random-source failure is the server's fault: the operator sees the cause, the
// client only that the service cannot answer now.
std::unexpected<Refusal> unavailable(const Error& error)
{
    std::fprintf(stderr, "larkspan-service: %s\n", error.message.c_str());
    return refuse(503, "Service unavailable");
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t code_points(std::string_view s)
{
    size_t count = 0;
    for (size_t pos = 0; pos < s.size(); ++count)
        text::next_code_point(s, pos);
    return count;
}

bool has_control(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::optional<Refusal> check_new_password(std::string_view password)
{
    if (code_points(password) < min_password_length)
        return Refusal { 400, std::string(short_password) };
    return std::nullopt;
}

// A fixed hash to check against when the address is unknown, so that answer takes as long as a
// wrong password. It is made once, with the same parameters as every real hash.
const std::string& dummy_password_hash()
{
    static const std::string hash = [] {
        auto made = hash_password("larkspan: no account has this password");
        return made ? *made : std::string();
    }();
    return hash;
}

bool is_chinese(std::string_view locale) { return locale == "zh-CN" || locale == "zh"; }

MailMessage verification_mail(const std::string& to, const std::string& link)
{
    return MailMessage {
        to,
        "Verify your Larkspan email address",
        "Open this link to confirm the email address of your new Larkspan account:\n\n" + link
            + "\n\nThe link works once and expires in 24 hours. If you did not create this account, ignore this "
              "message.\n",
    };
}

MailMessage reset_mail(const std::string& to, const std::string& link, bool chinese)
{
    if (chinese)
        return MailMessage {
            to,
            "重置您的 Larkspan 密码",
            "有人请求重置您的 Larkspan 账户密码。打开以下链接即可设置新密码：\n\n" + link
                + "\n\n该链接只能使用一次，一小时后失效。如果这不是您本人的操作，请忽略此邮件，您的密码不会改变。\n",
        };
    return MailMessage {
        to,
        "Reset your Larkspan password",
        "Someone asked to reset the password of your Larkspan account. Open this link to choose a new one:\n\n"
            + link
            + "\n\nThe link works once and expires in one hour. If you did not ask for this, ignore this message; "
              "your password stays as it is.\n",
    };
}

// "XXXX-XXXX" or "xxxx xxxx" as typed from a screen → the stored eight letters; nothing when the
// text cannot be a user code.
std::optional<std::string> normalise_user_code(std::string_view typed)
{
    if (typed.size() > 32)
        return std::nullopt;
    std::string code;
    for (char c : typed) {
        if (c == '-' || c == ' ')
            continue;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (user_code_alphabet.find(c) == std::string_view::npos)
            return std::nullopt;
        code += c;
    }
    if (code.size() != 8)
        return std::nullopt;
    return code;
}

std::string bearer_token(const httplib::Request& request)
{
    if (!request.has_header("Authorization"))
        return {};
    std::string header = request.get_header_value("Authorization");
    std::string_view value = trim(header);
    constexpr std::string_view scheme = "bearer";
    // The scheme name is case-insensitive; the credential follows after white space.
    if (value.size() <= scheme.size() || ascii_lower(value.substr(0, scheme.size())) != scheme
        || !is_ascii_space(value[scheme.size()]))
        return {};
    return std::string(trim(value.substr(scheme.size())));
}

}

Millis now_millis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Accounts::Accounts(const Options& options, Storage& storage, Mailer& mailer)
    : options_(options)
    , storage_(storage)
    , mailer_(mailer)
    , clock_(now_millis)
{
    public_url_ = options.public_url;
    while (!public_url_.empty() && public_url_.back() == '/')
        public_url_.pop_back();
    if (public_url_.empty()) {
        std::string host = options.listen_host;
        if (host.find(':') != std::string::npos && !host.starts_with('['))
            host = "[" + host + "]";
        public_url_ = (options.tls_cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(options.listen_port);
    }
}

std::optional<Authenticated> Accounts::authenticate(const httplib::Request& request)
{
    // A request that names a bearer credential is judged by it alone, never by a cookie beside it.
    std::string token = bearer_token(request);
    auto via = Authenticated::Via::Bearer;
    if (token.empty()) {
        token = cookie_value(request, session_cookie);
        via = Authenticated::Via::Cookie;
    }
    if (token.empty() || token.size() > max_token_length)
        return std::nullopt;
    auto session = storage_.session_by_token(sha256_hex(token), clock_());
    if (!session) {
        unavailable(session.error());
        return std::nullopt;
    }
    if (!*session)
        return std::nullopt;
    auto user = storage_.user_by_id((*session)->user_id);
    if (!user) {
        unavailable(user.error());
        return std::nullopt;
    }
    if (!*user)
        return std::nullopt;
    return Authenticated { std::move(**session), std::move(**user), std::move(token), via };
}

bool Accounts::allow(const httplib::Request& request, std::string_view account)
{
    Millis now = clock_();
    auto within_limit = [&](const std::string& key) {
        auto attempts = storage_.count_attempt(key, now);
        if (!attempts) {
            unavailable(attempts.error());
            return false;
        }
        return *attempts <= options_.rate_limit_per_minute;
    };
    bool allowed = within_limit("ip:" + request.remote_addr);
    if (!account.empty()) {
        // Unchecked input: the key is bounded so a long body cannot make the table large.
        std::string key = normalise_email(account).value_or(ascii_lower(trim(account).substr(0, max_email_length)));
        allowed = within_limit("account:" + key) && allowed;
    }
    return allowed;
}

Outcome<std::string> Accounts::issue_session(const User& user, Session* session_out)
{
    auto token = random_token();
    if (!token)
        return unavailable(token.error());
    auto id = random_uuid();
    if (!id)
        return unavailable(id.error());
    Millis now = clock_();
    Session session { std::move(*id), user.id, now, now + session_lifetime };
    if (auto added = storage_.add_session(session, sha256_hex(*token)); !added)
        return unavailable(added.error());
    if (session_out)
        *session_out = std::move(session);
    return std::move(*token);
}

Outcome<void> Accounts::end_session(std::string_view token)
{
    if (token.empty() || token.size() > max_token_length)
        return {};
    if (auto deleted = storage_.delete_session(sha256_hex(token)); !deleted)
        return unavailable(deleted.error());
    return {};
}

std::optional<std::string> Accounts::normalise_email(std::string_view email)
{
    std::string address = ascii_lower(trim(email));
    if (address.empty() || address.size() > max_email_length || !text::is_valid_utf8(address))
        return std::nullopt;
    if (std::any_of(address.begin(), address.end(), [](char c) { return c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::nullopt;
    size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    std::string_view domain = std::string_view(address).substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.'
        || domain.find("..") != std::string_view::npos)
        return std::nullopt;
    return address;
}

Outcome<User> Accounts::sign_up(std::string_view email, std::string_view password, std::string_view name)
{
    if (auto refusal = check_new_password(password))
        return std::unexpected(*refusal);
    auto address = normalise_email(email);
    if (!address)
        return refuse(400, "Invalid email address");
    std::string display_name(trim(name));
    if (display_name.empty())
        display_name = address->substr(0, address->find('@'));
    if (!text::is_valid_utf8(display_name) || has_control(display_name))
        return refuse(400, "Invalid name");
    if (code_points(display_name) > max_name_length)
        return refuse(400, "Name must be at most 100 characters");

    constexpr std::string_view taken = "An account with this email already exists";
    // Looked up first only to spare the hash; add_user below still decides a race.
    auto existing = storage_.user_by_email(*address);
    if (!existing)
        return unavailable(existing.error());
    if (*existing)
        return refuse(400, taken);

    auto id = random_uuid();
    if (!id)
        return unavailable(id.error());
    auto hash = hash_password(password);
    if (!hash)
        return unavailable(hash.error());
    User user { std::move(*id), *address, std::move(display_name), std::move(*hash), !options_.email_verification, clock_() };
    if (auto added = storage_.add_user(user); !added) {
        if (added.error().message == "exists")
            return refuse(400, taken);
        return unavailable(added.error());
    }

    if (options_.email_verification) {
        auto token = random_token();
        if (!token)
            return unavailable(token.error());
        if (auto stored = storage_.add_token(TokenKind::VerifyEmail, sha256_hex(*token), user.id, clock_() + verify_lifetime); !stored)
            return unavailable(stored.error());
        if (auto sent = mailer_.send(verification_mail(user.email, public_url_ + "/verify-email?token=" + *token)); !sent)
            return unavailable(sent.error());
    }
    return user;
}

Outcome<User> Accounts::check_password(std::string_view email, std::string_view password)
{
    auto address = normalise_email(email);
    std::optional<User> user;
    if (address) {
        auto found = storage_.user_by_email(*address);
        if (!found)
            return unavailable(found.error());
        user = std::move(*found);
    }
    if (!user) {
        // The same work as for a known address, so the answer's timing does not tell them apart.
        (void)verify_password(password, dummy_password_hash());
        return refuse(401, invalid_credentials);
    }
    if (!verify_password(password, user->password_hash))
        return refuse(401, invalid_credentials);
    // Told only to whoever knows the password, so it reveals nothing about other addresses.
    if (options_.email_verification && !user->email_verified)
        return refuse(403, "Email not verified");
    return std::move(*user);
}

Outcome<void> Accounts::request_password_reset(std::string_view email, std::string_view locale)
{
    auto address = normalise_email(email);
    if (!address)
        return refuse(400, "Invalid email address");
    auto user = storage_.user_by_email(*address);
    if (!user)
        return unavailable(user.error());
    if (!*user)
        return {};
    auto token = random_token();
    if (!token)
        return unavailable(token.error());
    if (auto stored = storage_.add_token(TokenKind::ResetPassword, sha256_hex(*token), (*user)->id, clock_() + reset_lifetime); !stored)
        return unavailable(stored.error());
    bool chinese = is_chinese(locale);
    std::string link = public_url_ + (chinese ? "/zh/reset-password?token=" : "/reset-password?token=") + *token;
    if (auto sent = mailer_.send(reset_mail((*user)->email, link, chinese)); !sent)
        return unavailable(sent.error());
    return {};
}

Outcome<void> Accounts::reset_password(std::string_view token, std::string_view new_password)
{
    // The password is checked before the token is taken, so a refused password keeps the link usable.
    if (auto refusal = check_new_password(new_password))
        return std::unexpected(*refusal);
    if (token.empty() || token.size() > max_token_length)
        return refuse(400, invalid_link);
    auto user_id = storage_.take_token(TokenKind::ResetPassword, sha256_hex(token), clock_());
    if (!user_id)
        return unavailable(user_id.error());
    if (!*user_id)
        return refuse(400, invalid_link);
    auto hash = hash_password(new_password);
    if (!hash)
        return unavailable(hash.error());
    if (auto set = storage_.set_password_hash(**user_id, *hash); !set)
        return unavailable(set.error());
    // Whoever held the old password may hold a session too.
    if (auto ended = storage_.delete_user_sessions(**user_id); !ended)
        return unavailable(ended.error());
    // The link reached the mailbox, which proves the address as well as a verification link would.
    if (auto verified = storage_.set_email_verified(**user_id); !verified)
        return unavailable(verified.error());
    return {};
}

Outcome<void> Accounts::verify_email(std::string_view token)
{
    if (token.empty() || token.size() > max_token_length)
        return refuse(400, invalid_link);
    auto user_id = storage_.take_token(TokenKind::VerifyEmail, sha256_hex(token), clock_());
    if (!user_id)
        return unavailable(user_id.error());
    if (!*user_id)
        return refuse(400, invalid_link);
    if (auto verified = storage_.set_email_verified(**user_id); !verified)
        return unavailable(verified.error());
    return {};
}

Outcome<Accounts::DeviceGrant> Accounts::start_device_flow()
{
    auto device_code = random_token();
    if (!device_code)
        return unavailable(device_code.error());
    for (int attempt = 0; attempt < user_code_attempts; ++attempt) {
        auto user_code = random_from(user_code_alphabet, 8);
        if (!user_code)
            return unavailable(user_code.error());
        Millis now = clock_();
        DeviceCode code { sha256_hex(*device_code), *user_code, now, now + device_code_lifetime, 0, device_poll_interval, DeviceStatus::Pending, {} };
        auto added = storage_.add_device_code(code);
        if (!added && added.error().message == "exists")
            continue;
        if (!added)
            return unavailable(added.error());
        std::string shown = user_code->substr(0, 4) + "-" + user_code->substr(4);
        DeviceGrant grant;
        grant.device_code = std::move(*device_code);
        grant.user_code = shown;
        grant.verification_uri = public_url_ + "/device";
        grant.verification_uri_complete = public_url_ + "/device?user_code=" + shown;
        grant.expires_in = static_cast<int>(device_code_lifetime / 1000);
        grant.interval = device_poll_interval;
        return grant;
    }
    return unavailable(Error { "no free user code after several draws" });
}

Outcome<void> Accounts::decide_device_code(std::string_view user_code, const User& user, DeviceStatus decision)
{
    if (decision != DeviceStatus::Approved && decision != DeviceStatus::Denied)
        return refuse(400, "A code can only be approved or denied");
    auto code = normalise_user_code(user_code);
    if (!code)
        return refuse(400, invalid_user_code);
    auto decided = storage_.decide_device_code(*code, decision, user.id, clock_());
    if (!decided)
        return unavailable(decided.error());
    if (!*decided)
        return refuse(400, invalid_user_code);
    return {};
}

Outcome<std::string> Accounts::poll_device_token(std::string_view device_code)
{
    if (device_code.empty() || device_code.size() > max_token_length)
        return refuse(400, "invalid_grant");
    Millis now = clock_();
    std::string hash = sha256_hex(device_code);
    auto polled = storage_.poll_device_code(hash, now);
    if (!polled)
        return unavailable(polled.error());
    if (!*polled)
        return refuse(400, "invalid_grant");
    const DeviceCode& code = **polled;
    if (now >= code.expires_at)
        return refuse(400, "expired_token");
    switch (code.status) {
    case DeviceStatus::Denied:
        return refuse(400, "access_denied");
    case DeviceStatus::Consumed:
        return refuse(400, "invalid_grant");
    case DeviceStatus::Pending: {
        // One second of slack for a client's timer; the interval is never raised, since a client
        // that polls at a fixed pace would then be refused for ever.
        Millis least_gap = static_cast<Millis>(std::max(code.interval - 1, 0)) * 1000;
        if (code.last_poll != 0 && now - code.last_poll < least_gap)
            return refuse(400, "slow_down");
        return refuse(400, "authorization_pending");
    }
    case DeviceStatus::Approved:
        break;
    }
    auto consumed = storage_.consume_device_code(hash);
    if (!consumed)
        return unavailable(consumed.error());
    if (!*consumed)
        return refuse(400, "invalid_grant");
    auto user = storage_.user_by_id(code.user_id);
    if (!user)
        return unavailable(user.error());
    if (!*user)
        return refuse(400, "invalid_grant");
    return issue_session(**user);
}

Outcome<std::optional<Membership>> Accounts::membership(const User& user)
{
    auto found = storage_.membership(user.id);
    if (!found)
        return unavailable(found.error());
    return std::move(*found);
}

void reply_json(httplib::Response& response, int status, const Json& body)
{
    response.status = status;
    // With a charset the library leaves the reply uncompressed: its Brotli at top quality costs
    // more per small reply than the bytes it saves on loopback or a LAN.
    response.set_content(body.stringify(), "application/json; charset=utf-8");
}

void reply_message(httplib::Response& response, int status, std::string_view message)
{
    reply_json(response, status, Json(JsonObject { { "message", Json(message) } }));
}

std::string cookie_value(const httplib::Request& request, std::string_view name)
{
    size_t headers = request.get_header_value_count("Cookie");
    for (size_t i = 0; i < headers; ++i) {
        std::string header = request.get_header_value("Cookie", i);
        std::string_view rest = header;
        while (!rest.empty()) {
            size_t end = rest.find(';');
            std::string_view pair = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            size_t equals = pair.find('=');
            if (equals == std::string_view::npos || trim(pair.substr(0, equals)) != name)
                continue;
            std::string_view value = trim(pair.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return {};
}

void set_session_cookie(httplib::Response& response, const Options& options, std::string_view token, Millis max_age)
{
    std::string cookie = std::string(session_cookie) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Lax; Max-Age="
        + std::to_string(std::max<Millis>(max_age, 0) / 1000);
    if (secure_cookies(options))
        cookie += "; Secure";
    response.set_header("Set-Cookie", cookie);
}

void clear_session_cookie(httplib::Response& response, const Options& options)
{
    set_session_cookie(response, options, "", 0);
}

}
