#include "service/mail.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/text.h"
#include "common/url.h"
#include "service/secrets.h"

namespace larkspan::service {

namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_ascii_printable(std::string_view text)
{
    for (unsigned char ch : text)
        if (ch < 0x20 || ch > 0x7e) return false;
    return true;
}

std::string base64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

// RFC 2047 encoded words, never splitting a UTF-8 sequence, folded so that no line of the header
// (the first starts with "Subject: ") passes 76 characters.
std::string encode_header_text(std::string_view text)
{
    if (is_ascii_printable(text)) return std::string(text);
    constexpr size_t max_chunk = 36; // 36 bytes → 48 Base64 characters + 12 for "=?UTF-8?B??="
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size()) {
            size_t next = end;
            text::next_code_point(text, next);
            if (next - pos > max_chunk) break;
            end = next;
        }
        if (end == pos) end = pos + 1; // cannot happen with valid UTF-8; avoids a stall on junk
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(text.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

// The address inside "Name <address>", or the whole text.
std::string bare_address(std::string_view mailbox)
{
    auto open = mailbox.rfind('<');
    auto close = mailbox.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        return std::string(mailbox.substr(open + 1, close - open - 1));
    return std::string(mailbox);
}

// "Name <address>" with a non-ASCII name encoded.
std::string from_header(std::string_view mailbox)
{
    auto open = mailbox.rfind('<');
    if (open == std::string_view::npos || open == 0) return std::string(mailbox);
    auto name = mailbox.substr(0, open);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return encode_header_text(name) + " " + std::string(mailbox.substr(open));
}

bool is_plain_address(std::string_view address)
{
    auto at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    for (unsigned char ch : address)
        if (ch <= 0x20 || ch == 0x7f || ch == '<' || ch == '>' || ch == ',' || ch == ';' || ch == '"') return false;
    return true;
}

std::string rfc5322_date(std::time_t when)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm {};
    gmtime_r(&when, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
        months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// Lines end in CRLF on the wire and in .eml files, whatever the body was written with.
std::string crlf_lines(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 40 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (ch == '\n') {
            out += "\r\n";
        } else {
            out += ch;
        }
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

// The whole message, or a refusal when a header would carry a line break.
Result<std::string> compose(const Options& options, const MailMessage& message)
{
    if (has_line_break(message.to) || has_line_break(message.subject) || has_line_break(options.mail_from))
        return fail("Mail header contains a line break");
    if (!is_plain_address(message.to)) return fail("Invalid recipient address");
    auto from_address = bare_address(options.mail_from);
    if (!is_plain_address(from_address)) return fail("Invalid sender address");

    auto id = TRY(random_hex(16));
    std::string out;
    out += "From: " + from_header(options.mail_from) + "\r\n";
    out += "To: " + message.to + "\r\n";
    out += "Subject: " + encode_header_text(message.subject) + "\r\n";
    out += "Date: " + rfc5322_date(std::time(nullptr)) + "\r\n";
    out += "Message-ID: <" + id + from_address.substr(from_address.find('@')) + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n";
    out += "\r\n";
    out += crlf_lines(message.text);
    return out;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) { }
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Each message is one file; it appears under its final name only when complete.
class OutboxMailer final : public Mailer {
public:
    OutboxMailer(Options options, std::string dir) : options_(std::move(options)), dir_(std::move(dir)) { }

    Result<void> send(const MailMessage& message) override
    {
        auto content = TRY(compose(options_, message));
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto name = std::to_string(millis) + "-" + TRY(random_hex(8)) + ".eml";
        auto final_path = dir_ + "/" + name;
        auto temp_path = final_path + ".tmp";

        Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return fail(os_error("Cannot create mail file"));
        auto written = write_all(fd.get(), content);
        if (written && ::fsync(fd.get()) != 0) written = fail(os_error("Cannot write mail file"));
        if (written && ::close(fd.release()) != 0) written = fail(os_error("Cannot write mail file"));
        if (written && ::rename(temp_path.c_str(), final_path.c_str()) != 0) written = fail(os_error("Cannot store mail file"));
        if (!written) ::unlink(temp_path.c_str());
        return written;
    }

private:
    static Result<void> write_all(int fd, std::string_view data)
    {
        while (!data.empty()) {
            auto n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(os_error("Cannot write mail file"));
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

    Options options_;
    std::string dir_;
};

Result<std::string> prepare_outbox(const Options& options)
{
    auto dir = (options.data_dir.empty() ? std::string(".") : options.data_dir) + "/outbox";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail("Cannot create " + dir + ": " + error.message());
    // Messages hold reset and verification links: owner-only, also when the folder existed.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error("Cannot secure " + dir));
    return dir;
}

struct Upload {
    std::string_view rest;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user)
{
    auto& upload = *static_cast<Upload*>(user);
    size_t n = std::min(size * count, upload.rest.size());
    std::memcpy(buffer, upload.rest.data(), n);
    upload.rest.remove_prefix(n);
    return n;
}

class SmtpMailer final : public Mailer {
public:
    SmtpMailer(Options options, std::string password, bool require_tls)
        : options_(std::move(options)), password_(std::move(password)), require_tls_(require_tls) { }

    ~SmtpMailer() override
    {
        // Scrub the credential before the memory is handed back.
        std::fill(password_.begin(), password_.end(), '\0');
    }

    Result<void> send(const MailMessage& message) override
    {
        auto content = TRY(compose(options_, message));
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return fail("Could not initialize mail client");
        auto from = "<" + bare_address(options_.mail_from) + ">";
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(
            curl_slist_append(nullptr, ("<" + message.to + ">").c_str()), curl_slist_free_all);
        if (!recipients) return fail("Could not initialize mail client");
        Upload upload {content};

        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, options_.smtp_url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str());
        curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        if (require_tls_) curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        if (!options_.smtp_user.empty()) {
            curl_easy_setopt(handle, CURLOPT_USERNAME, options_.smtp_user.c_str());
            curl_easy_setopt(handle, CURLOPT_PASSWORD, password_.c_str());
        }
        auto code = curl_easy_perform(handle);
        // libcurl's text names the failing step, never the credential or the message.
        if (code != CURLE_OK) return fail(std::string("Could not send mail: ") + curl_easy_strerror(code));
        return {};
    }

private:
    Options options_;
    std::string password_;
    bool require_tls_;
};

Result<std::string> read_password_file(const std::string& path)
{
    if (path.empty()) return std::string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Cannot read the SMTP password file " + path);
    std::ostringstream content;
    content << in.rdbuf();
    auto password = content.str();
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return password;
}

}

Result<std::unique_ptr<Mailer>> make_mailer(const Options& options)
{
    if (options.smtp_url.empty()) {
        auto dir = TRY(prepare_outbox(options));
        return std::make_unique<OutboxMailer>(options, std::move(dir));
    }

    auto parsed = url::parse(options.smtp_url);
    if (!parsed || (parsed->scheme() != "smtp" && parsed->scheme() != "smtps") || parsed->hostname().empty())
        return fail("SMTP URL must be smtp://HOST[:PORT] or smtps://HOST[:PORT]");
    std::string host = parsed->hostname();
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Plain SMTP is tolerated only to a relay on this machine; anything else must be encrypted.
    bool local = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
    bool require_tls = parsed->scheme() == "smtps" || !local;

    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto password = TRY(read_password_file(options.smtp_password_file));
    return std::make_unique<SmtpMailer>(options, std::move(password), require_tls);
}

}
