// The service's own web pages: plain server-made HTML in English and Simplified Chinese.
// Every form carries a double-submit CSRF token; no page needs a script.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/url.h"
#include "service/accounts.h"
#include "service/routes.h"
#include "service/secrets.h"

namespace larkspan::service {

namespace {

// Chooses the text column, the URL prefix and the locale for a page; add_page_routes registers
// every route once for each of the two values.
enum class Lang { En, Zh };

// One list of every text the pages show: key, English, Simplified Chinese.
#define LARKSPAN_PAGE_TEXTS(X)                                                                                      \
    X(tagline, "A local-first developer toolbox.", "本地优先的开发者工具箱。")                                      \
    X(about_local, "Every tool runs on your machine: what you paste, type or load never leaves it, and every tool "  \
                   "works without an account.",                                                                      \
        "所有工具都在你的电脑上运行：粘贴、输入或加载的内容不会离开本机，所有工具均可免登录使用。")                 \
    X(about_account, "An account only synchronises your configuration between devices: your custom tools, their "   \
                     "order and the tools you hide.",                                                                \
        "账号只用于在设备之间同步配置：自定义工具、工具顺序和隐藏的工具。")                                         \
    X(website, "Website", "官网")                                                                                    \
    X(signin, "Sign in", "登录")                                                                                     \
    X(dashboard, "My account", "账号中心")                                                                           \
    X(name, "Name", "名称")                                                                                          \
    X(email, "Email", "邮箱")                                                                                        \
    X(password, "Password", "密码")                                                                                  \
    X(signup, "Create account", "注册账号")                                                                          \
    X(password_rule, "At least 8 characters.", "至少 8 个字符。")                                                   \
    X(forgot, "Forgot password?", "忘记密码？")                                                                      \
    X(forgot_hint, "Enter your email and we will send you a link to choose a new password.",                         \
        "输入邮箱，我们会发送设置新密码的链接。")                                                                   \
    X(send_link, "Send reset link", "发送重置链接")                                                                  \
    X(reset_sent, "Password reset requested. Check your email.", "已请求重置密码，请查看邮件。")                    \
    X(verify_sent, "Check your email to verify your account.", "请查看邮件并验证账号。")                            \
    X(membership, "Membership", "会员")                                                                              \
    X(annual, "Annual supporter", "年度支持者")                                                                      \
    X(lifetime, "Lifetime supporter", "终身支持者")                                                                  \
    X(paid_through, "paid through", "有效期至")                                                                      \
    X(no_membership, "None", "无")                                                                                   \
    X(signout, "Sign out", "退出登录")                                                                               \
    X(device_title, "Device sign-in", "设备登录")                                                                    \
    X(device_hint, "Confirm this code matches the code in your Larkspan application.",                              \
        "请核对该设备码与 Larkspan 应用内显示的一致。")                                                             \
    X(device_enter, "Enter the code shown in your Larkspan application.", "请输入 Larkspan 应用中显示的设备码。")   \
    X(device_code, "Code", "设备码")                                                                                 \
    X(signed_in_as, "Signed in as", "当前账号")                                                                      \
    X(approve, "Approve", "批准")                                                                                    \
    X(deny, "Deny", "拒绝")                                                                                          \
    X(device_approved, "Device approved. You can return to the application.", "设备已批准，可以返回应用。")         \
    X(device_denied, "Request denied.", "已拒绝请求。")                                                              \
    X(reset_title, "Choose a new password", "设置新密码")                                                            \
    X(new_password, "New password", "新密码")                                                                        \
    X(repeat_password, "Repeat the new password", "再次输入新密码")                                                  \
    X(set_password, "Set password", "设置密码")                                                                      \
    X(mismatch, "The passwords do not match.", "两次输入的密码不一致。")                                             \
    X(password_changed, "Password changed. You can sign in now.", "密码已修改，现在可以登录。")                      \
    X(invalid_link, "Invalid or expired link", "链接无效或已过期")                                                   \
    X(verify_title, "Email verification", "邮箱验证")                                                                \
    X(verified, "Email verified. You can sign in now.", "邮箱已验证，现在可以登录。")                                \
    X(csrf_failed, "Your session expired. Reload the page and try again.", "会话已过期，请刷新页面后重试。")         \
    X(too_many, "Too many requests. Try again later.", "请求过于频繁，请稍后再试。")                                 \
    X(malformed, "Malformed request", "请求格式错误")                                                                \
    X(failed, "Something went wrong. Try again later.", "出错了，请稍后再试。")                                      \
    X(error, "Error", "错误")

// Each key is generated from the same list, in the same order as the table entries, so a key's
// numeric value is its row in text_table.
enum class T {
#define LARKSPAN_TEXT_KEY(key, en, zh) key,
    LARKSPAN_PAGE_TEXTS(LARKSPAN_TEXT_KEY)
#undef LARKSPAN_TEXT_KEY
};

// The size counts keys up to T::error, so error must stay the last entry of the list; a text added
// after it would give more initialisers than slots and fail to compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, static_cast<size_t>(T::error) + 1> text_table {{
#define LARKSPAN_TEXT_ENTRY(key, en, zh) {en, zh},
    LARKSPAN_PAGE_TEXTS(LARKSPAN_TEXT_ENTRY)
#undef LARKSPAN_TEXT_ENTRY
}};

