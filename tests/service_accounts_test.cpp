// The account rules over the real SQLite storage: sign-up, sign-in, mail tokens, device sign-in,
// sessions, rate limits and the reply helpers. Time is injected, so expiry is exact.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include "service/accounts.h"
#include "service/secrets.h"
#include "service/sqlite_storage.h"

using namespace larkspan;
using namespace larkspan::service;

namespace {

// Fixed clock value in milliseconds that the fixture's clock starts at; stored timestamps such as
// created_at and every expiry are checked as exact offsets from it, e.g. start_time +
// verify_lifetime.
constexpr Millis start_time = 1'750'000'000'000;
// Default password for sign_up: 21 characters, which clears the 8-character minimum. Tests that
// change a password check that this one stops working.
constexpr const char* ann_password = "correct horse battery";

// Mailer that keeps every message instead of sending it, so tests can count mails, read the
// recipient and subject, and pull the link and token out of the text.
class RecordingMailer : public Mailer {
public:
    // Always succeeds. The lock lets sends from several threads append without racing, while tests
    // read sent directly once their calls have returned.
    Result<void> send(const MailMessage& message) override
    {
        std::lock_guard lock(mutex);
        sent.push_back(message);
        return {};
    }
    std::mutex mutex;
    std::vector<MailMessage> sent;
};

// Allowed character sets for made_of: the digits of lower-case hex, and the 64 letters of URL-safe
// base64 without padding.
constexpr std::string_view lower_hex = "0123456789abcdef";
constexpr std::string_view base64url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// True when every character of text occurs in allowed; an empty text passes, since all_of over no
// elements is true.
bool made_of(std::string_view text, std::string_view allowed)
{
    return std::all_of(text.begin(), text.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

// Checks the 8-4-4-4-12 layout with hyphens at 8, 13, 18 and 23, and that the 32 remaining
// characters are lower-case hex. The version digit at index 14 must be 4, and the variant digit at
// index 19 one of 8, 9, a or b.
bool is_uuid_v4(std::string_view s)
{
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        return false;
    // Joins the five groups without their hyphens: offsets 0..7, 9..12, 14..17, 19..22 and 24 to
    // the end, 32 characters in all.
    std::string digits = std::string(s.substr(0, 8)) + std::string(s.substr(9, 4)) + std::string(s.substr(14, 4))
        + std::string(s.substr(19, 4)) + std::string(s.substr(24));
    return made_of(digits, lower_hex) && s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The link in a mail: the first word that starts with "http".
std::string link_in(const MailMessage& message)
{
    // Only the first occurrence counts, so any earlier text containing http would be taken for the
    // link.
    size_t start = message.text.find("http");
    if (start == std::string::npos)
        return {};
    // The link ends at the first space or newline; if neither follows, substr with npos takes the
    // rest of the text.
    size_t end = message.text.find_first_of(" \n", start);
    return message.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Everything after "token=" in the link, up to its end, so the token must be the last query
// parameter; empty when the mail has no link or no token.
std::string token_in(const MailMessage& message)
{
    std::string link = link_in(message);
    size_t at = link.find("token=");
    return at == std::string::npos ? std::string() : link.substr(at + 6);
}

// Builds a bare request with the given remote address, which the rate limit counts by, plus any
// headers, such as Authorization or Cookie for authenticate.
httplib::Request request_from(std::string address, std::vector<std::pair<std::string, std::string>> headers = {})
{
    httplib::Request request;
    request.remote_addr = std::move(address);
    for (auto& [name, value] : headers)
        request.set_header(name, value);
    return request;
}

// Gives each test a fresh SQLite database in its own temporary directory, a recording mailer, and
// an Accounts whose clock reads the now field. A test moves time by assigning to now.
class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, which is why it gets pattern.data() of a
        // writable string. A failing ASSERT stops SetUp, and with it the test, when the directory
        // or database can't be made.
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspan-accounts-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        auto opened = open_sqlite_storage((dir / "service.db").string());
        ASSERT_TRUE(opened) << opened.error().message;
        storage = std::move(*opened);
        Options options;
        options.public_url = "https://accounts.example/";
        options.data_dir = dir.string();
        reopen(options);
    }

    void TearDown() override
    {
        // accounts was built over *storage, so it is released first; storage then closes the
        // database before its directory is removed.
        accounts.reset();
        storage.reset();
        // The error_code overload of remove_all reports failure instead of throwing, so a cleanup
        // problem never fails a test.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // New rules over the same storage and mail, for cases that need other options.
    void reopen(const Options& options)
    {
        // Storage, mailer and now are kept and only the rules object is replaced, so users and
        // mail from earlier in the test stay visible.
        accounts = std::make_unique<Accounts>(options, *storage, mailer);
        // The lambda captures this and reads now on each call, so later assignments to now take
        // effect without installing the clock again.
        accounts->set_clock([this] { return now; });
    }

    // Uses EXPECT rather than ASSERT, because ASSERT can only return from void functions. On
    // failure the test goes on with an empty User, and the message names the address and the
    // refusal.
    User sign_up(std::string_view email, std::string_view password = ann_password, std::string_view name = "")
    {
        auto user = accounts->sign_up(email, password, name);
        EXPECT_TRUE(user) << email << ": " << (user ? "" : user.error().message);
        return user ? *user : User {};
    }

    // Issues a session for the user and returns the raw token, or an empty string after a recorded
    // failure.
    std::string session_for(const User& user)
    {
        auto token = accounts->issue_session(user);
        EXPECT_TRUE(token) << (token ? "" : token.error().message);
        return token ? *token : std::string();
    }

    // The email of the signed-in user for a request, or nullopt when authenticate finds no
    // session, so table cases can compare one optional.
    std::optional<std::string> signed_in_email(const httplib::Request& request)
    {
        auto found = accounts->authenticate(request);
        if (!found)
            return std::nullopt;
        return found->user.email;
    }

    std::filesystem::path dir;
    std::unique_ptr<Storage> storage;
    RecordingMailer mailer;
    std::unique_ptr<Accounts> accounts;
    // Every test starts at start_time; the clock installed in reopen reads this field.
    Millis now = start_time;
};

// ---------------------------------------------------------------- secrets

TEST(Secrets, RandomValuesHaveTheirShape)
{
    auto token = random_token();
    ASSERT_TRUE(token);
    // 256 bits is 32 bytes, and at 6 bits per base64 character that needs ceil(256 / 6) = 43
    // characters.
    EXPECT_EQ(token->size(), 43u) << *token; // 256 bits, no padding
    EXPECT_TRUE(made_of(*token, base64url)) << *token;
    // Two draws must differ; a constant or repeating generator would fail here.
    EXPECT_NE(*token, *random_token());

    auto uuid = random_uuid();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(is_uuid_v4(*uuid)) << *uuid;

    // random_hex takes a byte count, so 4 bytes give 8 hex digits.
    auto hex = random_hex(4);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 8u);
    EXPECT_TRUE(made_of(*hex, lower_hex)) << *hex;

    // Every letter is drawn and nothing else: a bound off by one would never draw the last letter.
    auto drawn = random_from(user_code_alphabet, 2000);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->size(), 2000u);
    // Every drawn character must come from the alphabet.
    for (char c : *drawn)
        ASSERT_NE(user_code_alphabet.find(c), std::string_view::npos) << c;
    // Every letter of the alphabet must turn up at least once in the 2000 draws.
    for (char c : user_code_alphabet)
        EXPECT_NE(drawn->find(c), std::string::npos) << c;
    // An empty alphabet leaves nothing to draw from, so the call must fail rather than return a
    // string.
    EXPECT_FALSE(random_from("", 4));
}

// The expected digests are fixed lower-case hex strings, so any change in the hash, the letter
// case or the byte order of the output fails here.
TEST(Secrets, DigestsAndComparison)
{
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Covers equal strings, a one-letter difference, a length difference with a shared prefix, and
    // empty against non-empty, where a comparison that stopped at the shorter length would wrongly
    // match.
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        { "", "", true },
        { "token", "token", true },
        { "token", "tokem", false },
        { "token", "token2", false },
        { "", "x", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    }
}

TEST(Secrets, PasswordHashesAreSaltedArgon2id)
{
    // The same password hashed twice must give two different strings, since each hash carries its
    // own random salt, yet both must verify.
    auto first = hash_password("correct horse");
    auto second = hash_password("correct horse");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with("$argon2id$")) << *first;
    // The plain password must not appear anywhere inside the stored hash.
    EXPECT_EQ(first->find("correct horse"), std::string::npos);
    EXPECT_NE(*first, *second) << "each hash has its own salt";

    EXPECT_TRUE(verify_password("correct horse", *first));
    EXPECT_TRUE(verify_password("correct horse", *second));
    EXPECT_FALSE(verify_password("correct horsE", *first));
    EXPECT_FALSE(verify_password("", *first));
    // Malformed hashes: empty, a right prefix with a garbage body, 300 plain letters, a real hash
    // cut short by four characters, and a real hash with a trailing NUL. Each must verify false
    // for the right password rather than match.
    for (std::string malformed : { std::string(), std::string("$argon2id$garbage"), std::string(300, 'a'),
             first->substr(0, first->size() - 4), *first + std::string(1, '\0') })
        EXPECT_FALSE(verify_password("correct horse", malformed)) << malformed;
}

// ---------------------------------------------------------------- addresses and public URL

TEST(Accounts, NormalisesEmailAddresses)
{
    // Each case pairs an input with its normalised address, or nullopt when it is refused. The
    // length cases place the limit: 242 a's plus the 12 characters of "@example.com" make 254 and
    // pass, while 243 plus 12 make 255 and are refused.
    struct Case {
        std::string name, input;
        std::optional<std::string> expected;
    } cases[] = {
        { "plain", "ann@example.com", "ann@example.com" },
        { "trimmed and lower-cased", "  Ann.Smith@Example.COM\t", "ann.smith@example.com" },
        { "plus and subdomain", "ann+dev@mail.example.co.uk", "ann+dev@mail.example.co.uk" },
        { "non-ASCII local part kept", "Zoë@example.com", "zoë@example.com" },
        { "longest allowed", std::string(242, 'a') + "@example.com", std::string(242, 'a') + "@example.com" },
        { "one over the length limit", std::string(243, 'a') + "@example.com", std::nullopt },
        { "empty", "", std::nullopt },
        { "blank", "   ", std::nullopt },
        { "no at sign", "ann.example.com", std::nullopt },
        { "empty local part", "@example.com", std::nullopt },
        { "two at signs", "ann@bob@example.com", std::nullopt },
        { "domain without a dot", "ann@localhost", std::nullopt },
        { "domain ending in a dot", "ann@example.", std::nullopt },
        { "domain starting with a dot", "ann@.com", std::nullopt },
        { "empty domain label", "ann@example..com", std::nullopt },
        { "inner space", "ann smith@example.com", std::nullopt },
        { "line break", "ann\r\nBcc: eve@example.com@example.com", std::nullopt },
        { "control character", std::string("ann\x01@example.com"), std::nullopt },
        { "NUL", std::string("ann\0@example.com", 16), std::nullopt },
        { "invalid UTF-8", "ann\xff@example.com", std::nullopt },
    };
    // SCOPED_TRACE adds the case name to any failure message, so a failing row can be found in the
    // table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Accounts::normalise_email(c.input), c.expected);
    }
}

