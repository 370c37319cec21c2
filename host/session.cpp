/*
 * Stores the signed-in session as a small JSON file in an owner-only "auth" directory and
 * completes the device-authorization login that creates it. complete_login asks the service's
 * token endpoint for a token, checks that token by fetching the session's user, takes the expiry
 * from the clock, and passes the result to write_session, which writes a temporary file and
 * renames it over "session.json". read_session reopens and reparses that file on every call and
 * rejects it once the clock reaches its expiry; clear_session removes it. Every expiry decision
 * asks the SessionFile clock, so tests can fix the time.
 */
#include "host/session.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/random.h"
#include "common/text.h"

namespace larkspan::host {

namespace fs = std::filesystem;

namespace {

// The one name shared by write_session, read_session and clear_session; temporary files use a
// "session-" prefix instead.
constexpr std::string_view file_name = "session.json";
// Used when the token reply has no usable "expires_in": one hour in milliseconds.
constexpr uint64_t default_lifetime_ms = 3'600'000;
// Longer device codes are refused before any network request is made.
constexpr size_t max_device_code = 256;

// Turns an errno value into a failure carrying the system's message for it; the default reads
// errno at the call, so it must be called before anything else can change errno.
std::unexpected<Error> os_error(int code = errno) { return fail(std::system_category().message(code)); }

// Owns one POSIX descriptor and closes it on destruction; a negative value owns nothing, which is
// what a failed open returns.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, so a failure to close (a delayed write error) is seen.
    bool close()
    {
        // Marking the object empty first keeps the destructor from closing the same number again,
        // even when this close fails.
        int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// 16 bytes from the kernel's random source, formatted by random::uuid_v4_from; gives each
// temporary session file a name no other write shares.
Result<std::string> uuid_v4()
{
    unsigned char b[16];
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked, or be interrupted by EINTR, so the loop asks
    // again until all 16 are filled.
    while (filled < sizeof b) {
        auto n = ::getrandom(b + filled, sizeof b - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        filled += static_cast<size_t>(n);
    }
    return random::uuid_v4_from(std::string(reinterpret_cast<const char*>(b), sizeof b));
}

// write may take only part of the buffer; the view is shortened by what was written until nothing
// remains, and EINTR retries.
Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The members of a JSON object text with their raw value texts, in the order written and with
// repeats kept (parsing into a Json value would merge them). `text` must already parse as an object.
std::vector<std::pair<std::string, std::string_view>> raw_members(std::string_view text)
{
    std::vector<std::pair<std::string, std::string_view>> members;
    // Starts just past the opening brace; the scan relies on the precondition that text is a valid
    // object and checks no bounds.
    size_t i = text.find('{') + 1;
    auto skip_space = [&] {
        while (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r') ++i;
    };
    // Leaves i just past the closing quote, stepping over each escaped character so an escaped
    // quote does not end the string.
    auto skip_string = [&] {
        for (++i; text[i] != '"'; ++i)
            if (text[i] == '\\') ++i;
        ++i;
    };
    for (;;) {
        skip_space();
        if (text[i] == '}') break;
        size_t key_start = i;
        skip_string();
        // The key's raw text, quotes included, is parsed as JSON so escapes in it are decoded; a
        // key that does not parse becomes the empty string.
        auto key = Json::parse(text.substr(key_start, i - key_start));
        skip_space();
        ++i; // ':'
        skip_space();
        size_t value_start = i;
        // Walks to the comma or closing brace that ends the value at depth 0; strings are skipped
        // whole so brackets or commas inside them do not count. In {"a":[1,2],"b":3} the value of
        // "a" ends at the comma after "]".
        for (int depth = 0;;) {
            char c = text[i];
            if (c == '"') {
                skip_string();
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) break;
            ++i;
        }
        auto value = text.substr(value_start, i - value_start);
        // Whitespace before the delimiter is dropped so the value text parses on its own.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\n' || value.back() == '\r'))
            value.remove_suffix(1);
        members.emplace_back(key ? key->as_string() : std::string(), value);
        if (text[i] == ',') ++i;
    }
    return members;
}

// The value when it is a JSON string whose decoded content is valid UTF-8; a number, null or any
// other type gives nothing.
std::optional<std::string> text_value(std::string_view raw)
{
    auto value = Json::parse(raw);
    // A lone surrogate escape is not text of its own.
    if (!value || !value->is_string() || !text::is_valid_utf8(value->as_string())) return std::nullopt;
    return value->as_string();
}

// An unsigned 64-bit integer written as digits only: no sign, fraction or exponent.
std::optional<uint64_t> unsigned_value(std::string_view raw)
{
    uint64_t n = 0;
    // from_chars reports an error on overflow, so "18446744073709551616" is refused; requiring the
    // end at the last character refuses "12.5" or "1e3", where parsing stops at '.' or 'e'.
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    if (raw.empty() || raw.front() == '-' || ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
    return n;
}

// Any member order is accepted and unknown members are ignored; a missing or repeated member, or a
// value of the wrong type, is not a session.
std::optional<Session> parse_session(std::string_view text)
{
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto parsed = Json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::optional<std::string> token, user_id;
    std::optional<uint64_t> expires_at;
    // Members come from the raw text, not the parsed value, so a repeated key is still seen; two
    // "token" members make the whole file not a session.
    for (auto const& [key, raw] : raw_members(text)) {
        if (key == "token") {
            // The assignment runs only when no token was seen yet; a second occurrence or a
            // non-string value returns nothing.
            if (token || !(token = text_value(raw))) return std::nullopt;
        } else if (key == "userId") {
            if (user_id || !(user_id = text_value(raw))) return std::nullopt;
        } else if (key == "expiresAt") {
            if (expires_at || !(expires_at = unsigned_value(raw))) return std::nullopt;
        }
    }
    if (!token || !user_id || !expires_at) return std::nullopt;
    return Session {std::move(*token), std::move(*user_id), *expires_at};
}

std::string serialise(const Session& session)
{
    // Fixed member order; append_quoted escapes the strings so the output parses back through
    // parse_session.
    std::string out = "{\"token\":";
    json::append_quoted(out, session.token);
    out += ",\"userId\":";
    json::append_quoted(out, session.user_id);
    out += ",\"expiresAt\":" + std::to_string(session.expires_at) + "}";
    return out;
}

std::optional<std::string> read_regular_file(const fs::path& path)
{
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the path is refused before opening.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // O_NOFOLLOW: a link put in place after the look is still not followed. O_NONBLOCK: nor does a
    // FIFO swapped in hold the reader; the fstat below refuses it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The opened file is checked again, since the path may have changed between lstat and open.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // Reads to end of file with no size limit.
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// Clamps instead of wrapping: now plus a huge lifetime gives the maximum, a session whose expiry
// the clock never reaches.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b; }

// `expires_in` counts only as a whole, non-negative number of seconds.
uint64_t lifetime_ms(const Json& token_reply)
{
    // A missing or non-numeric value gives the one-hour default; so do 1.5 or -1, while 900 gives
    // 900000.
    auto const* seconds = token_reply.get("expires_in");
    if (!seconds || !seconds->is_number()) return default_lifetime_ms;
    double s = seconds->as_number();
    if (!std::isfinite(s) || s < 0 || s != std::floor(s)) return default_lifetime_ms;
    // Seconds at or above this would overflow when multiplied by 1000, so they saturate instead.
    constexpr double max_seconds = static_cast<double>(std::numeric_limits<uint64_t>::max() / 1000);
    if (s >= max_seconds) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(s) * 1000;
}

std::optional<Json> json_of(const HttpReply& reply)
{
    // A body that is not valid UTF-8 is refused before parsing.
    if (!text::is_valid_utf8(reply.body)) return std::nullopt;
    auto parsed = Json::parse(reply.body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}

std::optional<uint64_t> epoch_milliseconds(std::chrono::system_clock::time_point time)
{
    auto since = time.time_since_epoch();
    // A time before 1970 has no unsigned value; read_session then finds no session and
    // complete_login fails.
    if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Result<void> secure_dir(const fs::path& directory)
{
    std::error_code ec;
    // An existing directory is not an error for create_directories.
    fs::create_directories(directory, ec);
    if (ec) return fail(ec.message());
    // chmod runs even when the directory existed, so a looser mode left from before is narrowed to
    // owner-only.
    if (::chmod(directory.c_str(), 0700) != 0) return os_error();
    return {};
}

Result<fs::path> private_dir(const fs::path& data_directory)
{
    // An empty path would make "auth" relative to the working directory, so it is refused.
    if (data_directory.empty()) return fail("The host data directory is unknown");
    auto directory = data_directory / "auth";
    TRY(secure_dir(directory));
    return directory;
}

Result<void> write_session(const fs::path& directory, const Session& session)
{
    // Secured again in case the directory was removed or its mode widened after private_dir.
    TRY(secure_dir(directory));
    // A random name for each write, so concurrent writers never share a temporary file; O_EXCL
    // fails rather than reuse an existing one.
    auto temporary = directory / ("session-" + TRY(uuid_v4()) + ".tmp");
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return os_error();

    // Every step after open runs in this lambda, so any failure takes the single cleanup path
    // below.
    auto written = [&]() -> Result<void> {
        // The umask can only take permissions away, and the file must still be readable by its owner.
        if (::fchmod(fd.get(), 0600) != 0) return os_error();
        TRY(write_all(fd.get(), serialise(session)));
        // The data reaches the disk before the rename shows it under the real name, so a crash
        // leaves the old file or the complete new one.
        if (::fsync(fd.get()) != 0) return os_error();
        // Closing before the rename turns a delayed write error into a failure while the old file
        // is still in place.
        if (!fd.close()) return os_error();
        if (::rename(temporary.c_str(), (directory / file_name).c_str()) != 0) return os_error();
        return {};
    }();
    if (!written) {
        // The failure text already came from errno; errno is saved around unlink so the caller
        // still sees the original code.
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return written;
    }
    // The rename is only durable once the directory is synced. The new session is in place either
    // way, so a directory that cannot be synced does not turn a stored session into a failure.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
    return {};
}

std::optional<Session> read_session(const SessionFile& file)
{
    // private_dir also creates and secures the directory, so reading can leave an empty "auth"
    // directory behind.
    auto directory = private_dir(file.data_directory);
    if (!directory) return std::nullopt;
    auto text = read_regular_file(*directory / file_name);
    if (!text) return std::nullopt;
    auto session = parse_session(*text);
    if (!session) return std::nullopt;
    auto now = epoch_milliseconds(file.clock());
    // An expiry equal to now counts as expired: expires_at 1000 at now 1000 gives nothing.
    if (!now || session->expires_at <= *now) return std::nullopt;
    return session;
}

Result<void> clear_session(const SessionFile& file)
{
    auto directory = TRY(private_dir(file.data_directory));
    // ENOENT counts as success, so clearing twice works.
    if (::unlink((directory / file_name).c_str()) != 0 && errno != ENOENT) return os_error();
    return {};
}

Result<Json> complete_login(std::string_view device_code, const SessionFile& file, const Backend& backend)
{
    if (device_code.size() > max_device_code) return fail("Invalid device code");
    auto base = TRY(api_base(backend));
    auto http = TRY(client(backend));

    // Resolved against the checked base, so the request keeps the scheme and host that api_base
    // accepted.
    auto token_url = url::parse("/api/auth/device/token", &base);
    if (!token_url) return fail("Backend unavailable");
    Json grant(JsonObject {
        {"client_id", "larkspan-desktop"},
        {"device_code", std::string(device_code)},
        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
    });
    auto token_reply = http.send({"POST", token_url->href(), std::nullopt, grant.stringify()});
    // Only a reply that never began counts as unavailable; an Unreadable or TooLarge reply falls
    // through to "Invalid login response".
    if (!token_reply && token_reply.error() == HttpFailure::Unavailable) return fail("Backend unavailable");
    auto tokens = token_reply ? json_of(*token_reply) : std::nullopt;
    if (!tokens) return fail("Invalid login response");

    // A non-2xx reply carrying authorization_pending or slow_down means the user has not approved
    // yet and the caller polls again; any other error ends the login.
    if (token_reply->status < 200 || token_reply->status > 299) {
        auto const* error = tokens->get("error");
        if (error && error->is_string() && (error->as_string() == "authorization_pending" || error->as_string() == "slow_down"))
            return Json(JsonObject {{"pending", true}});
        return fail("Device authorization expired or denied");
    }
    auto const* access_token = tokens->get("access_token");
    if (!access_token || !access_token->is_string()) return fail("Session token missing");

    auto session_url = url::parse("/api/auth/get-session", &base);
    if (!session_url) return fail("Could not verify session");
    // The new token is sent as bearer, so a token the service does not accept yields no user id
    // and nothing is stored.
    auto session_reply = http.send({"GET", session_url->href(), access_token->as_string(), std::nullopt});
    if (!session_reply && session_reply.error() == HttpFailure::Unavailable) return fail("Could not verify session");
    auto verified = session_reply ? json_of(*session_reply) : std::nullopt;
    if (!verified) return fail("Invalid session response");
    auto const* user = verified->get("user");
    auto const* user_id = user ? user->get("id") : nullptr;
    if (!user_id || !user_id->is_string()) return fail("User missing");

    auto now = epoch_milliseconds(file.clock());
    if (!now) return fail("Invalid system time");
    // Now 5'000 with expires_in 60 gives expires_at 65'000; without a usable expires_in it is
    // 3'605'000.
    Session session {access_token->as_string(), user_id->as_string(), saturating_add(*now, lifetime_ms(*tokens))};

    auto directory = TRY(private_dir(file.data_directory));
    // Stored only after both replies were checked; a failed write is returned as the error.
    TRY(write_session(directory, session));
    return Json(JsonObject {{"pending", false}});
}

}