// Indexes the table by the key's enum value and picks the column for the language; the view points
// into constexpr data, so it stays valid for the whole program.
std::string_view text(Lang lang, T key)
{
    const auto& entry = text_table[static_cast<size_t>(key)];
    return lang == Lang::Zh ? entry.second : entry.first;
}

// The account rules answer in English; the Chinese pages show the ones people meet in Chinese.
constexpr std::pair<std::string_view, std::string_view> refusal_table[] = {
    {"Invalid email or password", "邮箱或密码错误"},
    {"Password must be at least 8 characters", "密码至少需要 8 个字符"},
    {"Invalid email address", "邮箱地址无效"},
    {"Invalid name", "名称无效"},
    {"Name must be at most 100 characters", "名称最多 100 个字符"},
    {"An account with this email already exists", "该邮箱已注册账号"},
    {"Email not verified", "邮箱尚未验证"},
    {"Invalid or expired link", "链接无效或已过期"},
    {"This code is invalid or has expired", "设备码无效或已过期"},
    {"Service unavailable", "服务暂时不可用"},
};

// Any 429 is shown as the page's own too-many text, whatever message it carries. Otherwise Chinese
// pages look for an exact English match, e.g. "An account with this email already exists" becomes
// "该邮箱已注册账号"; English pages, and messages not in the table, show the message unchanged.
std::string refusal_text(Lang lang, const Refusal& refusal)
{
    if (refusal.status == 429) return std::string(text(lang, T::too_many));
    if (lang == Lang::Zh)
        for (const auto& [en, zh] : refusal_table)
            if (refusal.message == en) return std::string(zh);
    return refusal.message;
}

// English pages live at the root and Chinese ones under "/zh", e.g. "/signin" and "/zh/signin";
// locale gives the matching html lang and hreflang value, which is also passed on with reset
// requests.
std::string_view prefix(Lang lang) { return lang == Lang::Zh ? "/zh" : ""; }
std::string_view locale(Lang lang) { return lang == Lang::Zh ? "zh-CN" : "en"; }

// Sixteen spare bytes leave room for a few entities without growing the string.
std::string escape(std::string_view in)
{
    std::string out;
    out.reserve(in.size() + 16);
    text::append_html_escaped(out, in);
    return out;
}

// Percent-encodes a query component; "/" stays readable since it is allowed there.
std::string encode_component(std::string_view in)
{
    // Indexed by each half of a byte to write two upper-case hex digits.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : in) {
        // Unreserved characters and "/" pass through, so "/zh/dashboard" stays as it is; every
        // other byte, including each byte of a multi-byte UTF-8 character, is encoded on its own.
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'
            || ch == '_' || ch == '~' || ch == '/') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            // High four bits first, then the low four: a space (0x20) becomes "%20" and "?" (0x3F)
            // becomes "%3F".
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Sent inline in each page's style element; its exact bytes are what content_security_policy
// hashes, so any edit here changes the allowed hash with it.
constexpr std::string_view style_sheet =
    ":root{color-scheme:light dark;font-family:system-ui,sans-serif;line-height:1.5}"
    "body{margin:0 auto;max-width:34rem;padding:1.5rem}"
    "header{display:flex;justify-content:space-between;align-items:center;margin-bottom:1.5rem}"
    ".brand{font-weight:600;font-size:1.2rem;text-decoration:none;color:inherit}"
    "form{display:grid;gap:.6rem;margin:1rem 0}"
    "label{display:grid;gap:.2rem}"
    "input{font:inherit;padding:.45rem .6rem;border:1px solid #8888;border-radius:.4rem}"
    "button{font:inherit;padding:.5rem .9rem;border:1px solid #8888;border-radius:.4rem;cursor:pointer}"
    ".primary{background:#5b4bc4;border-color:#5b4bc4;color:#fff}"
    ".message{padding:.6rem .8rem;border-radius:.4rem;background:#8882}"
    ".error{background:#d3333a26}"
    ".code{font:600 2rem/1.2 ui-monospace,monospace;letter-spacing:.15em;text-align:center;margin:1rem 0}"
    "section{border-top:1px solid #8884;margin-top:1.5rem}"
    "dl{display:grid;grid-template-columns:auto 1fr;gap:.3rem 1rem}dd{margin:0}"
    ".actions{display:flex;gap:.6rem}.hint{opacity:.75;font-size:.9rem;margin:0}";

// Only this style sheet may apply: its hash goes into the page's content security policy.
const std::string& content_security_policy()
{
    // Built once, on the first call, and shared by all later responses.
    static const std::string policy = [] {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(style_sheet.data()), style_sheet.size(), digest);
        // Base64 writes four characters per three input bytes, rounded up: a 32-byte digest gives
        // 44 characters, plus one byte for the terminator EVP_EncodeBlock appends.
        char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), digest, SHA256_DIGEST_LENGTH);
        // default-src 'none' blocks scripts, images and every other resource type not named;
        // form-action 'self' keeps forms posting to this site, and frame-ancestors 'none' forbids
        // framing.
        return "default-src 'none'; style-src 'sha256-" + std::string(encoded)
            + "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
    }();
    return policy;
}