// public_url wins when given, with trailing slashes removed, even doubled ones. Otherwise the URL
// is built from the listen host and port, with https when tls_cert is set and with brackets around
// an IPv6 host.
TEST_F(AccountsTest, PublicUrlComesFromTheOptionsOrTheListenAddress)
{
    struct Case {
        std::string name, public_url, host, tls_cert;
        int port;
        std::string expected;
    } cases[] = {
        { "given, trailing slash dropped", "https://accounts.example/", "127.0.0.1", "", 8787, "https://accounts.example" },
        { "given with a path", "https://example.com/larkspan//", "127.0.0.1", "", 8787, "https://example.com/larkspan" },
        { "from the listen address", "", "127.0.0.1", "", 8787, "http://127.0.0.1:8787" },
        { "HTTPS when served over TLS", "", "0.0.0.0", "cert.pem", 8443, "https://0.0.0.0:8443" },
        { "IPv6 host in brackets", "", "::1", "", 9000, "http://[::1]:9000" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.public_url = c.public_url;
        options.listen_host = c.host;
        options.listen_port = c.port;
        options.tls_cert = c.tls_cert;
        // reopen replaces the Accounts for each case, so public_url() comes from that case's
        // options alone.
        reopen(options);
        EXPECT_EQ(accounts->public_url(), c.expected);
    }
}

// ---------------------------------------------------------------- sign-up and sign-in

TEST_F(AccountsTest, SignUpRefusesBadInputWithItsMessageAndStoresNothing)
{
    // One existing user gives the taken-address cases something to collide with; the count of 1 is
    // checked again after all the refusals.
    sign_up("taken@example.com");
    ASSERT_EQ(storage->users()->size(), 1u);

    // Every case must fail with status 400 and exactly its message. Password length counts
    // characters: "1234567" is 7, and seven three-byte characters make 21 bytes but still 7. The
    // too-long address is 250 + 12 = 262 characters. Case and surrounding spaces are stripped
    // before the taken check.
    struct Case {
        std::string name, email, password, display_name;
        std::string message;
    } cases[] = {
        { "seven characters", "ann@example.com", "1234567", "", "Password must be at least 8 characters" },
        { "empty password", "ann@example.com", "", "", "Password must be at least 8 characters" },
        // 21 bytes but 7 characters: a byte count would let it through.
        { "seven three-byte characters", "ann@example.com", "密码密码密码密", "", "Password must be at least 8 characters" },
        { "no at sign", "ann.example.com", ann_password, "", "Invalid email address" },
        { "domain without a dot", "ann@localhost", ann_password, "", "Invalid email address" },
        { "space inside", "ann smith@example.com", ann_password, "", "Invalid email address" },
        { "too long", std::string(250, 'a') + "@example.com", ann_password, "", "Invalid email address" },
        { "address taken", "taken@example.com", ann_password, "", "An account with this email already exists" },
        { "taken in another case", "  TAKEN@Example.com ", ann_password, "", "An account with this email already exists" },
        { "name of 101 characters", "ann@example.com", ann_password, std::string(101, 'n'), "Name must be at most 100 characters" },
        { "name with a line break", "ann@example.com", ann_password, "Ann\nSmith", "Invalid name" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto user = accounts->sign_up(c.email, c.password, c.display_name);
        ASSERT_FALSE(user);
        EXPECT_EQ(user.error().status, 400);
        EXPECT_EQ(user.error().message, c.message);
    }
    // No refused sign-up may store a row or send a mail.
    EXPECT_EQ(storage->users()->size(), 1u);
    EXPECT_TRUE(mailer.sent.empty());
}

TEST_F(AccountsTest, SignUpStoresANormalisedVerifiedUserWithAHashedPassword)
{
    // "名" is three bytes in UTF-8, so 100 of them make 300 bytes; the name limit counts
    // characters, so this name passes.
    std::string hundred; // 300 bytes, 100 characters
    for (int i = 0; i < 100; ++i)
        hundred += "名";
    // Each case names what storage should hold: the normalised address, and the name trimmed, or
    // the address's local part when the name is empty or blank. "éééééééé" is 16 bytes but 8
    // characters, exactly the minimum.
    struct Case {
        std::string name, email, password, display_name;
        std::string stored_email, stored_name;
    } cases[] = {
        { "name defaults to the local part", "Ann@Example.com", ann_password, "", "ann@example.com", "ann" },
        { "blank name counts as none", "bob@example.com", ann_password, "   ", "bob@example.com", "bob" },
        { "name trimmed", " cy@example.com ", ann_password, "  Cy Young  ", "cy@example.com", "Cy Young" },
        { "eight two-byte characters", "dee@example.com", "éééééééé", "Dee", "dee@example.com", "Dee" },
        { "name of 100 characters", "eve@example.com", ann_password, hundred, "eve@example.com", hundred },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        User user = sign_up(c.email, c.password, c.display_name);
        // Looks the user up by the normalised address, which also shows that sign_up stored it in
        // that form.
        auto stored = storage->user_by_email(c.stored_email);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->id, user.id);
        EXPECT_EQ((*stored)->name, c.stored_name);
        // email_verified is true because the fixture's options leave verification off.
        EXPECT_TRUE((*stored)->email_verified) << "verification is off";
        EXPECT_EQ((*stored)->created_at, start_time);
        EXPECT_TRUE((*stored)->password_hash.starts_with("$argon2id$"));
        // The stored hash must differ from the plain password and still verify against it.
        EXPECT_NE((*stored)->password_hash, c.password);
        EXPECT_TRUE(verify_password(c.password, (*stored)->password_hash));
    }
    EXPECT_TRUE(mailer.sent.empty());
}

TEST_F(AccountsTest, SignInFailsAlikeForAnUnknownAddressAndAWrongPassword)
{
    User ann = sign_up("ann@example.com");

    // check_password normalises the typed address, so upper case and surrounding spaces still find
    // ann.
    auto signed_in = accounts->check_password("  ANN@example.com ", ann_password);
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    EXPECT_EQ(signed_in->id, ann.id);

    // A wrong password, an empty password, an unknown address and a malformed address all get the
    // same 401 and message, so the answer doesn't show which part was wrong or whether the account
    // exists.
    struct Case {
        std::string name, email, password;
    } cases[] = {
        { "wrong password", "ann@example.com", "correct horse battery!" },
        { "empty password", "ann@example.com", "" },
        { "unknown address", "bob@example.com", ann_password },
        { "malformed address", "not an address", ann_password },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = accounts->check_password(c.email, c.password);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 401);
        EXPECT_EQ(refused.error().message, "Invalid email or password");
    }
}