// Holds the same value as the hidden "csrf" field of every form; accept_post needs both and
// requires them to match.
constexpr std::string_view csrf_cookie = "larkspan_csrf";

// A token is what random_token makes: 43 URL-safe Base64 characters. Anything else is replaced.
bool is_token_shape(std::string_view value)
{
    // A cookie of any other length or alphabet is never used as a token, so ensure_csrf_cookie
    // issues a fresh one and accept_post refuses the post.
    if (value.size() != 43) return false;
    for (unsigned char ch : value)
        if (!std::isalnum(ch) && ch != '-' && ch != '_') return false;
    return true;
}

// Fields keep their order and may repeat; get returns the first match. accept_post refuses
// repeated names in posted bodies, but query strings are read as they come.
struct Form {
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> get(std::string_view name) const
    {
        for (const auto& [key, value] : fields)
            if (key == name) return value;
        return std::nullopt;
    }
};

// Reads the query straight from the request target: no "?" gives an empty form, and anything after
// "#" is dropped before parsing.
Form query_of(const httplib::Request& request)
{
    auto question = request.target.find('?');
    if (question == std::string::npos) return {};
    auto query = std::string_view(request.target).substr(question + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    return {url::parse_form(query)};
}

// A path on this site to return to after signing in: one leading "/" and nothing a browser
// could read as another host ("//host", "/\host") or as a header break.
std::optional<std::string> local_path(std::string_view next)
{
    // Examples: "/dashboard" passes; "" and "dashboard" fail the first check; "//host" and
    // "/\host" fail the second.
    if (next.empty() || next.size() > 2048 || next[0] != '/') return std::nullopt;
    if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return std::nullopt;
    // Spaces, control bytes, DEL, non-ASCII bytes and backslashes anywhere are refused, so only
    // already percent-encoded paths survive and none can break the Location header.
    for (unsigned char ch : next)
        if (ch <= 0x20 || ch >= 0x7f || ch == '\\') return std::nullopt;
    return std::string(next);
}

// A user code as shown: upper case, "XXXX-XXXX"; nothing for text that cannot be one.
std::optional<std::string> shown_user_code(std::string_view raw)
{
    // Dashes and spaces are skipped wherever they sit, and a ninth character or any other symbol
    // ends the attempt: "abcd efgh" gives "ABCD-EFGH", "abcd-efg" has seven characters and fails
    // the length check, and "abcd-efgh-i" fails on "i".
    std::string code;
    for (unsigned char ch : raw) {
        if (ch == '-' || ch == ' ') continue;
        if (!std::isalnum(ch) || code.size() >= 8) return std::nullopt;
        code += static_cast<char>(std::toupper(ch));
    }
    if (code.size() != 8) return std::nullopt;
    return code.substr(0, 4) + "-" + code.substr(4);
}

// Bundles one request's accounts, request, response and language; serve builds one on the stack
// per request, and its reference members must not be used after the handler returns. csrf_ settles
// one token for the whole request, so every form on a page carries the same value and the cookie
// is set at most once.
class PageRequest {
public:
    PageRequest(Accounts& accounts, const httplib::Request& request, httplib::Response& response, Lang lang)
        : accounts(accounts), request(request), response(response), lang(lang) { }

    Accounts& accounts;
    const httplib::Request& request;
    httplib::Response& response;
    Lang lang;

    std::string_view t(T key) const { return text(lang, key); }
    // Adds the page's language prefix: link("/signin") is "/zh/signin" on a Chinese page.
    std::string link(std::string_view path) const { return std::string(prefix(lang)) + std::string(path); }

    // The hidden field every form carries; sets the cookie half of the pair when it is missing.
    Result<std::string> csrf_field()
    {
        TRY(ensure_csrf_cookie());
        return "<input type=\"hidden\" name=\"csrf\" value=\"" + escape(csrf_) + "\">";
    }

    // Every page hands out the cookie, so a form reached from any of them can be submitted.
    Result<void> ensure_csrf_cookie()
    {
        // An empty csrf_ means the token for this request is not settled yet.
        if (csrf_.empty()) {
            auto existing = cookie_value(request, csrf_cookie);
            // A well-shaped cookie is kept, so forms already rendered in other pages, whose hidden
            // fields hold that value, still pass the check.
            if (is_token_shape(existing)) {
                csrf_ = existing;
            } else {
                // TRY hands a random_token failure back to the caller; csrf_field then fails and
                // the form pages answer with fail_internal.
                csrf_ = TRY(random_token());
                // HttpOnly costs nothing here: the value reaches the form through the
                // server-written hidden field, never through a script.
                std::string cookie = std::string(csrf_cookie) + "=" + csrf_ + "; Path=/; HttpOnly; SameSite=Lax";
                if (secure_cookies(accounts.options())) cookie += "; Secure";
                response.set_header("Set-Cookie", cookie);
            }
        }
        return {};
    }

    // `other` is this page's path and query without the language prefix.
    void send(int status, std::string_view title, std::string_view main, std::string_view other)
    {
        // The header links to the same page in the other language.
        Lang other_lang = lang == Lang::Zh ? Lang::En : Lang::Zh;
        std::string html;
        html.reserve(main.size() + 2048);
        html += "<!DOCTYPE html>\n<html lang=\"";
        html += lang == Lang::Zh ? "zh-CN" : "en";
        html += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                "<meta name=\"referrer\" content=\"no-referrer\"><title>";
        html += escape(title);
        // The home page's title is just "Larkspan"; every other title gets the brand suffix.
        if (title != "Larkspan") html += " · Larkspan";
        html += "</title><style>";
        html += style_sheet;
        html += "</style></head><body><header><a class=\"brand\" href=\"" + escape(link("/website")) + "\">Larkspan</a>";
        // The link is the other language's prefix plus `other`, e.g. "/zh/signin?next=…" links to
        // "/signin?next=…", escaped like every attribute here.
        html += "<nav><a href=\"" + escape(std::string(prefix(other_lang)) + std::string(other)) + "\" hreflang=\""
            + std::string(locale(other_lang)) + "\" lang=\"" + std::string(locale(other_lang)) + "\">"
            + (other_lang == Lang::Zh ? "简体中文" : "English") + "</a></nav></header><main>";
        // Inserted as given, so callers must escape any user text inside `main`.
        html += main;
        html += "</main></body></html>\n";

        (void)ensure_csrf_cookie(); // a failure here shows when a form is submitted
        // Status and headers are set after the body is built, and ensure_csrf_cookie runs before
        // them so pages without a form still hand out the cookie.
        response.status = status;
        // Pages can hold personal data or a token in their address: never cached, never framed,
        // never sent on as a referrer to another site. Not "no-referrer": browsers then send
        // "Origin: null" with the page's own forms, which the origin check must refuse.
        response.set_header("Cache-Control", "no-store");
        response.set_header("Referrer-Policy", "same-origin");
        response.set_header("X-Frame-Options", "DENY");
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("Content-Security-Policy", content_security_policy());
        response.set_content(html, "text/html; charset=utf-8");
    }

    // A page with a heading and one message, for results and failures.
    void send_message(int status, std::string_view title, std::string_view message, std::string_view other,
        std::string_view after = {})
    {
        // Statuses of 400 and above get the error style and role "alert"; lower ones role
        // "status".
        std::string main = "<h1>" + escape(title) + "</h1><p class=\"message" + (status >= 400 ? " error" : "")
            + "\" role=\"" + (status >= 400 ? "alert" : "status") + "\">" + escape(message) + "</p>";
        // `after` is raw HTML, such as paragraph_link builds, and is not escaped.
        main += after;
        send(status, title, main, other);
    }

    void redirect(const std::string& location)
    {
        // 303 makes the browser follow with a GET, so reloading the next page never resends the
        // POST; no body is set.
        response.status = 303;
        response.set_header("Location", location);
        response.set_header("Cache-Control", "no-store");
    }

    // The POST body, after the Origin and CSRF checks; answers the request itself and yields
    // nothing when one fails.
    std::optional<Form> accept_post(std::string_view other)
    {
        // Requests without an Origin header go on to the cookie check; with one, it must equal the
        // public URL's origin exactly. If the public URL does not parse, the expected origin is
        // empty and any Origin header is refused.
        if (request.has_header("Origin") && request.get_header_value("Origin") != public_origin()) {
            send_message(403, t(T::error), t(T::csrf_failed), other);
            return std::nullopt;
        }
        auto type = request.get_header_value("Content-Type");
        // Only the part before ";" counts, so "application/x-www-form-urlencoded; charset=UTF-8"
        // passes; the comparison is exact and case-sensitive.
        if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded") {
            send_message(400, t(T::error), t(T::malformed), other);
            return std::nullopt;
        }
        // A body-level parse only; the fields are checked afterwards.
        Form form {url::parse_form(request.body)};
        // Every form here names each field once; a repeated name is a forged or broken body.
        for (size_t i = 0; i < form.fields.size(); ++i)
            for (size_t j = i + 1; j < form.fields.size(); ++j)
                if (form.fields[i].first == form.fields[j].first) {
                    send_message(400, t(T::error), t(T::malformed), other);
                    return std::nullopt;
                }
        auto cookie = cookie_value(request, csrf_cookie);
        auto field = form.get("csrf");
        // The cookie must be token-shaped, the field present, and both equal under a constant-time
        // comparison, so a missing cookie, a planted odd value or a stale field all get the same
        // 403 page.
        if (!is_token_shape(cookie) || !field || !constant_time_equal(cookie, *field)) {
            send_message(403, t(T::error), t(T::csrf_failed), other);
            return std::nullopt;
        }
        return form;
    }

    void fail_internal(std::string_view other) { send_message(500, t(T::error), t(T::failed), other); }

private:
    // Parsed again on each call; only the scheme, host and port part is compared against Origin.
    std::string public_origin() const
    {
        auto parsed = url::parse(accounts.public_url());
        return parsed ? parsed->origin() : std::string();
    }

    std::string csrf_;
};

using PageHandler = void (*)(PageRequest&);

// Library exceptions (allocation, regex) end at this edge as a plain error page.
void serve(Accounts& accounts, Lang lang, const httplib::Request& request, httplib::Response& response, PageHandler handler)
{
    // The handler gets this request's PageRequest and writes the whole response through it.
    PageRequest page(accounts, request, response, lang);
    try {
        handler(page);
    } catch (const std::exception&) {
        // Drops whatever headers the handler set before throwing, such as a Location or session
        // cookie, so they do not mix with the error page; the language link then points at
        // "/website", since the failing page's own path is not known here.
        response.headers.clear();
        page.fail_internal("/website");
    }
}

// One escaped link in its own paragraph, passed as the `after` HTML of result pages.
std::string paragraph_link(const PageRequest& page, std::string_view path, T label)
{
    return "<p><a href=\"" + escape(page.link(path)) + "\">" + escape(page.t(label)) + "</a></p>";
}

// ---------------------------------------------------------------- /website

void website(PageRequest& page)
{
    std::string main = "<h1>Larkspan</h1>";
    main += "<p><strong>" + escape(page.t(T::tagline)) + "</strong></p>";
    main += "<p>" + escape(page.t(T::about_local)) + "</p>";
    main += "<p>" + escape(page.t(T::about_account)) + "</p>";
    // Both links carry the language prefix; the dashboard redirects to sign-in when no session is
    // present.
    main += "<p class=\"actions\"><a href=\"" + escape(page.link("/signin")) + "\">" + escape(page.t(T::signin))
        + "</a><a href=\"" + escape(page.link("/dashboard")) + "\">" + escape(page.t(T::dashboard)) + "</a></p>";
    page.send(200, "Larkspan", main, "/website");
}