TEST_F(AccountsTest, EmailVerificationGatesSignInUntilTheLinkIsOpened)
{
    // With verification on, sign-up stores the user unverified and mails a link.
    Options options;
    options.public_url = "https://accounts.example";
    options.email_verification = true;
    reopen(options);

    User ann = sign_up("Ann@Example.com");
    EXPECT_FALSE(ann.email_verified);
    ASSERT_EQ(mailer.sent.size(), 1u);
    EXPECT_EQ(mailer.sent[0].to, "ann@example.com");
    // The link is the public URL plus /verify-email?token=. public_url here has no trailing slash,
    // so the expected prefix has a single slash.
    EXPECT_TRUE(link_in(mailer.sent[0]).starts_with("https://accounts.example/verify-email?token=")) << mailer.sent[0].text;
    std::string token = token_in(mailer.sent[0]);
    ASSERT_FALSE(token.empty());

    // With the right password an unverified account gets 403 "Email not verified". The
    // wrong-password check below shows this answer comes only after the password matches.
    auto unverified = accounts->check_password("ann@example.com", ann_password);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().status, 403);
    EXPECT_EQ(unverified.error().message, "Email not verified");
    // Without the password the answer must not tell that the account exists.
    auto wrong = accounts->check_password("ann@example.com", "another password");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "Invalid email or password");

    // A verification token is no reset token.
    EXPECT_FALSE(accounts->reset_password(token, "brand new password"));

    // Verifying succeeds once and sign-in then works. The token is single use, so a second verify
    // gets 400 "Invalid or expired link".
    ASSERT_TRUE(accounts->verify_email(token));
    EXPECT_TRUE(accounts->check_password("ann@example.com", ann_password));
    auto again = accounts->verify_email(token);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 400);
    EXPECT_EQ(again.error().message, "Invalid or expired link");
}