// ---------------------------------------------------------------- /signin

struct SigninView {
    // Shown above the forms; is_error picks the error style and role "alert".
    std::string message;
    bool is_error = false;
    // Echoed back into the inputs after a refusal so the visitor need not retype them; passwords
    // are never echoed.
    std::string email, name;
    // An already checked local path, carried through every form as a hidden field.
    std::optional<std::string> next;
};

void send_signin(PageRequest& page, int status, const SigninView& view)
{
    // Without a token the forms could never be submitted, so a failure ends in the 500 page
    // instead.
    auto csrf = page.csrf_field();
    if (!csrf) return page.fail_internal("/signin");
    // The same hidden fields go into all three forms, so each one submits both the token and
    // "next".
    std::string hidden = *csrf;
    if (view.next) hidden += "<input type=\"hidden\" name=\"next\" value=\"" + escape(*view.next) + "\">";
    // All three forms post to one address; the hidden "action" field tells signin_post which one
    // was sent.
    auto action = escape(page.link("/signin"));
    auto email = escape(view.email);

    std::string main = "<h1>" + escape(page.t(T::signin)) + "</h1>";
    if (!view.message.empty())
        main += std::string("<p class=\"message") + (view.is_error ? " error\" role=\"alert\">" : "\" role=\"status\">")
            + escape(view.message) + "</p>";
    main += "<form method=\"post\" action=\"" + action + "\">" + hidden
        + "<input type=\"hidden\" name=\"action\" value=\"signin\">"
          "<label>"
        + escape(page.t(T::email)) + "<input type=\"email\" name=\"email\" autocomplete=\"username\" required value=\"" + email
        + "\"></label><label>" + escape(page.t(T::password))
        + "<input type=\"password\" name=\"password\" autocomplete=\"current-password\" required></label>"
          "<button class=\"primary\" type=\"submit\">"
        + escape(page.t(T::signin)) + "</button></form>";

    main += "<section><h2>" + escape(page.t(T::signup)) + "</h2><form method=\"post\" action=\"" + action + "\">" + hidden
        + "<input type=\"hidden\" name=\"action\" value=\"signup\"><label>" + escape(page.t(T::name))
        + "<input type=\"text\" name=\"name\" autocomplete=\"name\" maxlength=\"200\" value=\"" + escape(view.name)
        + "\"></label><label>" + escape(page.t(T::email))
        + "<input type=\"email\" name=\"email\" autocomplete=\"email\" required value=\"" + email + "\"></label><label>"
        + escape(page.t(T::password))
        + "<input type=\"password\" name=\"password\" autocomplete=\"new-password\" minlength=\"8\" required></label>"
          "<p class=\"hint\">"
        + escape(page.t(T::password_rule)) + "</p><button type=\"submit\">" + escape(page.t(T::signup))
        + "</button></form></section>";

    main += "<section><h2>" + escape(page.t(T::forgot)) + "</h2><p class=\"hint\">" + escape(page.t(T::forgot_hint))
        + "</p><form method=\"post\" action=\"" + action + "\">" + hidden
        + "<input type=\"hidden\" name=\"action\" value=\"reset\"><label>" + escape(page.t(T::email))
        + "<input type=\"email\" name=\"email\" autocomplete=\"email\" required value=\"" + email
        + "\"></label><button type=\"submit\">" + escape(page.t(T::send_link)) + "</button></form></section>";

    // The language link keeps the destination, e.g. "/signin?next=/dashboard".
    std::string other = "/signin";
    if (view.next) other += "?next=" + encode_component(*view.next);
    page.send(status, page.t(T::signin), main, other);
}

void signin_get(PageRequest& page)
{
    SigninView view;
    // A "next" that local_path refuses is dropped without notice, and sign-in then goes to the
    // dashboard.
    if (auto next = query_of(page.request).get("next")) view.next = local_path(*next);
    send_signin(page, 200, view);
}

// Starts the session and goes on to where the visitor was headed.
void finish_signin(PageRequest& page, const User& user, const SigninView& view)
{
    // A failure re-shows the sign-in page with the refusal's status and text, keeping the entered
    // email, name and destination.
    auto token = page.accounts.issue_session(user);
    if (!token) return send_signin(page, token.error().status, SigninView {refusal_text(page.lang, token.error()), true, view.email, view.name, view.next});
    set_session_cookie(page.response, page.accounts.options(), *token, session_lifetime);
    // "next" was checked by local_path and gets no language prefix; without it the visitor goes to
    // the dashboard in the page's language.
    page.redirect(view.next ? *view.next : page.link("/dashboard"));
}

void signin_post(PageRequest& page)
{
    // accept_post has already answered when it yields nothing.
    auto form = page.accept_post("/signin");
    if (!form) return;
    auto action = form->get("action");
    auto email = form->get("email");
    SigninView view;
    // Read before the other checks, so every later re-shown form keeps the destination.
    if (auto next = form->get("next")) view.next = local_path(*next);
    if (!action || !email) return page.send_message(400, page.t(T::error), page.t(T::malformed), "/signin");
    view.email = *email;
    // The page status follows the refusal, e.g. 429 when limited.
    auto refuse = [&](const Refusal& refusal) {
        view.message = refusal_text(page.lang, refusal);
        view.is_error = true;
        send_signin(page, refusal.status, view);
    };
    // refusal_text turns any 429 into the too-many text, so the message given here is only a
    // placeholder.
    auto too_many = [&] { refuse(Refusal {429, std::string(page.t(T::too_many))}); };

    if (*action == "signin") {
        auto password = form->get("password");
        if (!password) return page.send_message(400, page.t(T::error), page.t(T::malformed), "/signin");
        // The limit is checked before the password, per client address and email, so blocked
        // attempts never reach the password check.
        if (!page.accounts.allow(page.request, *email)) return too_many();
        auto user = page.accounts.check_password(*email, *password);
        if (!user) return refuse(user.error());
        return finish_signin(page, *user, view);
    }
    if (*action == "signup") {
        auto password = form->get("password");
        auto name = form->get("name");
        if (!password || !name) return page.send_message(400, page.t(T::error), page.t(T::malformed), "/signin");
        view.name = *name;
        if (!page.accounts.allow(page.request, *email)) return too_many();
        auto user = page.accounts.sign_up(*email, *password, *name);
        if (!user) return refuse(user.error());
        // With verification on no session starts: the page confirms in status 200 and clears the
        // name, keeping the email for a later sign-in.
        if (page.accounts.options().email_verification) {
            view.message = page.t(T::verify_sent);
            view.name.clear();
            return send_signin(page, 200, view);
        }
        return finish_signin(page, *user, view);
    }
    if (*action == "reset") {
        if (!page.accounts.allow(page.request, *email)) return too_many();
        auto requested = page.accounts.request_password_reset(*email, locale(page.lang));
        // The same reply whether or not the address has an account.
        if (!requested && requested.error().status == 429) return too_many();
        view.message = page.t(T::reset_sent);
        return send_signin(page, 200, view);
    }
    // Any other "action" value is malformed.
    page.send_message(400, page.t(T::error), page.t(T::malformed), "/signin");
}

// ---------------------------------------------------------------- /dashboard

void dashboard_get(PageRequest& page)
{
    auto signed_in = page.accounts.authenticate(page.request);
    // E.g. on a Chinese page the visitor goes to "/zh/signin?next=/zh/dashboard", since
    // encode_component leaves "/" as it is.
    if (!signed_in) return page.redirect(page.link("/signin") + "?next=" + encode_component(page.link("/dashboard")));
    const User& user = signed_in->user;

    std::string membership_text;
    // Three outcomes: a lookup error shows "—", no membership shows "None", and an active one
    // shows its plan.
    auto membership = page.accounts.membership(user);
    if (!membership) {
        membership_text = "—";
    } else if (!*membership) {
        membership_text = page.t(T::no_membership);
    } else {
        const auto& active = **membership;
        // Any plan other than "annual" is shown as lifetime.
        membership_text = page.t(active.plan == "annual" ? T::annual : T::lifetime);
        if (!active.paid_through.empty())
            membership_text += " · " + std::string(page.t(T::paid_through)) + " " + active.paid_through;
    }

    auto csrf = page.csrf_field();
    if (!csrf) return page.fail_internal("/dashboard");
    std::string main = "<h1>" + escape(page.t(T::dashboard)) + "</h1><dl>";
    main += "<dt>" + escape(page.t(T::name)) + "</dt><dd>" + escape(user.name) + "</dd>";
    main += "<dt>" + escape(page.t(T::email)) + "</dt><dd>" + escape(user.email) + "</dd>";
    main += "<dt>" + escape(page.t(T::membership)) + "</dt><dd>" + escape(membership_text) + "</dd></dl>";
    // Sign-out is a POST with the token, so a link or image from elsewhere cannot end the session.
    main += "<form method=\"post\" action=\"" + escape(page.link("/dashboard/sign-out")) + "\">" + *csrf
        + "<button type=\"submit\">" + escape(page.t(T::signout)) + "</button></form>";
    page.send(200, page.t(T::dashboard), main, "/dashboard");
}