TEST_F(AccountsTest, VerificationLinkExpiresAfterADay)
{
    Options options;
    options.public_url = "https://accounts.example";
    options.email_verification = true;
    reopen(options);

    // Two sign-ups at start_time each mail one token with the same expiry, so one can be used just
    // before the limit and the other exactly at it.
    sign_up("ann@example.com");
    sign_up("bob@example.com");
    ASSERT_EQ(mailer.sent.size(), 2u);

    // At verify_lifetime - 1 ms after issue the link still works; at exactly verify_lifetime it is
    // refused. A token is good only while now < issued + verify_lifetime.
    now = start_time + verify_lifetime - 1;
    EXPECT_TRUE(accounts->verify_email(token_in(mailer.sent[0])));
    now = start_time + verify_lifetime;
    auto expired = accounts->verify_email(token_in(mailer.sent[1]));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message, "Invalid or expired link");
    // The expired link leaves bob unverified, so his correct password still gets 403.
    auto unverified = accounts->check_password("bob@example.com", ann_password);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().status, 403);

    // Empty, malformed and very long tokens all get the same message as an expired one.
    for (std::string bad : { std::string(), std::string("not-a-token"), std::string(5000, 'a') }) {
        auto refused = accounts->verify_email(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Invalid or expired link");
    }
}

// ---------------------------------------------------------------- password reset

TEST_F(AccountsTest, ResetRequestMailsOnlyKnownAddressesInTheirLanguage)
{
    // ann is the only account, so the first request, for an unknown address, must succeed without
    // sending mail.
    sign_up("ann@example.com");

    ASSERT_TRUE(accounts->request_password_reset("nobody@example.com", "en"));
    EXPECT_TRUE(mailer.sent.empty()) << "an unknown address gets the same answer and no mail";

    // A malformed address is refused outright, unlike an unknown but well-formed one.
    auto malformed = accounts->request_password_reset("nobody", "en");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message, "Invalid email address");

    // The locale picks the mail's subject and the link's path: an empty locale falls back to
    // English, and zh-CN gets a /zh/ path segment. sent is cleared for each case, so sent[0] is
    // that case's mail.
    struct Case {
        std::string locale, link_start, phrase;
    } cases[] = {
        { "en", "https://accounts.example/reset-password?token=", "Reset your Larkspan password" },
        { "", "https://accounts.example/reset-password?token=", "Reset your Larkspan password" },
        { "zh-CN", "https://accounts.example/zh/reset-password?token=", "重置您的 Larkspan 密码" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        mailer.sent.clear();
        ASSERT_TRUE(accounts->request_password_reset(" Ann@example.com", c.locale));
        ASSERT_EQ(mailer.sent.size(), 1u);
        EXPECT_EQ(mailer.sent[0].to, "ann@example.com");
        EXPECT_EQ(mailer.sent[0].subject, c.phrase);
        EXPECT_TRUE(link_in(mailer.sent[0]).starts_with(c.link_start)) << mailer.sent[0].text;
        // The token in the link has the 43-character shape of random_token.
        EXPECT_EQ(token_in(mailer.sent[0]).size(), 43u);
    }
}

TEST_F(AccountsTest, ResetTokenIsSingleUseAndEndsEverySession)
{
    User ann = sign_up("ann@example.com");
    // This session is issued before the reset, to show that the reset ends it.
    std::string session = session_for(ann);
    ASSERT_TRUE(accounts->request_password_reset("ann@example.com", "en"));
    std::string token = token_in(mailer.sent.at(0));

    // A refused password must not use the link up.
    auto short_password = accounts->reset_password(token, "short");
    ASSERT_FALSE(short_password);
    EXPECT_EQ(short_password.error().message, "Password must be at least 8 characters");

    // After the reset the old password fails, the new one works, and the earlier session no longer
    // authenticates.
    ASSERT_TRUE(accounts->reset_password(token, "brand new password"));
    EXPECT_FALSE(accounts->check_password("ann@example.com", ann_password));
    EXPECT_TRUE(accounts->check_password("ann@example.com", "brand new password"));
    EXPECT_FALSE(accounts->authenticate(request_from("127.0.0.1", { { "Authorization", "Bearer " + session } })));

    // The used token is refused, and the password stays the one set by the first reset.
    auto again = accounts->reset_password(token, "another new password");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 400);
    EXPECT_EQ(again.error().message, "Invalid or expired link");
    EXPECT_TRUE(accounts->check_password("ann@example.com", "brand new password"));
}

TEST_F(AccountsTest, ResetTokenExpiresAfterAnHour)
{
    sign_up("ann@example.com");
    ASSERT_TRUE(accounts->request_password_reset("ann@example.com", "en"));
    // Two requests at start_time give two tokens. Using the first does not void the second, so the
    // second can test the expiry boundary.
    ASSERT_TRUE(accounts->request_password_reset("ann@example.com", "en"));
    ASSERT_EQ(mailer.sent.size(), 2u);

    // Same boundary as verification: at reset_lifetime - 1 ms the token works, and at exactly
    // reset_lifetime it is refused. The last check shows the refused reset left the password set
    // by the first token.
    now = start_time + reset_lifetime - 1;
    EXPECT_TRUE(accounts->reset_password(token_in(mailer.sent[0]), "brand new password"));
    now = start_time + reset_lifetime;
    auto expired = accounts->reset_password(token_in(mailer.sent[1]), "another new password");
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message, "Invalid or expired link");
    EXPECT_TRUE(accounts->check_password("ann@example.com", "brand new password"));
}

TEST_F(AccountsTest, ResetThroughTheMailboxAlsoVerifiesTheAddress)
{
    Options options;
    options.public_url = "https://accounts.example";
    options.email_verification = true;
    reopen(options);
    sign_up("ann@example.com");
    ASSERT_TRUE(accounts->request_password_reset("ann@example.com", "en"));
    // sent[0] is the verification mail from sign-up and sent[1] the reset mail; the verification
    // link is never opened.
    ASSERT_EQ(mailer.sent.size(), 2u);
    ASSERT_TRUE(accounts->reset_password(token_in(mailer.sent[1]), "brand new password"));
    // Sign-in succeeds instead of giving 403, so resetting through a mailed link also marked the
    // address verified.
    EXPECT_TRUE(accounts->check_password("ann@example.com", "brand new password"));
}

// ---------------------------------------------------------------- device sign-in

class DeviceFlowTest : public AccountsTest {
protected:
    // Every device test starts with ann signed up and one grant started at start_time.
    void SetUp() override
    {
        AccountsTest::SetUp();
        ann = sign_up("ann@example.com");
        auto started = accounts->start_device_flow();
        ASSERT_TRUE(started) << started.error().message;
        grant = *started;
    }

    // The RFC 8628 error of a poll, or "token" when one was handed out.
    std::string poll()
    {
        // A refused poll carries the protocol's error name as its message, and every refusal is
        // expected to have status 400.
        auto polled = accounts->poll_device_token(grant.device_code);
        if (polled)
            return "token";
        EXPECT_EQ(polled.error().status, 400);
        return polled.error().message;
    }

    // ann approves or denies codes, and grant is the one being polled; a test may replace grant
    // with a newer one.
    User ann;
    Accounts::DeviceGrant grant;
};

TEST_F(DeviceFlowTest, GrantNamesTheCodesAndTheVerificationPage)
{
    // The user code has the form XXXX-XXXX: 9 characters with a hyphen at index 4, and the other
    // eight drawn from user_code_alphabet.
    ASSERT_EQ(grant.user_code.size(), 9u) << grant.user_code;
    EXPECT_EQ(grant.user_code[4], '-');
    EXPECT_TRUE(made_of(grant.user_code.substr(0, 4) + grant.user_code.substr(5), user_code_alphabet)) << grant.user_code;
    EXPECT_EQ(grant.verification_uri, "https://accounts.example/device");
    EXPECT_EQ(grant.verification_uri_complete, "https://accounts.example/device?user_code=" + grant.user_code);
    // expires_in and interval are in seconds; the 5-second interval is why the tests step now by
    // 5000 ms between polls.
    EXPECT_EQ(grant.expires_in, 600);
    EXPECT_EQ(grant.interval, 5);
    EXPECT_EQ(grant.device_code.size(), 43u);

    // Storage keeps the user code without its hyphen and only the SHA-256 of the device code. The
    // pending row expires device_code_lifetime after start_time.
    std::string stored_code = grant.user_code.substr(0, 4) + grant.user_code.substr(5);
    auto stored = storage->device_code_by_user_code(stored_code, now);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->device_code_hash, sha256_hex(grant.device_code));
    EXPECT_EQ((*stored)->status, DeviceStatus::Pending);
    EXPECT_EQ((*stored)->expires_at, start_time + device_code_lifetime);
}

TEST_F(DeviceFlowTest, PollingFasterThanTheIntervalIsSlowedButTheIntervalNeverGrows)
{
    // Cumulative poll times are 0, 1000, 5000, 8999, 13999, 18999 and 23999 ms. A gap of 4000 ms
    // gets through while 3999 ms is slowed, so the bar sits one second under the 5-second
    // interval. The 5000 ms gaps keep passing after a slow_down.
    struct Step {
        Millis after; // since the previous poll
        std::string expected;
    } steps[] = {
        { 0, "authorization_pending" },     // the first poll
        { 1000, "slow_down" },              // far too soon
        { 4000, "authorization_pending" },  // a second of slack for the client's timer
        { 3999, "slow_down" },
        { 5000, "authorization_pending" },  // a fixed five-second pace keeps getting through
        { 5000, "authorization_pending" },
        { 5000, "authorization_pending" },
    };
    for (const auto& step : steps) {
        now += step.after;
        // Traces the time since start_time, so a failure shows which poll it came from.
        SCOPED_TRACE(now - start_time);
        EXPECT_EQ(poll(), step.expected);
    }
}