void signout_post(PageRequest& page)
{
    // Both sign-out routes land here; a failed check leaves the session as it was.
    if (!page.accept_post("/dashboard")) return;
    // Whether or not a session was found, or ending it failed, the cookie is cleared and the
    // visitor sent to sign-in.
    if (auto signed_in = page.accounts.authenticate(page.request)) (void)page.accounts.end_session(signed_in->token);
    clear_session_cookie(page.response, page.accounts.options());
    page.redirect(page.link("/signin"));
}

// ---------------------------------------------------------------- /device

std::string device_path(const std::optional<std::string>& code)
{
    // The code comes from shown_user_code, so it holds only letters, digits and one "-" and needs
    // no encoding in the query.
    return code ? "/device?user_code=" + *code : std::string("/device");
}

// With a code the page shows it read-only and posts it in a hidden field; without one it asks for
// it in a text input.
void send_device(PageRequest& page, int status, const User& user, const std::optional<std::string>& code, std::string_view error)
{
    auto csrf = page.csrf_field();
    if (!csrf) return page.fail_internal("/device");
    std::string main = "<h1>" + escape(page.t(T::device_title)) + "</h1>";
    if (!error.empty()) main += "<p class=\"message error\" role=\"alert\">" + escape(error) + "</p>";
    main += "<p class=\"hint\">" + escape(page.t(T::signed_in_as)) + " " + escape(user.email) + "</p>";
    main += "<form method=\"post\" action=\"" + escape(page.link("/device")) + "\">" + *csrf;
    if (code) {
        main += "<p>" + escape(page.t(T::device_hint)) + "</p><p class=\"code\">" + escape(*code)
            + "</p><input type=\"hidden\" name=\"user_code\" value=\"" + escape(*code) + "\">";
    } else {
        main += "<p>" + escape(page.t(T::device_enter)) + "</p><label>" + escape(page.t(T::device_code))
            + "<input type=\"text\" name=\"user_code\" autocomplete=\"off\" autocapitalize=\"characters\" "
              "spellcheck=\"false\" maxlength=\"9\" placeholder=\"XXXX-XXXX\" required></label>";
    }
    // Both buttons share the name "decision"; the browser sends only the value of the one pressed.
    main += "<div class=\"actions\"><button class=\"primary\" type=\"submit\" name=\"decision\" value=\"approve\">"
        + escape(page.t(T::approve)) + "</button><button type=\"submit\" name=\"decision\" value=\"deny\">"
        + escape(page.t(T::deny)) + "</button></div></form>";
    page.send(status, page.t(T::device_title), main, device_path(code));
}

void device_get(PageRequest& page)
{
    std::optional<std::string> code;
    // An unreadable code is dropped and the page asks for one instead.
    if (auto raw = query_of(page.request).get("user_code")) code = shown_user_code(*raw);
    auto signed_in = page.accounts.authenticate(page.request);
    if (!signed_in)
        return page.redirect(page.link("/signin") + "?next=" + encode_component(page.link(device_path(code))));
    send_device(page, 200, signed_in->user, code, {});
}

void device_post(PageRequest& page)
{
    auto form = page.accept_post("/device");
    if (!form) return;
    auto raw_code = form->get("user_code");
    auto decision = form->get("decision");
    // Only the two values the buttons send are accepted.
    if (!raw_code || !decision || (*decision != "approve" && *decision != "deny"))
        return page.send_message(400, page.t(T::error), page.t(T::malformed), "/device");
    // Normalised only for showing it again; the raw text goes to decide_device_code below.
    auto code = shown_user_code(*raw_code);
    auto signed_in = page.accounts.authenticate(page.request);
    if (!signed_in)
        return page.redirect(page.link("/signin") + "?next=" + encode_component(page.link(device_path(code))));

    // Guessing user codes from a signed-in account is slowed like guessing passwords.
    if (!page.accounts.allow(page.request, signed_in->user.email))
        return send_device(page, 429, signed_in->user, code, page.t(T::too_many));
    // Denial goes through the same call, only with a different status.
    bool approve = *decision == "approve";
    auto decided = page.accounts.decide_device_code(*raw_code, signed_in->user, approve ? DeviceStatus::Approved : DeviceStatus::Denied);
    // A refusal re-shows the page with the code and its text, e.g. "设备码无效或已过期" on a Chinese page.
    if (!decided) return send_device(page, decided.error().status, signed_in->user, code, refusal_text(page.lang, decided.error()));
    page.send_message(200, page.t(T::device_title), page.t(approve ? T::device_approved : T::device_denied), "/device");
}

// ---------------------------------------------------------------- /reset-password