TEST_F(DeviceFlowTest, ApprovedCodeHandsOutOneSessionForTheApprovingUser)
{
    EXPECT_EQ(poll(), "authorization_pending");
    // Typed in lower case with a space instead of the hyphen.
    std::string typed = grant.user_code.substr(0, 4) + " " + grant.user_code.substr(5);
    for (char& c : typed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(accounts->decide_device_code(typed, ann, DeviceStatus::Approved));

    // Each poll waits the 5-second interval, so it isn't answered with slow_down.
    now += 5000;
    auto token = accounts->poll_device_token(grant.device_code);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(signed_in_email(request_from("127.0.0.1", { { "Authorization", "Bearer " + *token } })), "ann@example.com");

    now += 5000;
    // Handing out the token used the code up, so a second poll gets invalid_grant and a later
    // decision is refused as if the code were unknown.
    EXPECT_EQ(poll(), "invalid_grant");
    auto decided_again = accounts->decide_device_code(grant.user_code, ann, DeviceStatus::Denied);
    ASSERT_FALSE(decided_again);
    EXPECT_EQ(decided_again.error().message, "This code is invalid or has expired");
}

TEST_F(DeviceFlowTest, ConcurrentPollsOfAnApprovedCodeYieldOneToken)
{
    ASSERT_TRUE(accounts->decide_device_code(grant.user_code, ann, DeviceStatus::Approved));
    // Eight threads poll the same approved code at the same clock time. Exactly one may get a
    // token, and every other must get invalid_grant.
    constexpr int pollers = 8;
    // Each slot starts as a refusal, and each thread writes only its own index, so the vector
    // needs no lock; join makes the writes visible.
    std::vector<Outcome<std::string>> results(pollers, std::unexpected(Refusal {}));
    std::vector<std::thread> threads;
    for (int i = 0; i < pollers; ++i)
        threads.emplace_back([&, i] { results[i] = accounts->poll_device_token(grant.device_code); });
    for (auto& thread : threads)
        thread.join();

    int tokens = 0;
    for (const auto& result : results) {
        if (result)
            ++tokens;
        else
            EXPECT_EQ(result.error().message, "invalid_grant");
    }
    EXPECT_EQ(tokens, 1);
}

TEST_F(DeviceFlowTest, DeniedExpiredAndUnknownCodesGetTheirErrors)
{
    // A denied code answers access_denied, and still does so on a later poll.
    ASSERT_TRUE(accounts->decide_device_code(grant.user_code, ann, DeviceStatus::Denied));
    EXPECT_EQ(poll(), "access_denied");
    now += 5000;
    EXPECT_EQ(poll(), "access_denied");

    // A second grant starts at start_time and is polled first just before its expiry and then
    // after it.
    now = start_time;
    auto other = accounts->start_device_flow();
    ASSERT_TRUE(other);
    grant = *other;
    now = start_time + device_code_lifetime - 1;
    EXPECT_EQ(poll(), "authorization_pending");
    // 5000 ms is added beyond the lifetime so the gap from the previous poll exceeds the interval;
    // the answer is then expired_token, not slow_down.
    now = start_time + device_code_lifetime + 5000;
    EXPECT_EQ(poll(), "expired_token");
    // Once expired, the code can no longer be approved.
    auto late = accounts->decide_device_code(grant.user_code, ann, DeviceStatus::Approved);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().status, 400);
    EXPECT_EQ(late.error().message, "This code is invalid or has expired");

    // Unknown device codes, including empty and very long ones, get invalid_grant with status 400.
    for (std::string device_code : { std::string(), std::string("unknown"), std::string(5000, 'x') }) {
        auto unknown = accounts->poll_device_token(device_code);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().status, 400);
        EXPECT_EQ(unknown.error().message, "invalid_grant");
    }
    // User codes of the wrong length, with a foreign character, or matching no pending code are
    // all refused with the same message.
    for (std::string user_code : { "", "ACDE", "ACDE-FGHJ-K", "0000-0000", "ACDE-FGH!", "AAAA-AAAA" }) {
        SCOPED_TRACE(user_code);
        auto refused = accounts->decide_device_code(user_code, ann, DeviceStatus::Approved);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "This code is invalid or has expired");
    }
}

// ---------------------------------------------------------------- sessions

TEST_F(AccountsTest, SessionsAreFoundByBearerTokenFirstThenByCookie)
{
    // Two users with one session each, so a case shows which credential was used.
    User ann = sign_up("ann@example.com");
    User bob = sign_up("bob@example.com");
    std::string ann_token = session_for(ann);
    std::string bob_token = session_for(bob);

    // A present Bearer header decides alone: its scheme matches in any case, and a good cookie
    // does not rescue an unknown bearer token. Other schemes fall back to the larkspan_session
    // cookie, found among other cookies by its exact name. A token's SHA-256, a bare scheme, a
    // 5000-character token and no headers all find no one.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> email;
    } cases[] = {
        { "bearer", { { "Authorization", "Bearer " + ann_token } }, "ann@example.com" },
        { "scheme in any case", { { "Authorization", "bearer " + ann_token } }, "ann@example.com" },
        { "cookie among others", { { "Cookie", "theme=dark; larkspan_session=" + bob_token + "; lang=en" } }, "bob@example.com" },
        { "bearer wins over the cookie",
            { { "Authorization", "Bearer " + ann_token }, { "Cookie", "larkspan_session=" + bob_token } }, "ann@example.com" },
        { "an unknown bearer is not saved by a good cookie",
            { { "Authorization", "Bearer " + std::string(43, 'A') }, { "Cookie", "larkspan_session=" + bob_token } }, std::nullopt },
        { "another scheme falls back to the cookie",
            { { "Authorization", "Basic YW5uOnB3" }, { "Cookie", "larkspan_session=" + bob_token } }, "bob@example.com" },
        { "similar cookie name", { { "Cookie", "larkspan_session_old=" + ann_token } }, std::nullopt },
        { "bearer without a token", { { "Authorization", "Bearer" } }, std::nullopt },
        { "the token's hash is no credential", { { "Authorization", "Bearer " + sha256_hex(ann_token) } }, std::nullopt },
        { "overlong token", { { "Authorization", "Bearer " + std::string(5000, 'a') } }, std::nullopt },
        { "nothing", {}, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signed_in_email(request_from("127.0.0.1", c.headers)), c.email);
    }
}