void send_reset_form(PageRequest& page, int status, const std::string& token, std::string_view error)
{
    // The token is only placed in the hidden field here; it is checked when the form is posted.
    auto csrf = page.csrf_field();
    if (!csrf) return page.fail_internal("/reset-password");
    std::string main = "<h1>" + escape(page.t(T::reset_title)) + "</h1>";
    if (!error.empty()) main += "<p class=\"message error\" role=\"alert\">" + escape(error) + "</p>";
    main += "<form method=\"post\" action=\"" + escape(page.link("/reset-password")) + "\">" + *csrf
        + "<input type=\"hidden\" name=\"token\" value=\"" + escape(token) + "\"><label>" + escape(page.t(T::new_password))
        + "<input type=\"password\" name=\"password\" autocomplete=\"new-password\" minlength=\"8\" required></label><label>"
        + escape(page.t(T::repeat_password))
        + "<input type=\"password\" name=\"confirm\" autocomplete=\"new-password\" minlength=\"8\" required></label>"
          "<p class=\"hint\">"
        + escape(page.t(T::password_rule)) + "</p><button class=\"primary\" type=\"submit\">"
        + escape(page.t(T::set_password)) + "</button></form>";
    // The language link leaves the token out: it belongs only in the mailed link and the form.
    page.send(status, page.t(T::reset_title), main, "/reset-password");
}

void reset_get(PageRequest& page)
{
    // An empty or missing token shows the invalid-link page at once; any other value gets the
    // form.
    auto token = query_of(page.request).get("token");
    if (!token || token->empty())
        return page.send_message(400, page.t(T::reset_title), page.t(T::invalid_link), "/reset-password",
            paragraph_link(page, "/signin", T::signin));
    send_reset_form(page, 200, *token, {});
}

void reset_post(PageRequest& page)
{
    auto form = page.accept_post("/reset-password");
    if (!form) return;
    auto token = form->get("token");
    auto password = form->get("password");
    auto confirm = form->get("confirm");
    if (!token || !password || !confirm)
        return page.send_message(400, page.t(T::error), page.t(T::malformed), "/reset-password");
    // A mismatch is answered before the rate check and before the account code sees the token.
    if (*password != *confirm) return send_reset_form(page, 400, *token, page.t(T::mismatch));
    // Limited per client address only, since no account is known from a token.
    if (!page.accounts.allow(page.request)) return send_reset_form(page, 429, *token, page.t(T::too_many));
    auto reset = page.accounts.reset_password(*token, *password);
    if (!reset) {
        // A refused token leaves nothing to retry with; a refused password keeps the form.
        if (reset.error().message == text(Lang::En, T::invalid_link))
            return page.send_message(400, page.t(T::reset_title), page.t(T::invalid_link), "/reset-password",
                paragraph_link(page, "/signin", T::signin));
        return send_reset_form(page, reset.error().status, *token, refusal_text(page.lang, reset.error()));
    }
    // The new password takes effect at once, and the page only links to sign-in; no session
    // starts.
    page.send_message(200, page.t(T::reset_title), page.t(T::password_changed), "/reset-password",
        paragraph_link(page, "/signin", T::signin));
}

// ---------------------------------------------------------------- /verify-email

void verify_get(PageRequest& page)
{
    // The link click itself verifies: one GET with the mailed token, no form and no CSRF check.
    auto token = query_of(page.request).get("token");
    if (!token || token->empty())
        return page.send_message(400, page.t(T::verify_title), page.t(T::invalid_link), "/verify-email");
    auto verified = page.accounts.verify_email(*token);
    // A refusal keeps its own status and, on Chinese pages, its translated text.
    if (!verified)
        return page.send_message(verified.error().status, page.t(T::verify_title), refusal_text(page.lang, verified.error()),
            "/verify-email", paragraph_link(page, "/signin", T::signin));
    page.send_message(200, page.t(T::verify_title), page.t(T::verified), "/verify-email", paragraph_link(page, "/signin", T::signin));
}

// One page route: method, path without the language prefix, and handler.
struct Route {
    const char* method;
    const char* path;
    PageHandler handler;
};

// Two paths lead to the same sign-out handler; the order here does not matter, as each path and
// method pair appears once.
constexpr Route page_routes[] = {
    {"GET", "/website", website},
    {"GET", "/signin", signin_get},
    {"POST", "/signin", signin_post},
    {"GET", "/dashboard", dashboard_get},
    {"POST", "/dashboard/sign-out", signout_post},
    {"POST", "/signout", signout_post},
    {"GET", "/device", device_get},
    {"POST", "/device", device_post},
    {"GET", "/reset-password", reset_get},
    {"POST", "/reset-password", reset_post},
    {"GET", "/verify-email", verify_get},
};

}

void add_page_routes(httplib::Server& server, Accounts& accounts)
{
    // Two languages and eleven routes give twenty-two registrations, e.g. "/device" and
    // "/zh/device".
    for (Lang lang : {Lang::En, Lang::Zh}) {
        for (const Route& route : page_routes) {
            std::string path = std::string(prefix(lang)) + route.path;
            // `accounts` is captured by reference, so it must outlive the server; the language and
            // handler are copied, not the loop variable.
            auto handler = [&accounts, lang, page = route.handler](const httplib::Request& request, httplib::Response& response) {
                serve(accounts, lang, request, response, page);
            };
            // Every method other than "GET" is registered as a POST route.
            if (std::string_view(route.method) == "GET") server.Get(path, handler);
            else server.Post(path, handler);
        }
    }
}

}