TEST_F(AccountsTest, SessionsAreStoredHashedExpireAndEnd)
{
    User ann = sign_up("ann@example.com");
    Session issued;
    // issue_session also fills the Session it stored through the out pointer, giving its id, user
    // and expiry.
    auto token = accounts->issue_session(ann, &issued);
    ASSERT_TRUE(token);
    std::string other = session_for(ann);
    EXPECT_EQ(issued.user_id, ann.id);
    // A new session lasts session_lifetime from now.
    EXPECT_EQ(issued.expires_at, start_time + session_lifetime);

    // Storage is keyed by the SHA-256 of the token: looking up the hash finds the session, while
    // looking up the raw token succeeds but finds nothing.
    auto by_hash = storage->session_by_token(sha256_hex(*token), now);
    ASSERT_TRUE(by_hash && *by_hash);
    EXPECT_EQ((*by_hash)->id, issued.id);
    auto by_token = storage->session_by_token(*token, now);
    ASSERT_TRUE(by_token);
    EXPECT_FALSE(*by_token) << "the token itself is never a key";

    auto bearer = [](const std::string& t) { return request_from("127.0.0.1", { { "Authorization", "Bearer " + t } }); };
    // authenticate returns both the raw token and the session row it matched.
    auto found = accounts->authenticate(bearer(*token));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->token, *token);
    EXPECT_EQ(found->session.id, issued.id);

    // end_session removes only that session; the user's second session still authenticates.
    ASSERT_TRUE(accounts->end_session(*token));
    EXPECT_FALSE(accounts->authenticate(bearer(*token)));
    EXPECT_TRUE(accounts->authenticate(bearer(other))) << "ending one session leaves the others";

    // At exactly session_lifetime after issue, the remaining session has expired.
    now = start_time + session_lifetime;
    EXPECT_FALSE(accounts->authenticate(bearer(other)));
}

TEST_F(AccountsTest, MembershipIsReadFromStorage)
{
    User ann = sign_up("ann@example.com");
    // A user without a membership gets success with an empty optional, not an error.
    auto none = accounts->membership(ann);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The plan and paid-through strings come back exactly as they were stored.
    ASSERT_TRUE(storage->set_membership(ann.id, Membership { "annual", "2026-01-31" }));
    auto annual = accounts->membership(ann);
    ASSERT_TRUE(annual && *annual);
    EXPECT_EQ((*annual)->plan, "annual");
    EXPECT_EQ((*annual)->paid_through, "2026-01-31");
}

// ---------------------------------------------------------------- rate limits

TEST_F(AccountsTest, RateLimitCountsPerAddressAndPerAccount)
{
    // A limit of 3 per minute applies separately to the remote address and to the normalised
    // account; an attempt passes only when both are under it.
    Options options;
    options.public_url = "https://accounts.example";
    options.rate_limit_per_minute = 3;
    reopen(options);

    struct Step {
        std::string address, account;
        bool allowed;
    } steps[] = {
        { "10.0.0.1", "ann@example.com", true },
        { "10.0.0.1", "ann@example.com", true },
        { "10.0.0.1", "ann@example.com", true },
        { "10.0.0.1", "ann@example.com", false },
        { "10.0.0.2", " ANN@Example.com", false }, // the same account from elsewhere
        { "10.0.0.1", "bob@example.com", false },  // the same address for another account
        { "10.0.0.3", "bob@example.com", true },
        { "10.0.0.4", "", true },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.address + " " + step.account);
        EXPECT_EQ(accounts->allow(request_from(step.address), step.account), step.allowed);
    }
    // Moving the clock a full minute starts new counts, so the address and account that were
    // refused pass again.
    now += 60'000;
    EXPECT_TRUE(accounts->allow(request_from("10.0.0.1"), "ann@example.com")) << "a new minute starts afresh";
}

// ---------------------------------------------------------------- reply helpers

TEST(ReplyHelpers, SessionCookieCarriesItsAttributes)
{
    // plain leaves TLS unset; tls sets cert and key, which adds Secure to the cookie.
    Options plain;
    Options tls;
    tls.tls_cert = "cert.pem";
    tls.tls_key = "key.pem";
    // Max-Age is in seconds, from a lifetime in milliseconds: 90'000 ms gives 90, and
    // session_lifetime gives 2592000, which is 30 days. Clearing sends an empty value with
    // Max-Age=0 and keeps the other attributes. Each call adds exactly one Set-Cookie header.
    struct Case {
        std::string name;
        std::function<void(httplib::Response&)> set;
        std::string expected;
    } cases[] = {
        { "over HTTP", [&](httplib::Response& r) { set_session_cookie(r, plain, "T0k", session_lifetime); },
            "larkspan_session=T0k; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000" },
        { "over HTTPS", [&](httplib::Response& r) { set_session_cookie(r, tls, "T0k", 90'000); },
            "larkspan_session=T0k; Path=/; HttpOnly; SameSite=Lax; Max-Age=90; Secure" },
        { "cleared", [&](httplib::Response& r) { clear_session_cookie(r, plain); },
            "larkspan_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0" },
        { "cleared over HTTPS", [&](httplib::Response& r) { clear_session_cookie(r, tls); },
            "larkspan_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Response response;
        c.set(response);
        EXPECT_EQ(response.get_header_value_count("Set-Cookie"), 1u);
        EXPECT_EQ(response.get_header_value("Set-Cookie"), c.expected);
    }
}

TEST(ReplyHelpers, CookieValueFindsTheNamedCookie)
{
    // cookie_value searches every Cookie header for the exact name, trims spaces around the value
    // and drops surrounding double quotes. A longer name with the same start, a name without '=',
    // a header of only separators, and no header at all each give an empty string.
    struct Case {
        std::vector<std::string> headers;
        std::string expected;
    } cases[] = {
        { { "larkspan_session=abc" }, "abc" },
        { { "a=1;larkspan_session=abc ; b=2" }, "abc" },
        { { "larkspan_session_old=x; larkspan_session=abc" }, "abc" },
        { { "xlarkspan_session=x" }, "" },
        { { "larkspan_session=\"abc\"" }, "abc" },
        { { "theme=dark", "larkspan_session=abc" }, "abc" },
        { { "larkspan_session" }, "" },
        { { ";;=;" }, "" },
        { {}, "" },
    };
    for (const auto& c : cases) {
        std::string shown;
        // Shows each header in brackets in the trace, so two separate headers can be told apart
        // from one joined header.
        for (const auto& header : c.headers)
            shown += "[" + header + "]";
        SCOPED_TRACE(shown);
        httplib::Request request;
        for (const auto& header : c.headers)
            request.headers.emplace("Cookie", header);
        EXPECT_EQ(cookie_value(request, session_cookie), c.expected);
    }
}

TEST(ReplyHelpers, MessagesAreJsonObjects)
{
    httplib::Response response;
    // The message holds double quotes, so the check shows the body is escaped JSON that parses
    // back to the same string.
    reply_message(response, 429, "Too many \"requests\"");
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json; charset=utf-8");
    auto body = Json::parse(response.body);
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->get("message") && body->get("message")->is_string());
    EXPECT_EQ(body->get("message")->as_string(), "Too many \"requests\"");
}

// ---------------------------------------------------------------- a broken database

// Every call fails the way a full disk or a locked file would.
class BrokenStorage : public Storage {
public:
    // Every call returns this error text, and the test asserts that it never reaches a caller.
    static constexpr const char* cause = "disk I/O error in table sessions";
    // Each override returns fail(cause), so every storage call that Accounts makes fails.
    Result<void> add_user(const User&) override { return fail(cause); }
    Result<std::optional<User>> user_by_email(std::string_view) override { return fail(cause); }
    Result<std::optional<User>> user_by_id(std::string_view) override { return fail(cause); }
    Result<std::vector<User>> users() override { return fail(cause); }
    Result<void> set_password_hash(std::string_view, std::string_view) override { return fail(cause); }
    Result<void> set_email_verified(std::string_view) override { return fail(cause); }
    Result<void> add_session(const Session&, std::string_view) override { return fail(cause); }
    Result<std::optional<Session>> session_by_token(std::string_view, Millis) override { return fail(cause); }
    Result<void> delete_session(std::string_view) override { return fail(cause); }
    Result<void> delete_user_sessions(std::string_view) override { return fail(cause); }
    Result<void> add_token(TokenKind, std::string_view, std::string_view, Millis) override { return fail(cause); }
    Result<std::optional<std::string>> take_token(TokenKind, std::string_view, Millis) override { return fail(cause); }
    Result<void> add_device_code(const DeviceCode&) override { return fail(cause); }
    Result<std::optional<DeviceCode>> device_code_by_user_code(std::string_view, Millis) override { return fail(cause); }
    Result<bool> decide_device_code(std::string_view, DeviceStatus, std::string_view, Millis) override { return fail(cause); }
    Result<std::optional<DeviceCode>> poll_device_code(std::string_view, Millis) override { return fail(cause); }
    Result<bool> consume_device_code(std::string_view) override { return fail(cause); }
    Result<SyncCopy> sync_copy(std::string_view) override { return fail(cause); }
    Result<PutResult> put_sync_copy(std::string_view, int64_t, std::string_view) override { return fail(cause); }
    Result<std::optional<Membership>> membership(std::string_view) override { return fail(cause); }
    Result<void> set_membership(std::string_view, const std::optional<Membership>&) override { return fail(cause); }
    Result<int64_t> count_attempt(std::string_view, Millis) override { return fail(cause); }
    Result<void> sweep(Millis) override { return fail(cause); }
};

TEST(AccountsOverBrokenStorage, AnswerUnavailableWithoutTheDatabaseText)
{
    BrokenStorage storage;
    RecordingMailer mailer;
    // Default options over storage where every call fails. The user is built by hand because
    // nothing can be read back.
    Accounts accounts(Options {}, storage, mailer);
    User user { "11111111-1111-4111-8111-111111111111", "ann@example.com", "Ann", "", true, 0 };

    // A call that wrongly succeeds becomes a Refusal with status 0 and the message "succeeded", so
    // both checks fail with a readable message.
    auto refusal_of = [](const auto& outcome) { return outcome ? Refusal { 0, "succeeded" } : outcome.error(); };
    // Each case is an Accounts call that reaches storage, and each must answer 503 "Service
    // unavailable" instead of the storage error text.
    struct Case {
        std::string name;
        std::function<Refusal()> call;
    } cases[] = {
        { "sign-up", [&] { return refusal_of(accounts.sign_up("ann@example.com", ann_password, "")); } },
        { "sign-in", [&] { return refusal_of(accounts.check_password("ann@example.com", ann_password)); } },
        { "reset request", [&] { return refusal_of(accounts.request_password_reset("ann@example.com", "en")); } },
        { "reset", [&] { return refusal_of(accounts.reset_password(std::string(43, 'a'), "brand new password")); } },
        { "verification", [&] { return refusal_of(accounts.verify_email(std::string(43, 'a'))); } },
        { "session", [&] { return refusal_of(accounts.issue_session(user)); } },
        { "sign-out", [&] { return refusal_of(accounts.end_session(std::string(43, 'a'))); } },
        { "device code", [&] { return refusal_of(accounts.start_device_flow()); } },
        { "device decision", [&] { return refusal_of(accounts.decide_device_code("ACDE-FGHJ", user, DeviceStatus::Approved)); } },
        { "device token", [&] { return refusal_of(accounts.poll_device_token(std::string(43, 'a'))); } },
        { "membership", [&] { return refusal_of(accounts.membership(user)); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Refusal refusal = c.call();
        EXPECT_EQ(refusal.status, 503);
        EXPECT_EQ(refusal.message, "Service unavailable");
    }
    // With storage failing, authenticate finds no session. allow refuses the attempt because it
    // could not be counted.
    EXPECT_FALSE(accounts.authenticate(request_from("127.0.0.1", { { "Authorization", "Bearer " + std::string(43, 'a') } })));
    EXPECT_FALSE(accounts.allow(request_from("127.0.0.1"), "ann@example.com")) << "an uncounted attempt is refused";
    // No call got as far as sending mail.
    EXPECT_TRUE(mailer.sent.empty());
}

}
