// Drives the real larkspan-service program over loopback HTTP: every route with its failures, the device
// flow, sessions, the sync rule under concurrency, CORS, release files, the admin subcommands, and what
// the database and the log must never hold.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "common/json.h"
#include "packages/package.h"
#include "service/accounts.h"
#include "service/options.h"
#include "service/secrets.h"
#include "tests/support/packages.h"
#include "tests/support/service_backends.h"

// Declared here for posix_spawn in spawn(), so every child program runs with the test process's
// own environment.
extern char** environ;

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::package_with;

// Built from a build-time macro; both start() and admin() spawn this same program, the first as
// the server and the second with a subcommand.
const std::string service_binary = LARKSPAN_BINARY_DIR "/larkspan-service";
// The grant_type that poll_token() always sends; DeviceFlowDeniedExpiredAndUnknown swaps in
// another value to see the token route refuse it.
const std::string device_grant = "urn:ietf:params:oauth:grant-type:device_code";
// 1024 * 1024 = 1048576 bytes. The body of exactly this size must still be read, and anything
// longer is expected to get 413.
constexpr size_t max_body = 1024 * 1024;

// Reads the whole file as bytes. A file that cannot be opened leaves the stream failed, so the
// iterator range is empty and the result is "".
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are created first, so the release fixtures can be written into nested folders
// such as releases/official.
void write_file(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A parse failure does not throw. It gives a string value holding at most the first 200
// characters, so an EXPECT_EQ against an object fails and prints what actually came back.
Json parse_json(const std::string& text)
{
    auto parsed = Json::parse(text);
    return parsed ? *parsed : Json("<not JSON: " + text.substr(0, 200) + ">");
}

// Gives "" both when the key is absent and when its value is not a string. Callers therefore treat
// an empty result as "not there".
std::string text_of(const Json& value, std::string_view key)
{
    const Json* member = value.get(key);
    return member && member->is_string() ? member->as_string() : std::string();
}

// The member at `path` (a copy), or a string naming what is missing so comparisons fail readably.
Json at(const Json& value, std::initializer_list<std::string_view> path)
{
    const Json* current = &value;
    for (auto key : path) {
        current = current->get(key);
        // The first missing key stops the walk. The marker string names that key, so a later
        // comparison or is_object check fails with a readable value.
        if (!current) return Json("<missing " + std::string(key) + ">");
    }
    return *current;
}

// Gives "" for a missing path or a non-string value. The marker that at() returns for a missing
// key is recognised by its "<missing " prefix and is also mapped to "".
std::string text_at(const Json& value, std::initializer_list<std::string_view> path)
{
    Json found = at(value, path);
    return found.is_string() && !found.as_string().starts_with("<missing ") ? found.as_string() : std::string();
}

// Gives -1 when the value is absent or not a number. Revisions start at 0, so -1 never equals an
// expected revision.
double number_at(const Json& value, std::initializer_list<std::string_view> path)
{
    Json found = at(value, path);
    return found.is_number() ? found.as_number() : -1;
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// The cast to unsigned char keeps bytes above 127 in the range std::tolower accepts. Only ASCII
// letters change case.
std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Percent-encodes every byte except letters, digits and the four marks - _ . ~, always using
// upper-case hex. For example "a b@c" becomes "a%20b%40c"; a space becomes %20, never '+'.
std::string url_encode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // std::isalnum is given an unsigned char, so multi-byte UTF-8 input is encoded byte by
        // byte, for example 0xC3 becomes %C3.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string html_unescape(std::string text)
{
    // &amp; comes last on purpose. "&amp;lt;" has no "&lt;" inside it, so the earlier passes leave
    // it alone, and the last pass turns it into "&lt;". That keeps it from decoding twice into
    // "<".
    static const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    // Each entity is replaced everywhere before the next one is tried. Every search starts again
    // at the beginning of the text, which is already shorter after each replacement.
    for (auto [entity, plain] : entities)
        for (size_t at; (at = text.find(entity)) != std::string::npos;)
            text.replace(at, std::strlen(entity), plain);
    return text;
}

// The client library hands Location out percent-decoded ("?next=/device?user_code=..."); a browser
// sends it on as it came, so each query value is encoded again.
std::string reencode_query(const std::string& location)
{
    // The split happens at the first '?' only. Example: "/signin?next=/device?user_code=ABCD-EFGH"
    // keeps "/signin?", and the single pair becomes "next=%2Fdevice%3Fuser_code%3DABCD-EFGH"
    // because the value is split at its first '='.
    auto question = location.find('?');
    // A location without a query is sent unchanged.
    if (question == std::string::npos) return location;
    std::string out = location.substr(0, question + 1);
    std::string_view query = std::string_view(location).substr(question + 1);
    bool first = true;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        out += (first ? "" : "&") + url_encode(pair.substr(0, eq));
        // A pair without '=' keeps only its encoded name. Pairs keep their order, joined by '&'.
        if (eq != std::string_view::npos) out += "=" + url_encode(pair.substr(eq + 1));
        first = false;
    }
    return out;
}

// One HTTP reply, kept whole so tests can look at status, headers and body.
struct Reply {
    int status = 0; // 0: no reply at all
    std::string body;
    httplib::Headers headers;

    // Parses the body on each call. A body that is not JSON turns into the readable marker string
    // from parse_json.
    Json json() const { return parse_json(body); }
    // The headers form a multimap, so this returns the first value for the name, or "" when there
    // is none.
    std::string header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
    // Collects every Set-Cookie line in the order httplib stores them. A reply may set several
    // cookies, for example the session and a CSRF cookie.
    std::vector<std::string> set_cookies() const
    {
        std::vector<std::string> all;
        for (auto [at, end] = headers.equal_range("Set-Cookie"); at != end; ++at)
            all.push_back(at->second);
        return all;
    }
    // The value a Set-Cookie of this reply gives `name`, or "" when none does.
    std::string cookie(std::string_view name) const
    {
        // The value runs from the first '=' to the first ';'. With no ';' at all, find gives npos,
        // the length wraps to a huge count, and substr clamps it to the end of the line.
        for (auto const& line : set_cookies()) {
            auto eq = line.find('=');
            if (eq != std::string::npos && std::string_view(line).substr(0, eq) == name)
                return line.substr(eq + 1, line.find(';') - eq - 1);
        }
        return {};
    }
};

// A failed request leaves status 0 with an empty body and no headers. Tests read that as "no reply
// at all".
Reply to_reply(const httplib::Result& result)
{
    Reply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.headers = result->headers;
    return reply;
}

// A browser's cookie store for one site, enough for the service's own cookies.
struct Cookies {
    // Keyed by cookie name. A std::map makes header() list the names in sorted order, whatever
    // order the service set them in.
    std::map<std::string, std::string> values;

    // Applies each Set-Cookie line of the reply in turn. Lines without '=' are skipped, and
    // attributes after the first ';' are ignored, apart from the Max-Age check below.
    void take(const Reply& reply)
    {
        for (auto const& line : reply.set_cookies()) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string name = line.substr(0, eq);
            std::string value = line.substr(eq + 1, line.find(';') - eq - 1);
            // Only two signs count as the service deleting a cookie: an empty value, or
            // "max-age=0" anywhere in the line, in any case. Either one drops the cookie from the
            // jar, as a browser would.
            if (value.empty() || contains(lower(line), "max-age=0"))
                values.erase(name);
            else
                values[name] = value;
        }
    }
    // Builds the Cookie request header as "a=1; b=2". An empty jar gives "", so callers can always
    // send the header.
    std::string header() const
    {
        std::string out;
        for (auto const& [name, value] : values)
            out += (out.empty() ? "" : "; ") + name + "=" + value;
        return out;
    }
};

// A form of a served page: where it goes, its named fields with their values, and its buttons.
struct Form {
    // The form's action attribute as written, after unescaping. It may be empty, relative or
    // absolute; submit() normalises it.
    std::string action;
    // Named fields in page order, hidden ones included. Submit and checkbox/radio inputs are left
    // out, and the pairs are sent in this order.
    std::vector<std::pair<std::string, std::string>> fields;
    struct Button {
        std::string name, value, label;
    };
    std::vector<Button> buttons;
    // The names of password inputs. These names are also in fields, so fill-ins go through set().
    std::vector<std::string> password_fields;
    // The inner markup of the form. Tests search it, for example for a password input.
    std::string html;

    bool has_field(std::string_view name) const
    {
        for (auto const& field : fields)
            if (field.first == name) return true;
        return false;
    }
    // Overwrites the first field with this name, or appends one at the end when none has it.
    void set(const std::string& name, const std::string& value)
    {
        for (auto& field : fields)
            if (field.first == name) {
                field.second = value;
                return;
            }
        fields.emplace_back(name, value);
    }
    // Searches each button's visible label first, then its value. The first button in page order
    // that matches wins; nullptr means none matched.
    const Button* button(const std::regex& label) const
    {
        for (auto const& b : buttons)
            if (std::regex_search(b.label, label) || std::regex_search(b.value, label)) return &b;
        return nullptr;
    }
};

// Reads name=value pairs written with double quotes, single quotes or no quotes. Names are
// lower-cased and values HTML-unescaped. When an attribute appears twice, the later one wins.
// Example: `type="password" name=pw` gives {name: pw, type: password}.
std::map<std::string, std::string> attributes(const std::string& tag)
{
    // Attributes without a value, such as `required`, do not match and are not reported.
    static const std::regex attribute(R"re(([a-zA-Z_:][-a-zA-Z0-9_:.]*)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
    std::map<std::string, std::string> out;
    for (std::sregex_iterator at(tag.begin(), tag.end(), attribute), end; at != end; ++at) {
        const auto& m = *at;
        out[lower(m[1].str())] = html_unescape(m[2].matched ? m[2].str() : m[3].matched ? m[3].str() : m[4].str());
    }
    return out;
}

// A regex scan rather than a full HTML parser. Each <form> ends at its first </form> because the
// match is lazy, and inputs, selects, textareas and buttons are looked for only inside that span.
std::vector<Form> forms_of(const std::string& html)
{
    // Case-insensitive, so <FORM> and <form> are both found.
    static const std::regex form_re(R"re(<form\b([^>]*)>([\s\S]*?)</form>)re", std::regex::icase);
    static const std::regex input_re(R"re(<(input|textarea|select)\b([^>]*)>)re", std::regex::icase);
    static const std::regex button_re(R"re(<button\b([^>]*)>([\s\S]*?)</button>)re", std::regex::icase);
    static const std::regex tags(R"re(<[^>]*>)re");
    std::vector<Form> forms;
    for (std::sregex_iterator at(html.begin(), html.end(), form_re), end; at != end; ++at) {
        Form form;
        form.action = attributes((*at)[1].str())["action"];
        form.html = (*at)[2].str();
        // Reuses the outer end iterator; a default-constructed sregex_iterator is the end for any
        // range.
        for (std::sregex_iterator in(form.html.begin(), form.html.end(), input_re); in != end; ++in) {
            auto attrs = attributes((*in)[2].str());
            auto type = lower(attrs["type"]);
            // A named field with no value attribute gets "" here, because attrs["value"] inserts
            // an empty string. A textarea contributes only its value attribute, not its inner
            // text.
            if (attrs.count("name") && type != "submit" && type != "checkbox" && type != "radio")
                form.fields.emplace_back(attrs["name"], attrs["value"]);
            if (attrs.count("name") && type == "password") form.password_fields.push_back(attrs["name"]);
            // A submit input becomes a button whose label is its value, since an input has no
            // inner text.
            if (type == "submit") form.buttons.push_back({attrs["name"], attrs["value"], attrs["value"]});
        }
        for (std::sregex_iterator b(form.html.begin(), form.html.end(), button_re); b != end; ++b) {
            auto attrs = attributes((*b)[1].str());
            // A <button> element's label is its inner markup with every tag removed, so
            // `<button><b>Approve</b></button>` is labelled "Approve".
            form.buttons.push_back({attrs["name"], attrs["value"], std::regex_replace((*b)[2].str(), tags, "")});
        }
        forms.push_back(std::move(form));
    }
    return forms;
}

// Joins the fields as name=value pairs with '&', both sides percent-encoded by url_encode, the way
// an application/x-www-form-urlencoded body is sent.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string body;
    for (auto const& [name, value] : fields)
        body += (body.empty() ? "" : "&") + url_encode(name) + "=" + url_encode(value);
    return body;
}

// A spawned program with its standard output on a pipe and its standard error in a file.
struct Child {
    // -1 means the program could not be started; spawn() leaves it that way on any failure.
    pid_t pid = -1;
    int out = -1; // read end of standard output
};

// args[0] must be a path: posix_spawn does not search PATH. Standard input comes from stdin_fd
// when it is 0 or more, otherwise from /dev/null.
Child spawn(const std::vector<std::string>& args, const fs::path& stderr_file, int stdin_fd)
{
    Child child;
    int out_pipe[2];
    // O_CLOEXEC keeps both pipe ends out of unrelated children. The dup2 onto descriptor 1 below
    // makes a copy without that flag, so only the child's standard output stays open across exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The write end becomes the child's standard output. Its original descriptor is closed on exec
    // by O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Appending means a restart keeps writing into the same log file. Mode 0600 applies only when
    // the file is created.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (auto const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The child's environment is this process's environ, so variables such as LARKSPAN_E2E and any
    // database settings reach it too.
    int failed = ::posix_spawn(&child.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    // The parent's write end was closed just above in both cases, so reads on the read end see
    // end-of-file once the child exits. On failure the read end is closed as well, and pid -1
    // reports it.
    if (failed) {
        ::close(out_pipe[0]);
        child.pid = -1;
        return child;
    }
    child.out = out_pipe[0];
    return child;
}

// Waits for the child to end, up to `limit`; its exit status, or -1 when it had to be killed.
int wait_exit(pid_t pid, std::chrono::seconds limit)
{
    // Polls without blocking every 20 ms until the deadline. A child still running then is killed
    // with SIGKILL and reaped, so no zombie is left behind.
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A death by signal is mapped to 128 plus the signal number, the shell's convention. SIGTERM
    // is 15, so a service that simply died of it would give 143; stop() == 0 therefore needs the
    // service to catch SIGTERM and exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "YYYY-MM-DD" of now + `ahead`, in UTC.
std::string utc_date(std::chrono::system_clock::duration ahead)
{
    // Rounds the time down to the UTC day. For example, now + 30 days at 23:00 gives the date of
    // that 30th day.
    auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + ahead);
    std::chrono::year_month_day ymd(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
        static_cast<unsigned>(ymd.day()));
    return text;
}

struct AdminRun {
    // -1 when the command could not be spawned or had to be killed. Otherwise it holds the exit
    // status from wait_exit.
    int exit = -1;
    std::string out, err;
};

struct Account {
    std::string id, email, password, token; // token: the session cookie's value
};

// Parameterised by backend, so each TEST_P runs once per backend. database_ is empty for SQLite,
// whose file lives in the data folder.
class ServiceE2E : public ::testing::TestWithParam<test::Backend> {
protected:
    void SetUp() override
    {
        // Without LARKSPAN_E2E set, every test in the suite is skipped rather than failed.
        if (!std::getenv("LARKSPAN_E2E")) GTEST_SKIP() << "end-to-end only";
        // Prepares this test's database for the backend: a PostgreSQL URI, or empty for SQLite.
        database_ = test::database_for(GetParam());
        // Stops the set-up when database_for recorded a failure, before any folder or process is
        // created.
        ASSERT_FALSE(HasFailure());
        // An admin command that exits before reading its standard input must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        // mkdtemp fills the XXXXXX in place, which is why pattern.data() is passed. Each test gets
        // its own root folder for data, logs and releases.
        std::string pattern = (fs::temp_directory_path() / "larkspan-service-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        data_ = root_ / "data";
        log_ = root_ / "service.log";
    }

    void TearDown() override
    {
        // Stops the service only when one is still running. A test that called stop() itself has
        // already set pid to -1.
        if (child_.pid > 0) {
            EXPECT_EQ(stop(), 0) << "SIGTERM must stop the service cleanly";
        }
        if (!root_.empty()) {
            // The log is printed only when the test has failed, and it must be read before
            // remove_all deletes it.
            if (HasFailure()) std::cerr << "service log:\n" << read_file(log_) << "\n";
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    // Starts the service on a free loopback port over the fixture's data folder.
    void start(std::vector<std::string> extra = {})
    {
        // Remembered so that restart() brings the service back with the same extra flags.
        extra_ = extra;
        // Port 0 lets the kernel pick a free port. The real port is then read from the banner line
        // below.
        std::vector<std::string> args {service_binary, "--listen", "127.0.0.1:0", "--data", data_.string()};
        args.insert(args.end(), database_args().begin(), database_args().end());
        args.insert(args.end(), extra.begin(), extra.end());
        // -1 as stdin_fd gives the service /dev/null as standard input. Its standard error is
        // appended to the log file.
        child_ = spawn(args, log_, -1);
        ASSERT_GT(child_.pid, 0) << "cannot start " << service_binary;
        std::string first;
        // Waits up to 60 seconds for the first complete line on standard output, polling every 200
        // ms. Chunks are collected until a newline arrives.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!contains(first, "\n") && std::chrono::steady_clock::now() < deadline) {
            pollfd ready {child_.out, POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(child_.out, buffer, sizeof buffer);
            // End-of-file or a read error means the service closed its output, usually because it
            // exited. The banner check below then fails and shows the log.
            if (n <= 0) break;
            first.append(buffer, static_cast<size_t>(n));
        }
        // Anything printed later must not fill the pipe and block the service.
        drain_ = std::thread([fd = child_.out] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) { }
            ::close(fd);
        });
        static const std::regex banner(R"(^Larkspan account service at (http://127\.0\.0\.1:(\d+))\n)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(first, m, banner)) << "first line: " << first << "\nlog:\n" << read_file(log_);
        public_url_ = m[1].str();
        port_ = std::stoi(m[2].str());
        // The client always connects to the loopback address directly; public_url_ is used only to
        // read and rewrite links.
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(60, 0);
        // Turns off httplib's own encoding of paths, so a path goes out exactly as written. The
        // traversal cases such as "%2e%2e" rely on this, and reencode_query does its own encoding.
        client_->set_url_encode(false);
    }

    // SIGTERM; the exit status.
    int stop()
    {
        ::kill(child_.pid, SIGTERM);
        // Waits up to 60 seconds. A service still running then is killed, and stop() returns -1.
        int code = wait_exit(child_.pid, 60s);
        child_.pid = -1;
        // Joined only after the process has ended. Its exit closes the pipe, so the drain thread's
        // read returns 0 and the thread finishes.
        if (drain_.joinable()) drain_.join();
        client_.reset();
        return code;
    }

    void restart()
    {
        // A failed stop ends restart() here, without starting the service again.
        ASSERT_EQ(stop(), 0);
        start(extra_);
    }

    AdminRun admin(std::vector<std::string> args, const std::string& input = {})
    {
        // Runs against the same data folder and database as the service, so what the command
        // writes is seen by the running service at once.
        std::vector<std::string> full {service_binary, "--data", data_.string()};
        full.insert(full.end(), database_args().begin(), database_args().end());
        full.insert(full.end(), args.begin(), args.end());
        int in_pipe[2];
        // The write end stays in this process. The read end becomes the command's standard input.
        EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
        fs::path err_file = root_ / "admin.err";
        // spawn() appends to the stderr file, so removing it first makes run.err hold only this
        // command's output.
        fs::remove(err_file);
        Child child = spawn(full, err_file, in_pipe[0]);
        ::close(in_pipe[0]);
        AdminRun run;
        if (child.pid <= 0) {
            ::close(in_pipe[1]);
            ADD_FAILURE() << "cannot start the admin command";
            return run;
        }
        // Used to feed a password line. Closing the write end right after gives the command
        // end-of-file. SIGPIPE is ignored in SetUp, so a command that exits without reading makes
        // write() fail here instead of killing the test.
        if (!input.empty()) {
            EXPECT_EQ(::write(in_pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        }
        ::close(in_pipe[1]);
        // Standard output is read to end-of-file before waiting. A command that prints a lot can
        // never block on a full pipe while the test waits for it to exit.
        char buffer[4096];
        for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;)
            run.out.append(buffer, static_cast<size_t>(n));
        ::close(child.out);
        // The command gets 120 seconds before it is killed, which gives an exit code of -1.
        run.exit = wait_exit(child.pid, 120s);
        run.err = read_file(err_file);
        return run;
    }

    Reply send(const std::string& method, const std::string& path, const std::string& body = {},
        httplib::Headers headers = {}, const std::string& content_type = "application/json")
    {
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.headers = std::move(headers);
        // A POST or PUT always carries a body and Content-Type, even an empty one. This is how the
        // malformed-body test sends "empty" as JSON. GET and OPTIONS send nothing unless a body is
        // given.
        if (!body.empty() || method == "POST" || method == "PUT") {
            request.body = body;
            // An empty content_type sends no Content-Type header at all.
            if (!content_type.empty()) request.headers.emplace("Content-Type", content_type);
        }
        auto result = client_->send(request);
        // A connection or timeout failure is recorded as a test failure, and the Reply has status
        // 0.
        if (!result) ADD_FAILURE() << method << " " << path << ": no reply (" << httplib::to_string(result.error()) << ")";
        return to_reply(result);
    }
    Reply get(const std::string& path, httplib::Headers headers = {}) { return send("GET", path, {}, std::move(headers)); }
    Reply post(const std::string& path, const std::string& body, httplib::Headers headers = {})
    {
        return send("POST", path, body, std::move(headers));
    }
    Reply post(const std::string& path, const Json& body, httplib::Headers headers = {})
    {
        return post(path, body.stringify(), std::move(headers));
    }

    static httplib::Headers with_cookie(const std::string& token)
    {
        // The cookie name comes from the service's own header, so a renamed cookie is picked up
        // without changing the tests.
        return {{"Cookie", std::string(service::session_cookie) + "=" + token}};
    }
    static httplib::Headers with_bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    Account sign_up(const std::string& email, const std::string& password = "correct horse", const std::string& name = "Ann")
    {
        // On a refused sign-up the Account comes back with an empty id and token, and the EXPECTs
        // below record the failure without stopping the test.
        Account account {"", email, password, ""};
        auto reply = post("/api/auth/sign-up/email", Json(JsonObject {{"email", email}, {"password", password}, {"name", name}}));
        EXPECT_EQ(reply.status, 200) << reply.body;
        account.id = text_at(reply.json(), {"user", "id"});
        account.token = reply.cookie(service::session_cookie);
        EXPECT_FALSE(account.id.empty()) << reply.body;
        EXPECT_FALSE(account.token.empty()) << "sign-up sets the session cookie";
        return account;
    }

    Reply sign_in(const std::string& email, const std::string& password)
    {
        return post("/api/auth/sign-in/email", Json(JsonObject {{"email", email}, {"password", password}}));
    }

    Reply get_session(httplib::Headers headers) { return get("/api/auth/get-session", std::move(headers)); }

    std::vector<fs::path> outbox() const
    {
        std::vector<fs::path> mails;
        // Mails are the .eml files in data/outbox. A missing folder means no mail yet, not an
        // error.
        if (fs::exists(data_ / "outbox"))
            for (auto const& entry : fs::directory_iterator(data_ / "outbox"))
                if (entry.path().extension() == ".eml") mails.push_back(entry.path());
        // Sorted by path. token_from_mail takes the last matching mail in that order as the
        // newest.
        std::sort(mails.begin(), mails.end());
        return mails;
    }

    // The token of the link to `page` in the newest mail of the outbox that was written to `to`.
    std::string token_from_mail(const std::string& to, const std::string& page)
    {
        const std::regex link(std::regex_replace(public_url_ + page, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)")
            + R"(\?token=([A-Za-z0-9_-]+))");
        std::string token;
        for (auto const& mail : outbox()) {
            std::string text = read_file(mail);
            std::smatch m;
            // A mail counts when `to` appears anywhere in its text. A later match overwrites an
            // earlier one, and "" means no mail had the link.
            if (contains(text, to) && std::regex_search(text, m, link)) token = m[1].str();
        }
        return token;
    }

    // Runs one UPDATE on the running service's database (WAL lets a second writer in), binding
    // ?1 to a time one second ago and ?2 to `text`; the number of rows changed.
    int move_into_the_past(const std::string& statement, const std::string& text)
    {
        if (GetParam() == test::Backend::Postgres) return move_into_the_past_in_postgres(statement, text);
        // Opened without SQLITE_OPEN_CREATE, so a missing database file fails here instead of
        // quietly creating an empty one.
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << database();
            sqlite3_close(db);
            return -1;
        }
        // Waits up to 10 seconds while the service holds a write lock, instead of failing at once
        // with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* update = nullptr;
        int changed = -1;
        if (sqlite3_prepare_v2(db, statement.c_str(), -1, &update, nullptr) == SQLITE_OK) {
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
            // ?1 is milliseconds since the epoch minus 1000, which is always a moment already
            // past. ?2 is bound as text and copied by SQLite (SQLITE_TRANSIENT).
            sqlite3_bind_int64(update, 1, now.count() - 1000);
            sqlite3_bind_text(update, 2, text.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(update) == SQLITE_DONE) changed = sqlite3_changes(db);
        }
        if (changed < 0) ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(update);
        sqlite3_close(db);
        return changed;
    }

    int move_into_the_past_in_postgres(std::string statement, const std::string& text)
    {
        // Rewrites SQLite's numbered parameters into PostgreSQL's: "?1" becomes "$1". In the
        // replacement, "$$" is a literal '$' and "$1" is the captured digit. Only single-digit
        // numbers are handled.
        statement = std::regex_replace(statement, std::regex(R"(\?(\d))"), "$$$1");
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        std::string past = std::to_string(now.count() - 1000);
        const char* values[] = {past.c_str(), text.c_str()};
        // Connects to the same schema the service uses, given by database_.
        PGconn* conn = PQconnectdb(database_.c_str());
        int changed = -1;
        // Both values go as text with no declared types, so PostgreSQL infers the type from the
        // statement, for example a bigint for expires_at.
        PGresult* result = PQexecParams(conn, statement.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
        // For an UPDATE, PQcmdTuples gives the number of changed rows as text, for example "1".
        if (PQresultStatus(result) == PGRES_COMMAND_OK) changed = std::atoi(PQcmdTuples(result));
        else ADD_FAILURE() << statement << ": " << PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
        return changed;
    }

    // Every value of every table of the service, as text, one per line.
    std::string dump_tables()
    {
        std::string dump;
        if (GetParam() == test::Backend::Postgres) {
            PGconn* conn = PQconnectdb(database_.c_str());
            // Lists only the tables of the current schema, which is the service's schema for this
            // test.
            PGresult* tables = PQexec(conn, "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()");
            EXPECT_EQ(PQresultStatus(tables), PGRES_TUPLES_OK) << PQerrorMessage(conn);
            for (int t = 0; t < PQntuples(tables); ++t) {
                // The table name is quoted as an identifier, with embedded double quotes doubled.
                // Each value is taken in text form; a NULL comes out as an empty string.
                std::string quoted = "\"" + std::regex_replace(std::string(PQgetvalue(tables, t, 0)), std::regex("\""), "\"\"") + "\"";
                PGresult* rows = PQexec(conn, ("SELECT * FROM " + quoted).c_str());
                for (int r = 0; r < PQntuples(rows); ++r)
                    for (int column = 0; column < PQnfields(rows); ++column)
                        dump += std::string(PQgetvalue(rows, r, column)) + "\n";
                PQclear(rows);
            }
            PQclear(tables);
            PQfinish(conn);
            return dump;
        }
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        std::vector<std::string> tables;
        sqlite3_stmt* list = nullptr;
        // sqlite_master lists every table, SQLite's own internal tables included, so nothing the
        // service stored is skipped.
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &list, nullptr), SQLITE_OK);
        while (sqlite3_step(list) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
        sqlite3_finalize(list);
        EXPECT_FALSE(tables.empty());
        for (auto const& table : tables) {
            std::string quoted = "\"" + std::regex_replace(table, std::regex("\""), "\"\"") + "\"";
            sqlite3_stmt* rows = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + quoted).c_str(), -1, &rows, nullptr), SQLITE_OK) << table;
            while (sqlite3_step(rows) == SQLITE_ROW)
                for (int column = 0; column < sqlite3_column_count(rows); ++column) {
                    // A value is read as bytes with its exact length, so embedded NULs do not cut
                    // it short. Numbers come out in their text form. A NULL gives a null pointer
                    // and adds only the newline.
                    const void* bytes = sqlite3_column_blob(rows, column);
                    if (bytes) dump.append(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(rows, column)));
                    dump += '\n';
                }
            sqlite3_finalize(rows);
        }
        sqlite3_close(db);
        return dump;
    }

    // "--database URI" for the PostgreSQL runs; nothing for SQLite in the data folder.
    const std::vector<std::string>& database_args()
    {
        // Built once and cached. PostgreSQL runs get the URI and a pool of 4 connections, and both
        // the service and the admin commands use these same arguments.
        if (database_args_.empty() && !database_.empty()) database_args_ = {"--database", database_, "--database-pool", "4"};
        return database_args_;
    }

    // The page at `path` as a browser holding `cookies` sees it: the service's cookies are kept and
    // its redirects followed.
    Reply browse(const std::string& path, Cookies& cookies)
    {
        auto reply = get(path, {{"Cookie", cookies.header()}});
        cookies.take(reply);
        return follow(std::move(reply), cookies);
    }

    Reply follow(Reply reply, Cookies& cookies)
    {
        // Follows at most 5 redirects. The loop stops at the first reply outside 3xx, and after
        // five hops the last redirect itself is returned.
        for (int hops = 0; hops < 5 && reply.status >= 300 && reply.status < 400; ++hops) {
            std::string location = reply.header("Location");
            // An absolute Location on the service's own base URL is reduced to its path. Any other
            // absolute URL fails the test.
            if (location.starts_with(public_url_)) location = location.substr(public_url_.size());
            if (!location.starts_with("/")) {
                ADD_FAILURE() << "redirect away from the service: " << location;
                break;
            }
            // Each hop sends the jar as it is after the previous reply. Any cookies the hop sets
            // are taken before the next one.
            reply = get(reencode_query(location), {{"Cookie", cookies.header()}});
            cookies.take(reply);
        }
        return reply;
    }

    // Submits `form` of the page at `page_path` as a same-origin browser would, pressing `button`.
    Reply submit(const std::string& page_path, const Form& form, const Form::Button* button, Cookies& cookies)
    {
        auto fields = form.fields;
        // A pressed button's name and value go after the other fields, as a browser sends them.
        // Without a button, or with an unnamed one, only the fields are sent.
        if (button && !button->name.empty()) fields.emplace_back(button->name, button->value);
        // An empty action posts back to the page itself. An absolute action on the service is cut
        // down to its path, and a bare "device" becomes "/device".
        std::string action = form.action.empty() ? page_path : form.action;
        if (action.starts_with(public_url_)) action = action.substr(public_url_.size());
        if (!action.starts_with("/")) action = "/" + action;
        // Origin and Referer name the service itself, so the request looks same-origin. Whether a
        // CSRF check passes then depends only on the cookies in the jar and the form's token.
        auto reply = send("POST", action, form_body(fields),
            {{"Cookie", cookies.header()}, {"Origin", public_url_}, {"Referer", public_url_ + page_path}},
            "application/x-www-form-urlencoded");
        cookies.take(reply);
        return follow(std::move(reply), cookies);
    }

    // Opens the device page for `user_code` as the signed-in owner of `session_token` and presses the
    // button whose label matches `decision`; the reply to the form.
    Reply decide_on_device_page(const std::string& verification_uri_complete, const std::string& user_code,
        const std::string& session_token, const std::regex& decision, Cookies* jar = nullptr)
    {
        Cookies own;
        Cookies& cookies = jar ? *jar : own;
        // The session cookie is planted before the page is fetched. Any CSRF cookie the page sets
        // lands in the same jar, which submit() then sends back.
        cookies.values[service::session_cookie] = session_token;
        // Assumes the link begins with this instance's public_url_. The two-instance test rewrites
        // it before calling.
        std::string path = verification_uri_complete.substr(public_url_.size());
        auto page = browse(path, cookies);
        EXPECT_EQ(page.status, 200) << page.body;
        // Tries at most two pages. On the first, a form without the decision button (for example
        // one that asks for the code) is submitted, and the page it leads to is searched again.
        for (int step = 0; step < 2; ++step) {
            for (auto& form : forms_of(page.body)) {
                for (auto& field : form.fields)
                    if (contains(lower(field.first), "code") && field.second.empty()) field.second = user_code;
                if (auto button = form.button(decision)) return submit(path, form, button, cookies);
            }
            // A page that first asks for the code: fill it in and submit, then decide on the next page.
            auto all = forms_of(page.body);
            // A page without any form cannot lead further, so the search stops and the failure
            // below is recorded.
            if (all.empty()) break;
            page = submit(path, all.front(), nullptr, cookies);
        }
        ADD_FAILURE() << "no form with the decision button on the device page:\n" << page.body;
        // An empty Reply, status 0, so the caller's status checks fail as well.
        return {};
    }

    struct DeviceCodeReply {
        Json json;
        std::string device_code, user_code, complete;
    };
    DeviceCodeReply device_code()
    {
        // Always asks as the client "larkspan-desktop"; DeviceCodeReply tests other client ids by
        // hand.
        auto reply = post("/api/auth/device/code", Json(JsonObject {{"client_id", "larkspan-desktop"}}));
        EXPECT_EQ(reply.status, 200) << reply.body;
        DeviceCodeReply out {reply.json(), "", "", ""};
        out.device_code = text_of(out.json, "device_code");
        out.user_code = text_of(out.json, "user_code");
        out.complete = text_of(out.json, "verification_uri_complete");
        return out;
    }
    Reply poll_token(const std::string& device_code, const std::string& client_id = "larkspan-desktop")
    {
        // The body always has all three members. Tests change only client_id or device_code.
        return post("/api/auth/device/token",
            Json(JsonObject {{"client_id", client_id}, {"device_code", device_code}, {"grant_type", device_grant}}));
    }

    // The SQLite file the service keeps in its data folder. It is used only on the SQLite backend.
    fs::path database() const { return data_ / "service.db"; }
    std::string database_; // the PostgreSQL URI of this test's schema; empty for SQLite
    std::vector<std::string> database_args_;

    // root_ is removed whole in TearDown. data_ and log_ are moved to another place by the
    // two-instance fixture.
    fs::path root_, data_, log_;
    // The extra flags of the last start(), replayed by restart().
    std::vector<std::string> extra_;
    Child child_;
    std::thread drain_;
    std::string public_url_;
    int port_ = 0;
    // Created by start() and reset by stop(), so calling a request helper while the service is
    // down would go through a null pointer.
    std::unique_ptr<httplib::Client> client_;
};

LARKSPAN_ON_EACH_BACKEND(ServiceE2E);


// ---------------------------------------------------------------------------------------------------------
// Sign-in methods, accounts and sessions

TEST_P(ServiceE2E, ProvidersAndSocialSignInWithoutAProvider)
{
    // Without any provider configured, the providers route reports both social providers off and
    // e-mail sign-in on. A social sign-in for either of them gets a fixed 400 message.
    start();
    auto providers = get("/api/auth/providers");
    EXPECT_EQ(providers.status, 200);
    // Compared as parsed JSON, so member order and spacing in the reply do not matter, but any
    // extra member does.
    EXPECT_EQ(providers.json(), parse_json(R"({"google":false,"github":false,"emailVerification":false,"emailEnabled":true})"));
    EXPECT_TRUE(contains(providers.header("Content-Type"), "application/json")) << providers.header("Content-Type");

    for (const char* provider : {"google", "github"}) {
        auto social = post("/api/auth/sign-in/social",
            Json(JsonObject {{"provider", provider}, {"callbackURL", "http://127.0.0.1:5173/"}}));
        EXPECT_EQ(social.status, 400) << provider;
        EXPECT_EQ(social.json(), parse_json(R"({"message":"This login provider is not configured."})")) << provider;
    }
}

TEST_P(ServiceE2E, SignUpSignsInAndRefusesBadInput)
{
    // Checks sign-up's reply, its session cookie, and each way it can be refused.
    start();
    auto created = post("/api/auth/sign-up/email",
        Json(JsonObject {{"email", "Ann@Example.org"}, {"password", "12345678"}, {"name", "Ann Lee"}}));
    ASSERT_EQ(created.status, 200) << created.body;
    const Json user = at(created.json(), {"user"});
    ASSERT_TRUE(user.is_object()) << created.body;
    EXPECT_FALSE(text_of(user, "id").empty());
    EXPECT_EQ(text_of(user, "name"), "Ann Lee");
    EXPECT_EQ(text_of(user, "email"), "ann@example.org");
    // Exactly id, name and email: three members. Anything else in the user object fails here.
    EXPECT_EQ(user.as_object().size(), 3u) << "no hash or other inner field: " << user.stringify();

    std::string cookie_line;
    for (auto const& line : created.set_cookies())
        if (line.starts_with(std::string(service::session_cookie) + "=")) cookie_line = line;
    ASSERT_FALSE(cookie_line.empty()) << "no session cookie";
    for (const char* attribute : {"httponly", "samesite=lax", "path=/"})
        EXPECT_TRUE(contains(lower(cookie_line), attribute)) << cookie_line;
    // The cookie must not be marked Secure, because the test talks plain HTTP and a browser would
    // drop a Secure cookie there. "secure;" catches the flag in the middle and ends_with catches
    // it last.
    EXPECT_FALSE(contains(lower(cookie_line), "secure;") || lower(cookie_line).ends_with("secure")) << "plain HTTP: " << cookie_line;

    auto session = get_session(with_cookie(created.cookie(service::session_cookie)));
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(text_at(session.json(), {"user", "id"}), text_of(user, "id")) << session.body;

    struct Case {
        const char* name;
        std::string email, password;
        const char* message;
    };
    // 250 'b's plus "@example.org" (12 characters) make 262 characters, over the 254 limit. Each
    // case must be refused with exactly its message and no cookie.
    const Case cases[] = {
        {"seven characters", "bob@example.org", "1234567", "Password must be at least 8 characters"},
        {"empty password", "bob@example.org", "", "Password must be at least 8 characters"},
        {"no at sign", "bob.example.org", "long enough", "Invalid email address"},
        {"nothing before the at sign", "@example.org", "long enough", "Invalid email address"},
        {"nothing after the at sign", "bob@", "long enough", "Invalid email address"},
        {"empty address", "", "long enough", "Invalid email address"},
        {"spaces", "bob smith@example.org", "long enough", "Invalid email address"},
        {"over 254 characters", std::string(250, 'b') + "@example.org", "long enough", "Invalid email address"},
        {"address taken", "ann@example.org", "long enough", "An account with this email already exists"},
        {"address taken in other case", "ANN@EXAMPLE.ORG", "long enough", "An account with this email already exists"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = post("/api/auth/sign-up/email", Json(JsonObject {{"email", c.email}, {"password", c.password}, {"name", "Bob"}}));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json(), Json(JsonObject {{"message", c.message}}));
        EXPECT_TRUE(reply.cookie(service::session_cookie).empty());
    }
    // The taken address kept its first password.
    EXPECT_EQ(sign_in("ann@example.org", "12345678").status, 200);
    EXPECT_EQ(sign_in("ann@example.org", "long enough").status, 401);
}

TEST_P(ServiceE2E, SignInHasOneAnswerForEveryFailure)
{
    // Every failure case below must get the same 401 body, so a client cannot tell an unknown
    // address from a wrong password.
    start();
    Account ann = sign_up("ann@example.org", "correct horse", "Ann");
    auto ok = sign_in("ANN@example.org", "correct horse");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(text_at(ok.json(), {"user", "id"}), ann.id);
    std::string token = ok.cookie(service::session_cookie);
    EXPECT_FALSE(token.empty());
    EXPECT_NE(token, ann.token) << "every sign-in is a new session";
    // 256 bits at 6 bits per base64 character need 256 / 6 = 42.67 characters, rounded up to 43.
    EXPECT_GE(token.size(), 43u) << "256 random bits need at least 43 characters";

    struct Case {
        const char* name;
        const char* email;
        const char* password;
    };
    const Case cases[] = {
        {"wrong password", "ann@example.org", "correct horsf"},
        {"password prefix", "ann@example.org", "correct hors"},
        {"unknown address", "nobody@example.org", "correct horse"},
        {"empty password", "ann@example.org", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = sign_in(c.email, c.password);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.json(), parse_json(R"({"message":"Invalid email or password"})"));
        EXPECT_TRUE(reply.cookie(service::session_cookie).empty());
    }
}

TEST_P(ServiceE2E, SessionsByCookieAndByBearer)
{
    // Two sessions for the same account, one from sign-up and one from sign-in, so ending one can
    // be checked against the other.
    start();
    Account ann = sign_up("ann@example.org", "correct horse", "Ann");
    std::string second = sign_in(ann.email, ann.password).cookie(service::session_cookie);
    ASSERT_FALSE(second.empty());

    // With neither a cookie nor a bearer header, get-session still answers 200, with JSON null.
    auto none = get_session({});
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(none.json().is_null()) << none.body;

    for (bool bearer : {false, true}) {
        auto reply = get_session(bearer ? with_bearer(ann.token) : with_cookie(ann.token));
        ASSERT_EQ(reply.status, 200);
        Json body = reply.json();
        const Json* session = body.get("session");
        const Json* user = body.get("user");
        ASSERT_TRUE(session && user) << reply.body;
        EXPECT_FALSE(text_of(*session, "id").empty());
        EXPECT_EQ(text_of(*session, "userId"), ann.id);
        // Only the bearer client, which holds the token already, gets it back.
        if (bearer) EXPECT_EQ(text_of(*session, "token"), ann.token);
        else EXPECT_EQ(session->get("token"), nullptr) << reply.body;
        // Thirty days on, as JavaScript's toISOString writes a time.
        std::string expires = text_of(*session, "expiresAt");
        // The format toISOString writes, for example "2025-01-31T12:00:00.000Z": milliseconds
        // always present, with the Z suffix.
        EXPECT_TRUE(std::regex_match(expires, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << expires;
        // Either date is accepted because the day may change between sign-up and this check.
        // Sign-up at 23:59:59 UTC on day D expires on D+30. Checked at 00:00:01 on D+1,
        // utc_date(30 days) gives D+31, while utc_date(30 days - 1 hour) gives D+30.
        EXPECT_TRUE(expires.starts_with(utc_date(std::chrono::days(30))) || expires.starts_with(utc_date(std::chrono::days(30) - 1h)))
            << expires;
        EXPECT_EQ(*user, Json(JsonObject {{"id", ann.id}, {"name", "Ann"}, {"email", "ann@example.org"}}));
    }

    // 43 'A's has the shape of a real token without being one. The suffix case shows that only an
    // exact token is accepted.
    const std::pair<const char*, httplib::Headers> strangers[] = {
        {"unknown cookie", with_cookie(std::string(43, 'A'))},
        {"unknown bearer", with_bearer(std::string(43, 'A'))},
        {"empty bearer", {{"Authorization", "Bearer "}}},
        {"other scheme", {{"Authorization", "Basic " + ann.token}}},
        {"token with a suffix", with_bearer(ann.token + "x")},
    };
    for (auto const& [name, headers] : strangers) {
        SCOPED_TRACE(name);
        auto reply = get_session(headers);
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.json().is_null()) << reply.body;
        EXPECT_EQ(get("/api/account", headers).status, 401);
    }

    // A session past its end is no session, whatever else is right about it.
    std::string third = sign_in(ann.email, ann.password).cookie(service::session_cookie);
    // Sessions are matched by the SHA-256 hex of the token, not the token itself, so the row is
    // found through service::sha256_hex. Exactly one row must change.
    EXPECT_EQ(move_into_the_past("UPDATE sessions SET expires_at = ?1 WHERE token_hash = ?2", service::sha256_hex(third)), 1);
    EXPECT_TRUE(get_session(with_cookie(third)).json().is_null());
    EXPECT_EQ(get("/api/sync", with_bearer(third)).status, 401);

    // Sessions outlive the process.
    restart();
    // After the restart the second session still resolves, so sessions live in the database and
    // not only in the process's memory.
    EXPECT_EQ(text_at(get_session(with_bearer(second)).json(), {"user", "id"}), ann.id);

    // Sign-out ends only the session it carries: the bearer one first, then the cookie one.
    auto out = post("/api/auth/sign-out", std::string("{}"), with_bearer(second));
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_TRUE(get_session(with_bearer(second)).json().is_null());
    EXPECT_TRUE(get_session(with_cookie(second)).json().is_null());
    EXPECT_EQ(get("/api/sync", with_bearer(second)).status, 401);
    EXPECT_EQ(text_at(get_session(with_cookie(ann.token)).json(), {"user", "id"}), ann.id);

    // The cookie sign-out must also tell the browser to drop its cookie. The jar is seeded with
    // the token and must lose it after take().
    auto cookie_out = post("/api/auth/sign-out", std::string("{}"), with_cookie(ann.token));
    EXPECT_EQ(cookie_out.status, 200) << cookie_out.body;
    Cookies browser;
    browser.values[service::session_cookie] = ann.token;
    browser.take(cookie_out);
    EXPECT_FALSE(browser.values.contains(service::session_cookie)) << "the browser is told to drop the cookie";
    EXPECT_TRUE(get_session(with_cookie(ann.token)).json().is_null());
    EXPECT_TRUE(get_session(with_bearer(ann.token)).json().is_null());
}

TEST_P(ServiceE2E, SignInAttemptsAreRateLimited)
{
    // Counts wrong-password attempts until the first 429. Any other answer before that stops the
    // test. The cap of 200 keeps the loop finite if no limit ever applies.
    start();
    Account ann = sign_up("ann@example.org");
    int refused_at = 0;
    for (int attempt = 1; attempt <= 200 && !refused_at; ++attempt) {
        auto reply = sign_in(ann.email, "wrong password");
        if (reply.status == 429) {
            refused_at = attempt;
            EXPECT_FALSE(text_of(reply.json(), "message").empty()) << reply.body;
        } else {
            ASSERT_EQ(reply.status, 401) << "attempt " << attempt << ": " << reply.body;
        }
    }
    // The sign-up counted as the first attempt of this address and account.
    EXPECT_EQ(refused_at, service::Options {}.rate_limit_per_minute);
    // Once limited, even the right password waits for the window to pass.
    EXPECT_EQ(sign_in(ann.email, ann.password).status, 429);
}

TEST_P(ServiceE2E, PasswordResetByMailIsSingleUse)
{
    // Checks the password-reset flow: the mail, the CSRF check, using a link once, and the link's
    // expiry.
    start();
    Account ann = sign_up("ann@example.org", "old password", "Ann");
    const Json unknown = Json(JsonObject {{"email", "nobody@example.org"}, {"redirectTo", "http://127.0.0.1:5173/reset-password"}});
    auto answer = post("/api/auth/request-password-reset", unknown);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(outbox().empty()) << "no mail for an unknown address";

    auto known = post("/api/auth/request-password-reset",
        Json(JsonObject {{"email", "ann@example.org"}, {"redirectTo", "http://127.0.0.1:5173/reset-password"}}));
    EXPECT_EQ(known.status, 200) << known.body;
    // The two bodies are compared byte for byte, so the reply cannot differ for a known address in
    // any way.
    EXPECT_EQ(known.body, answer.body) << "the answer does not tell known addresses apart";
    EXPECT_EQ(outbox().size(), 1u);
    std::string token = token_from_mail("ann@example.org", "/reset-password");
    ASSERT_FALSE(token.empty()) << "no reset link in the mail:\n" << (outbox().empty() ? "" : read_file(outbox().front()));

    const std::string page_path = "/reset-password?token=" + token;
    // The reset form is the first form whose markup holds a password input, matched with or
    // without quotes and in any case.
    auto find_form = [](const Reply& page) -> std::optional<Form> {
        for (auto& form : forms_of(page.body))
            if (std::regex_search(form.html, std::regex(R"(type\s*=\s*["']?password)", std::regex::icase))) return form;
        return std::nullopt;
    };
    // Fills every password field with the same value, covering a new-password field and its
    // confirmation. The form is taken by value, so the page's own copy stays unfilled.
    auto fill = [](Form form, const std::string& password) {
        EXPECT_FALSE(form.password_fields.empty());
        for (auto const& name : form.password_fields)
            form.set(name, password);
        return form;
    };

    // Without the CSRF cookie the form is refused and the password stays.
    {
        Cookies cookies;
        auto page = browse(page_path, cookies);
        ASSERT_EQ(page.status, 200) << page.body;
        auto form = find_form(page);
        ASSERT_TRUE(form) << page.body;
        // The page is fetched with one jar but submitted with an empty one. The form's CSRF token
        // then has no matching cookie, and the service must refuse with a 4xx.
        Cookies no_csrf;
        auto refused = submit(page_path, fill(*form, "stolen password"), nullptr, no_csrf);
        EXPECT_GE(refused.status, 400);
        EXPECT_LT(refused.status, 500);
        EXPECT_EQ(sign_in(ann.email, "stolen password").status, 401);
    }

    Cookies cookies;
    auto page = browse(page_path, cookies);
    ASSERT_EQ(page.status, 200) << page.body;
    // At least one cookie must have been set by the page alone, since this jar started empty and
    // carries no session.
    EXPECT_FALSE(cookies.values.empty()) << "the page sets its CSRF cookie";
    auto form = find_form(page);
    ASSERT_TRUE(form) << page.body;
    auto done = submit(page_path, fill(*form, "new password"), nullptr, cookies);
    EXPECT_LT(done.status, 400) << done.body;
    EXPECT_EQ(sign_in(ann.email, "new password").status, 200);
    EXPECT_EQ(sign_in(ann.email, "old password").status, 401);

    // The link is spent: a second use changes nothing.
    Cookies again_cookies;
    // The spent link may no longer show a form at all. Only when it does is a second submission
    // tried; either way the password must not change.
    auto again_page = browse(page_path, again_cookies);
    auto again_form = find_form(again_page);
    if (again_form) {
        auto again = submit(page_path, fill(*again_form, "third password"), nullptr, again_cookies);
        EXPECT_GE(again.status, 400) << again.body;
        EXPECT_LT(again.status, 500);
    }
    EXPECT_EQ(sign_in(ann.email, "third password").status, 401);
    EXPECT_EQ(sign_in(ann.email, "new password").status, 200);

    // A link older than its hour is refused.
    ASSERT_EQ(post("/api/auth/request-password-reset", Json(JsonObject {{"email", "ann@example.org"}, {"redirectTo", ""}})).status, 200);
    std::string late_token = token_from_mail("ann@example.org", "/reset-password");
    ASSERT_NE(late_token, token);
    // The reset link's token is also stored as its SHA-256 hex, in the tokens table, and exactly
    // that one row is moved into the past.
    EXPECT_EQ(move_into_the_past("UPDATE tokens SET expires_at = ?1 WHERE token_hash = ?2", service::sha256_hex(late_token)), 1);
    Cookies late_cookies;
    const std::string late_path = "/reset-password?token=" + late_token;
    auto late_form = find_form(browse(late_path, late_cookies));
    ASSERT_TRUE(late_form);
    auto late = submit(late_path, fill(*late_form, "fourth password"), nullptr, late_cookies);
    EXPECT_GE(late.status, 400);
    EXPECT_LT(late.status, 500);
    EXPECT_EQ(sign_in(ann.email, "fourth password").status, 401);
}

TEST_P(ServiceE2E, EmailVerificationGatesSignIn)
{
    // Started with --email-verification, so providers must report it, sign-up must not sign in,
    // and sign-in waits for the mailed link.
    start({"--email-verification"});
    EXPECT_EQ(get("/api/auth/providers").json(),
        parse_json(R"({"google":false,"github":false,"emailVerification":true,"emailEnabled":true})"));

    auto created = post("/api/auth/sign-up/email",
        Json(JsonObject {{"email", "ann@example.org"}, {"password", "correct horse"}, {"name", "Ann"}}));
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_TRUE(created.cookie(service::session_cookie).empty()) << "an unverified account is not signed in";

    auto refused = sign_in("ann@example.org", "correct horse");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json(), parse_json(R"({"message":"Email not verified"})"));
    // A wrong password still gets the generic answer, so the state of an account is not revealed by guessing.
    EXPECT_EQ(sign_in("ann@example.org", "wrong password").status, 401);

    std::string token = token_from_mail("ann@example.org", "/verify-email");
    ASSERT_FALSE(token.empty()) << "no verification link in the outbox";
    // A token of the right shape that was never issued must be refused with a 4xx, and the account
    // stays unverified.
    auto forged = get("/verify-email?token=" + std::string(43, 'A'));
    EXPECT_GE(forged.status, 400);
    EXPECT_LT(forged.status, 500);
    EXPECT_EQ(sign_in("ann@example.org", "correct horse").status, 403);

    // Opening the mailed link by GET alone verifies the account. After that, sign-in with the same
    // password succeeds and sets the cookie.
    auto opened = get("/verify-email?token=" + token);
    EXPECT_LT(opened.status, 400) << opened.body;
    auto ok = sign_in("ann@example.org", "correct horse");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_FALSE(ok.cookie(service::session_cookie).empty());
}

// ---------------------------------------------------------------------------------------------------------
// Device sign-in

TEST_P(ServiceE2E, DeviceCodeReply)
{
    // Checks the shape and uniqueness of a device code reply, and which client ids are refused.
    start();
    auto code = device_code();
    const Json& body = code.json;
    EXPECT_GE(code.device_code.size(), 32u) << "a device code must not be guessable";
    const std::string alphabet(service::user_code_alphabet);
    // Two groups of four characters from the service's own alphabet, joined by a dash, for example
    // "ABCD-EFGH" when those letters are in the alphabet.
    EXPECT_TRUE(std::regex_match(code.user_code, std::regex("[" + alphabet + "]{4}-[" + alphabet + "]{4}"))) << code.user_code;
    EXPECT_EQ(text_of(body, "verification_uri"), public_url_ + "/device");
    EXPECT_TRUE(code.complete.starts_with(public_url_ + "/device?")) << code.complete;
    // The dash removed, for example "ABCDEFGH". The complete link may carry the code in either
    // form.
    std::string bare = code.user_code.substr(0, 4) + code.user_code.substr(5);
    EXPECT_TRUE(contains(code.complete, code.user_code) || contains(code.complete, bare)) << code.complete;
    ASSERT_TRUE(body.get("expires_in") && body.get("interval")) << body.stringify();
    EXPECT_EQ(body.get("expires_in")->as_number(), 600);
    EXPECT_EQ(body.get("interval")->as_number(), 5);
    EXPECT_NE(device_code().device_code, code.device_code);

    // An unknown client, an empty one, a missing one and a non-string one must all get the OAuth
    // error invalid_client.
    for (const char* request : {R"({"client_id":"other-app"})", R"({"client_id":""})", R"({})", R"({"client_id":7})"}) {
        SCOPED_TRACE(request);
        auto reply = post("/api/auth/device/code", std::string(request));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(text_of(reply.json(), "error"), "invalid_client") << reply.body;
    }
}

TEST_P(ServiceE2E, DeviceFlowFromCodeToToken)
{
    // Follows one device flow end to end: pending, slow_down, a signed-out browser that signs in
    // and approves, one grant, and then no second grant.
    start();
    Account ann = sign_up("ann@example.org");
    auto code = device_code();
    ASSERT_FALSE(code.device_code.empty());

    auto pending = poll_token(code.device_code);
    EXPECT_EQ(pending.status, 400);
    EXPECT_EQ(text_of(pending.json(), "error"), "authorization_pending") << pending.body;
    // The second poll comes right after the first, well inside the 5-second interval, so the
    // service must answer slow_down.
    auto hurried = poll_token(code.device_code);
    EXPECT_EQ(hurried.status, 400);
    EXPECT_EQ(text_of(hurried.json(), "error"), "slow_down") << hurried.body;

    // The wrong client cannot redeem someone else's code.
    auto other_client = poll_token(code.device_code, "other-app");
    // Also sent inside the interval, yet the test requires invalid_client and not slow_down.
    EXPECT_EQ(other_client.status, 400);
    EXPECT_EQ(text_of(other_client.json(), "error"), "invalid_client") << other_client.body;

    // A signed-out browser meets the sign-in form first, then comes back to the code and approves it.
    const std::regex approve("approve", std::regex::icase);
    Cookies browser;
    auto page = browse(code.complete.substr(public_url_.size()), browser);
    EXPECT_EQ(page.status, 200);
    std::optional<Form> signin;
    for (auto const& form : forms_of(page.body)) {
        EXPECT_EQ(form.button(approve), nullptr) << "a decision before signing in:\n" << page.body;
        // The sign-in form is the first form with both a password input and an "email" field. No
        // form on this page may offer an approve button before sign-in.
        if (!signin && !form.password_fields.empty() && form.has_field("email")) signin = form;
    }
    ASSERT_TRUE(signin) << page.body;
    signin->set("email", ann.email);
    for (auto const& name : signin->password_fields)
        signin->set(name, ann.password);
    // "/signin" serves only as the Referer and as the fallback action. The redirects after sign-in
    // are expected to lead back to the device page.
    auto back = submit("/signin", *signin, nullptr, browser);
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_TRUE(contains(back.body, code.user_code)) << "the page shows the code to compare";
    std::optional<Form> decision;
    for (auto const& form : forms_of(back.body))
        if (form.button(approve)) decision = form;
    ASSERT_TRUE(decision) << back.body;
    auto approved = submit("/device", *decision, decision->button(approve), browser);
    EXPECT_EQ(approved.status, 200) << approved.body;

    // Wait out the poll interval the service asked for, as a well-behaved client does.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    // Sleeping 5.5 seconds puts this poll past the 5-second interval since the last poll.
    auto granted = poll_token(code.device_code);
    ASSERT_EQ(granted.status, 200) << granted.body;
    Json grant = granted.json();
    std::string access = text_of(grant, "access_token");
    ASSERT_FALSE(access.empty()) << granted.body;
    EXPECT_EQ(text_of(grant, "token_type"), "Bearer");
    ASSERT_TRUE(grant.get("expires_in") && grant.get("expires_in")->is_number()) << granted.body;
    EXPECT_GT(grant.get("expires_in")->as_number(), 0);
    EXPECT_NE(access, code.device_code);

    // The access token works as a bearer for get-session and for the sync route alike.
    auto session = get_session(with_bearer(access));
    EXPECT_EQ(text_at(session.json(), {"user", "id"}), ann.id) << session.body;
    EXPECT_EQ(get("/api/sync", with_bearer(access)).status, 200);

    // Exactly once: the next poll, however patient, is refused for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    auto again = poll_token(code.device_code);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(text_of(again.json(), "error"), "invalid_grant") << again.body;
    EXPECT_EQ(again.json().get("access_token"), nullptr);
}

TEST_P(ServiceE2E, DeviceFlowDeniedExpiredAndUnknown)
{
    // Checks a denied code, a CSRF-less approval, an expired code, an unknown code and a wrong
    // grant type.
    start();
    Account ann = sign_up("ann@example.org");

    auto denied = device_code();
    // Each call builds its own fresh jar inside decide_on_device_page, so this denial cannot leave
    // cookies behind for the checks that follow.
    auto denial = decide_on_device_page(denied.complete, denied.user_code, ann.token, std::regex("deny", std::regex::icase));
    EXPECT_LT(denial.status, 400) << denial.body;
    auto after_denial = poll_token(denied.device_code);
    EXPECT_EQ(after_denial.status, 400);
    EXPECT_EQ(text_of(after_denial.json(), "error"), "access_denied") << after_denial.body;

    // A CSRF-less approval is refused and the code stays pending.
    auto forged = device_code();
    {
        Cookies cookies;
        cookies.values[service::session_cookie] = ann.token;
        std::string path = forged.complete.substr(public_url_.size());
        // Browsing with this jar collects the page's CSRF cookie, but the submit goes with a jar
        // holding only the session. The form's token therefore has no matching cookie.
        auto page = browse(path, cookies);
        bool tried = false;
        for (auto form : forms_of(page.body))
            if (auto button = form.button(std::regex("approve", std::regex::icase))) {
                Cookies session_only;
                session_only.values[service::session_cookie] = ann.token;
                auto reply = submit(path, form, button, session_only);
                EXPECT_GE(reply.status, 400) << reply.body;
                EXPECT_LT(reply.status, 500);
                tried = true;
            }
        EXPECT_TRUE(tried) << "no approval form on the device page:\n" << page.body;
    }
    // The refused approval left the code untouched: polling it still gives authorization_pending.
    EXPECT_EQ(text_of(poll_token(forged.device_code).json(), "error"), "authorization_pending");

    // Expiry: move the code's end into the past behind the running service's back.
    auto expired = device_code();
    std::string bare = expired.user_code.substr(0, 4) + expired.user_code.substr(5);
    // The row is found by the user code without its dash, so that form is the stored one. Exactly
    // one row must change.
    EXPECT_EQ(move_into_the_past("UPDATE device_codes SET expires_at = ?1 WHERE user_code = ?2", bare), 1);
    auto late = poll_token(expired.device_code);
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(text_of(late.json(), "error"), "expired_token") << late.body;
    // Nor can the page approve it any more.
    auto too_late = decide_on_device_page(expired.complete, expired.user_code, ann.token, std::regex("approve", std::regex::icase));
    EXPECT_GE(too_late.status, 400);
    EXPECT_LT(too_late.status, 500);
    // Polling again after the refused approval still gives expired_token; the page attempt changed
    // nothing.
    EXPECT_EQ(text_of(poll_token(expired.device_code).json(), "error"), "expired_token");

    // 43 'A's is shaped like a device code but was never issued, so the answer is invalid_grant.
    auto unknown = poll_token(std::string(43, 'A'));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(text_of(unknown.json(), "error"), "invalid_grant") << unknown.body;

    // Uses the still-pending code from the CSRF case with another grant type. Any OAuth error is
    // accepted here, but no token may be handed out.
    auto wrong_grant = post("/api/auth/device/token", Json(JsonObject {{"client_id", "larkspan-desktop"},
        {"device_code", forged.device_code}, {"grant_type", "authorization_code"}}));
    EXPECT_EQ(wrong_grant.status, 400);
    EXPECT_FALSE(text_of(wrong_grant.json(), "error").empty()) << wrong_grant.body;
    EXPECT_EQ(wrong_grant.json().get("access_token"), nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Account, admin subcommands and pages

TEST_P(ServiceE2E, AdminSubcommandsAndMembership)
{
    // The admin subcommands run beside the live service on the same store. The service sees their
    // users and memberships without a restart.
    start();
    auto added = admin({"user", "add", "carol@example.org", "--name", "Carol"}, "carol's password\n");
    EXPECT_EQ(added.exit, 0) << added.out << added.err;
    auto listed = admin({"user", "list"});
    EXPECT_EQ(listed.exit, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "carol@example.org")) << listed.out;
    EXPECT_FALSE(contains(listed.out + listed.err + added.out + added.err, "carol's password"));

    auto signed_in = sign_in("carol@example.org", "carol's password");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(text_at(signed_in.json(), {"user", "name"}), "Carol");
    std::string token = signed_in.cookie(service::session_cookie);

    EXPECT_EQ(get("/api/account").status, 401);
    auto none = get("/api/account", with_cookie(token));
    EXPECT_EQ(none.status, 200);
    // Without a membership, "active" is JSON null. The route itself needs a session: the call
    // without one got 401.
    EXPECT_EQ(none.json(), parse_json(R"({"active":null})"));

    auto set = admin({"membership", "set", "carol@example.org", "annual", "2027-01-31"});
    EXPECT_EQ(set.exit, 0) << set.out << set.err;
    auto annual = get("/api/account", with_bearer(token));
    EXPECT_EQ(annual.status, 200);
    // An annual plan carries its paid-through date exactly as given on the command line.
    EXPECT_EQ(annual.json(), parse_json(R"({"active":{"plan":"annual","paid_through":"2027-01-31"}})"));

    // Lifetime takes no date, and setting it replaces the annual plan.
    auto lifetime = admin({"membership", "set", "carol@example.org", "lifetime"});
    EXPECT_EQ(lifetime.exit, 0) << lifetime.err;
    EXPECT_EQ(text_at(get("/api/account", with_cookie(token)).json(), {"active", "plan"}), "lifetime");

    auto clear = admin({"membership", "clear", "carol@example.org"});
    EXPECT_EQ(clear.exit, 0) << clear.err;
    EXPECT_EQ(get("/api/account", with_cookie(token)).json(), parse_json(R"({"active":null})"));

    struct Refused {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    // Each case must exit non-zero with a reason on standard error. The checks after the loop show
    // the refusals changed nothing.
    const Refused refused[] = {
        {"unknown user", {"membership", "set", "nobody@example.org", "annual", "2027-01-31"}, ""},
        {"unknown plan", {"membership", "set", "carol@example.org", "monthly", "2027-01-31"}, ""},
        {"bad date", {"membership", "set", "carol@example.org", "annual", "31.01.2027"}, ""},
        {"taken address", {"user", "add", "carol@example.org", "--name", "Other"}, "another password\n"},
        {"short password", {"user", "add", "dave@example.org", "--name", "Dave"}, "short\n"},
        {"unknown subcommand", {"user", "remove", "carol@example.org"}, ""},
    };
    for (auto const& r : refused) {
        SCOPED_TRACE(r.name);
        auto run = admin(r.args, r.input);
        EXPECT_NE(run.exit, 0);
        EXPECT_FALSE(run.err.empty()) << "a refusal says why on standard error";
    }
    EXPECT_FALSE(contains(admin({"user", "list"}).out, "dave@example.org"));
    // The unknown-plan and bad-date refusals left carol's membership where clear put it, still
    // null.
    EXPECT_EQ(get("/api/account", with_cookie(token)).json(), parse_json(R"({"active":null})"));
    // The refused "user add" for the taken address did not replace carol's password.
    EXPECT_EQ(sign_in("carol@example.org", "another password").status, 401);
}

TEST_P(ServiceE2E, PagesInBothLanguages)
{
    start();
    // The display name is a script tag, so each page can be checked to show it escaped rather than
    // as live markup.
    Account ann = sign_up("ann@example.org", "correct horse", "<script>alert(1)</script>");
    ASSERT_EQ(admin({"membership", "set", "ann@example.org", "annual", "2027-01-31"}).exit, 0);

    // Links may lead anywhere; what the page loads (scripts, images, styles) must come from the service.
    static const std::regex outside(R"re((\bsrc\s*=|<link\b[^>]*\bhref\s*=)\s*["']?(https?:)?//)re", std::regex::icase);
    // 43 'x's is not an issued token, yet the reset page must still answer 200 with a form.
    const std::string reset_path = "/reset-password?token=" + std::string(43, 'x');
    // 5 pages × 2 languages × 2 states of sign-in make 20 page loads. Each must be HTML in its
    // language, and every form on it must carry a CSRF field.
    for (std::string page : {"/website", "/signin", "/dashboard", "/device", reset_path.c_str()}) {
        for (std::string prefix : {"", "/zh"}) {
            for (bool signed_in : {true, false}) {
                std::string path = prefix + page;
                SCOPED_TRACE(path + (signed_in ? " signed in" : " signed out"));
                Cookies cookies;
                if (signed_in) cookies.values[service::session_cookie] = ann.token;
                auto reply = browse(path, cookies);
                EXPECT_EQ(reply.status, 200);
                EXPECT_TRUE(contains(reply.header("Content-Type"), "text/html")) << reply.header("Content-Type");
                EXPECT_TRUE(std::regex_search(reply.body, std::regex(prefix.empty() ? R"(<html[^>]*lang="en)" : R"(<html[^>]*lang="zh)")))
                    << reply.body.substr(0, 300);
                EXPECT_FALSE(std::regex_search(reply.body, outside)) << "no outside assets";
                EXPECT_FALSE(contains(reply.body, "<script>alert(1)</script>"));
                auto forms = forms_of(reply.body);
                // Every page except /website must have at least one form.
                EXPECT_FALSE(forms.empty() && page != "/website") << reply.body;
                for (auto const& form : forms) {
                    bool has_csrf = false;
                    for (auto const& field : form.fields)
                        has_csrf |= contains(lower(field.first), "csrf") && field.second.size() >= 16;
                    EXPECT_TRUE(has_csrf) << "a form without a CSRF token:\n" << form.html;
                }
            }
        }
    }

    auto dashboard = get("/dashboard", with_cookie(ann.token));
    EXPECT_TRUE(contains(dashboard.body, "ann@example.org"));
    EXPECT_TRUE(contains(dashboard.body, "&lt;script&gt;alert(1)&lt;/script&gt;")) << "the name is shown, escaped";
    EXPECT_TRUE(contains(dashboard.body, "2027-01-31")) << "the membership is shown";

    // Signing out on the dashboard ends the session.
    Cookies cookies;
    cookies.values[service::session_cookie] = ann.token;
    auto page = browse("/dashboard", cookies);
    auto forms = forms_of(page.body);
    // Exactly one form on the signed-in dashboard. Submitting it without a button must sign out.
    ASSERT_EQ(forms.size(), 1u) << page.body;
    submit("/dashboard", forms.front(), nullptr, cookies);
    EXPECT_TRUE(get_session(with_cookie(ann.token)).json().is_null());

    // Unknown routes answer 404 on the API and on pages alike. An unknown API route still explains
    // itself in JSON.
    EXPECT_EQ(get("/api/no-such-route").status, 404);
    EXPECT_EQ(get("/no-such-page").status, 404);
    EXPECT_EQ(post("/api/auth/no-such-route", std::string("{}")).status, 404);
    EXPECT_FALSE(text_of(get("/api/no-such-route").json(), "message").empty());
}

// ---------------------------------------------------------------------------------------------------------
// Sync

Json document(JsonArray order, JsonArray hidden = {}, JsonArray tools = {})
{
    // The sync document always has these three members and no others. Passing only order gives
    // empty hidden and tools.
    return Json(JsonObject {{"order", Json(std::move(order))}, {"hidden", Json(std::move(hidden))}, {"tools", Json(std::move(tools))}});
}

Json tool_entry(const std::string& id, Json deleted_at = nullptr)
{
    // A real package from the test support, so the service's package check accepts it. Only the
    // definition id is changed to the one asked for.
    Json package = package_with("export function run({state}){return {patch:{output:state.input}}}");
    package.as_object().find("definition")->as_object().set("id", id);
    // deletedAt is null by default. A number marks the tool as deleted at that time.
    return Json(JsonObject {{"package", std::move(package)}, {"deletedAt", std::move(deleted_at)}});
}

Json ids(const std::string& prefix, int count)
{
    // Example: ids("user.o", 3) gives ["user.o0", "user.o1", "user.o2"].
    JsonArray out;
    for (int i = 0; i < count; ++i)
        out.push_back(Json(prefix + std::to_string(i)));
    return Json(std::move(out));
}

std::string put_body(double revision, const Json& doc)
{
    // The revision is the one the client last saw, and the service stores the document only when
    // it matches the stored revision.
    return Json(JsonObject {{"revision", revision}, {"document", doc}}).stringify();
}

TEST_P(ServiceE2E, SyncStoresUnderTheNextRevisionOnly)
{
    // Checks the sync rule: a PUT on the stored revision is stored under the next one, and any
    // other base gets 409 with the stored copy.
    start();
    Account ann = sign_up("ann@example.org");
    auto auth = with_cookie(ann.token);

    EXPECT_EQ(get("/api/sync").status, 401);
    // A PUT without a session is refused before its body matters.
    EXPECT_EQ(send("PUT", "/api/sync", put_body(0, document({}))).status, 401);

    auto fresh = get("/api/sync", auth);
    EXPECT_EQ(fresh.status, 200);
    // An account that has never synced reads revision 0 with an empty document, so the first PUT
    // names base 0.
    EXPECT_EQ(fresh.json(), parse_json(R"({"revision":0,"document":{"order":[],"hidden":[],"tools":[]}})"));

    // 1700000000000.0 is a millisecond timestamp given as a double, and it must come back as the
    // same number.
    Json first = document({"official.json", "user.a"}, {"official.base64"}, {tool_entry("user.a"), tool_entry("user.b", 1700000000000.0)});
    auto stored = send("PUT", "/api/sync", put_body(0, first), auth);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(number_at(stored.json(), {"revision"}), 1);
    Json kept = at(stored.json(), {"document"});
    EXPECT_EQ(at(kept, {"order"}), at(first, {"order"}));
    EXPECT_EQ(at(kept, {"hidden"}), at(first, {"hidden"}));
    Json tools = at(kept, {"tools"});
    ASSERT_TRUE(tools.is_array() && tools.as_array().size() == 2) << stored.body;
    EXPECT_EQ(text_at(tools.as_array()[0], {"package", "definition", "id"}), "user.a");
    EXPECT_EQ(text_at(tools.as_array()[1], {"package", "definition", "id"}), "user.b");
    EXPECT_EQ(text_at(tools.as_array()[1], {"package", "script"}), text_at(first.get("tools")->as_array()[1], {"package", "script"}));
    EXPECT_EQ(at(tools.as_array()[1], {"deletedAt"}), Json(1700000000000.0));
    EXPECT_EQ(at(tools.as_array()[0], {"deletedAt"}), Json(nullptr));

    EXPECT_EQ(get("/api/sync", with_bearer(ann.token)).json(), stored.json());

    // A stale or a future base revision gets the stored copy back.
    for (double base : {0.0, 2.0, 7.0}) {
        SCOPED_TRACE(base);
        auto stale = send("PUT", "/api/sync", put_body(base, document({"user.x"})), auth);
        EXPECT_EQ(stale.status, 409);
        EXPECT_EQ(stale.json(), stored.json());
    }

    // The stored copy survives a restart and belongs to its account alone.
    restart();
    EXPECT_EQ(get("/api/sync", auth).json(), stored.json());
    Account bob = sign_up("bob@example.org");
    // A second account still sees the fresh, empty copy. Each account's document is stored
    // separately.
    EXPECT_EQ(get("/api/sync", with_cookie(bob.token)).json(), fresh.json());

    auto next = send("PUT", "/api/sync", put_body(1, document({}, {}, {tool_entry("user.a", 1.0)})), auth);
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(number_at(next.json(), {"revision"}), 2);
}

TEST_P(ServiceE2E, TwentyConcurrentPutsOnOneRevision)
{
    // Twenty writers race on one revision. Exactly one must win, and every loser must get the
    // winner's copy.
    start();
    Account ann = sign_up("ann@example.org");
    auto auth = with_cookie(ann.token);
    // Stores revision 1 first, so every writer below names base 1.
    ASSERT_EQ(send("PUT", "/api/sync", put_body(0, document({"user.base"})), auth).status, 200);
    const int base = 1;

    constexpr int writers = 20;
    // Every thread waits at the barrier after building its body, so all twenty requests go out as
    // close together as the threads allow.
    std::barrier start_line(writers);
    std::vector<Reply> replies(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            // Each thread opens its own connection, so the requests overlap at the service instead
            // of queueing on a shared client.
            httplib::Client client("127.0.0.1", port_);
            client.set_read_timeout(60, 0);
            std::string body = put_body(base, document({Json("user.writer" + std::to_string(i))}));
            start_line.arrive_and_wait();
            // Each thread writes only its own slot in the vector, so no lock is needed. The joins
            // below make those writes visible to this thread.
            replies[static_cast<size_t>(i)] = to_reply(client.Put("/api/sync", auth, body, "application/json"));
        });
    }
    for (auto& thread : threads)
        thread.join();

    int stored = 0, stale = 0, winner = -1;
    for (int i = 0; i < writers; ++i) {
        auto const& reply = replies[static_cast<size_t>(i)];
        // Any 2xx counts as stored and 409 as stale. Anything else is reported with the writer's
        // number.
        if (reply.status >= 200 && reply.status < 300) {
            ++stored;
            winner = i;
        } else if (reply.status == 409) {
            ++stale;
        } else {
            ADD_FAILURE() << "writer " << i << ": " << reply.status << " " << reply.body;
        }
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(stale, writers - 1);
    ASSERT_GE(winner, 0);

    // The winner's body gives its own order entry, so the stored document shows who won. Example:
    // winner 7 gives {"order":["user.writer7"],"hidden":[],"tools":[]} under revision 2.
    Json expected = Json(JsonObject {{"revision", base + 1}, {"document", document({Json("user.writer" + std::to_string(winner))})}});
    EXPECT_EQ(get("/api/sync", auth).json(), expected);
    EXPECT_EQ(replies[static_cast<size_t>(winner)].json(), expected);
    for (int i = 0; i < writers; ++i)
        if (i != winner) {
            EXPECT_EQ(replies[static_cast<size_t>(i)].json(), expected) << "a 409 carries the winner's copy";
        }
}

TEST_P(ServiceE2E, BadDocumentsAreRefusedAndChangeNothing)
{
    // Every bad document must be refused, and the stored copy must stay byte for byte the same.
    // The bounds themselves must then be accepted.
    start();
    Account ann = sign_up("ann@example.org");
    auto auth = with_cookie(ann.token);
    ASSERT_EQ(send("PUT", "/api/sync", put_body(0, document({"user.kept"})), auth).status, 200);
    const Json before = get("/api/sync", auth).json();

    JsonArray fifty_one;
    for (int i = 0; i < 51; ++i)
        fifty_one.push_back(tool_entry("user.t" + std::to_string(i)));
    Json bad_package = tool_entry("user.bad");
    // "not an id" contains spaces. The package check is expected to reject it, which check_message
    // confirms.
    bad_package.as_object().find("package")->as_object().find("definition")->as_object().set("id", "not an id");
    Json extra_member = tool_entry("user.extra");
    extra_member.as_object().set("x", 1);
    Json no_script = tool_entry("user.bad");
    no_script.as_object().find("package")->as_object().erase("script");
    // Asks the package check itself for its message. A refusal must then carry that exact text, so
    // the service reports the check's own message.
    auto check_message = [](const Json& entry) {
        auto checked = packages::check_package(*entry.get("package"));
        // The marker string makes a wrongly accepted package show up as a readable mismatch.
        return checked ? std::string("<the check accepted it>") : checked.error().message;
    };

    // A revision that is no revision at all may be answered as stale too; either way nothing is stored.
    struct Case {
        const char* name;
        std::string body;
        std::string message; // the check's own message, when the refusal must carry it
        bool stale_allowed = false;
    };
    // The limits are 500 order entries, 500 hidden entries and 50 tools. Each first three cases is
    // one over.
    const Case cases[] = {
        {"501 order entries", put_body(1, Json(JsonObject {{"order", ids("user.o", 501)}, {"hidden", Json::array()}, {"tools", Json::array()}})), ""},
        {"501 hidden entries", put_body(1, Json(JsonObject {{"order", Json::array()}, {"hidden", ids("user.h", 501)}, {"tools", Json::array()}})), ""},
        {"51 tools", put_body(1, document({}, {}, fifty_one)), ""},
        {"unknown document member", R"({"revision":1,"document":{"order":[],"hidden":[],"tools":[],"extra":1}})", ""},
        {"missing member", R"({"revision":1,"document":{"order":[],"hidden":[]}})", ""},
        {"document not an object", R"({"revision":1,"document":[]})", ""},
        {"document null", R"({"revision":1,"document":null})", ""},
        {"no document", R"({"revision":1})", ""},
        {"order of numbers", R"({"revision":1,"document":{"order":[1],"hidden":[],"tools":[]}})", ""},
        {"hidden not an array", R"({"revision":1,"document":{"order":[],"hidden":"user.a","tools":[]}})", ""},
        {"tools entry not an object", R"({"revision":1,"document":{"order":[],"hidden":[],"tools":["user.a"]}})", ""},
        {"deletedAt as text", put_body(1, document({}, {}, {tool_entry("user.a", "yesterday")})), ""},
        {"unknown tools entry member", put_body(1, document({}, {}, {extra_member})), ""},
        {"bad package id", put_body(1, document({}, {}, {bad_package})), check_message(bad_package)},
        {"package without script", put_body(1, document({}, {}, {no_script})), check_message(no_script)},
        {"revision as text", R"({"revision":"1","document":{"order":[],"hidden":[],"tools":[]}})", ""},
        {"fractional revision", R"({"revision":1.5,"document":{"order":[],"hidden":[],"tools":[]}})", "", true},
        {"nearly the stored revision", R"({"revision":1.0000001,"document":{"order":[],"hidden":[],"tools":[]}})", "", true},
        {"negative revision", R"({"revision":-1,"document":{"order":[],"hidden":[],"tools":[]}})", "", true},
        {"huge revision", R"({"revision":1e400,"document":{"order":[],"hidden":[],"tools":[]}})", "", true},
        {"no revision", R"({"document":{"order":[],"hidden":[],"tools":[]}})", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send("PUT", "/api/sync", c.body, auth);
        // Only cases marked stale_allowed may answer 409, and then with the untouched copy. Every
        // other case must be a 400 with a message.
        if (c.stale_allowed && reply.status == 409) {
            EXPECT_EQ(reply.json(), before);
        } else {
            EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
            std::string message = text_of(reply.json(), "message");
            EXPECT_FALSE(message.empty()) << reply.body.substr(0, 300);
            if (!c.message.empty()) {
                EXPECT_TRUE(contains(message, c.message)) << message << " / " << c.message;
            }
        }
        // After every case, stored or not, the copy read back is the one from before.
        EXPECT_EQ(get("/api/sync", auth).json(), before);
    }

    // The bounds themselves are allowed.
    JsonArray fifty;
    for (int i = 0; i < 50; ++i)
        fifty.push_back(tool_entry("user.t" + std::to_string(i)));
    // Exactly 500, 500 and 50 entries. Stored on base 1, it becomes revision 2.
    Json full = Json(JsonObject {{"order", ids("user.o", 500)}, {"hidden", ids("user.h", 500)}, {"tools", Json(std::move(fifty))}});
    auto at_bounds = send("PUT", "/api/sync", put_body(1, full), auth);
    EXPECT_EQ(at_bounds.status, 200) << at_bounds.body.substr(0, 300);
    EXPECT_EQ(number_at(get("/api/sync", auth).json(), {"revision"}), 2);
}

// ---------------------------------------------------------------------------------------------------------
// Releases and CORS

TEST_P(ServiceE2E, ReleaseFilesAsTheyAreAndNothingOutside)
{
    // The release folder sits next to data/ and secret.txt under the test's root. A path that
    // climbs out of releases/ would reach them.
    const fs::path releases = root_ / "releases";
    // Any bytes will do for the index. The test requires them back unchanged, trailing newline
    // included.
    const std::string index = "{\"payload\":\"e30=\",\"signature\":\"c2ln\"}\n";
    const std::string package = R"({"definition":{"id":"official.json"},"script":"export function run(){}"})";
    write_file(releases / "index.json", index);
    write_file(releases / "official" / "json-1.0.0.json", package);
    write_file(root_ / "secret.txt", "outside the releases");
    // The service serves release files only from the folder given with --releases.
    start({"--releases", releases.string()});

    auto got_index = get("/releases/index.json");
    EXPECT_EQ(got_index.status, 200);
    EXPECT_EQ(got_index.body, index);
    auto got_package = get("/releases/official/json-1.0.0.json");
    EXPECT_EQ(got_package.status, 200);
    EXPECT_EQ(got_package.body, package);

    // Missing files, folders and attempts to climb out of the folder, plain or percent-encoded,
    // must all get a 4xx. The paths go out exactly as written because httplib's URL encoding is
    // off.
    for (const char* path : {"/releases/official/json-2.0.0.json", "/releases/missing.json", "/releases/official",
             "/releases/official/", "/releases/", "/releases/../secret.txt", "/releases/..%2fsecret.txt",
             "/releases/%2e%2e/secret.txt", "/releases/official/../../secret.txt", "/releases/./../secret.txt",
             "/releases/%2e%2e%2fsecret.txt", "/releases/..\\secret.txt", "/releases//etc/passwd",
             "/releases/official/json-1.0.0.json%00.txt", "/releases/../data/service.db"}) {
        SCOPED_TRACE(path);
        auto reply = get(path);
        EXPECT_GE(reply.status, 400);
        EXPECT_LT(reply.status, 500);
        EXPECT_FALSE(contains(reply.body, "outside the releases"));
        // "SQLite format" begins every SQLite database file, so finding it would mean the database
        // itself was served.
        EXPECT_FALSE(contains(reply.body, "SQLite format"));
    }

    // The index is not there yet on a fresh deployment.
    fs::remove(releases / "index.json");
    // With the index removed, its path is a plain 404, not an error of the service.
    EXPECT_EQ(get("/releases/index.json").status, 404);
}

TEST_P(ServiceE2E, CorsOnlyForListedOrigins)
{
    // Two origins are listed. Each must be echoed back exactly, and only for a request that comes
    // from it.
    const std::string web = "http://127.0.0.1:5173", second = "http://localhost:4000";
    start({"--allow-origin", web, "--allow-origin", second});
    Account ann = sign_up("ann@example.org");

    // An allowed origin gets its own value in Access-Control-Allow-Origin, plus credentials, on
    // plain replies, refusals, preflights and signed-in requests.
    for (auto const& origin : {web, second}) {
        SCOPED_TRACE(origin);
        auto simple = get("/api/auth/providers", {{"Origin", origin}});
        EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(simple.header("Access-Control-Allow-Credentials"), "true");

        // A refusal must be readable by the page too, or it could not show the message.
        auto refused_cors = post("/api/auth/sign-in/email", Json(JsonObject {{"email", ann.email}, {"password", "wrong password"}}),
            {{"Origin", origin}});
        EXPECT_EQ(refused_cors.status, 401);
        EXPECT_EQ(refused_cors.header("Access-Control-Allow-Origin"), origin);

        auto preflight = send("OPTIONS", "/api/sync", {},
            {{"Origin", origin}, {"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "content-type"}});
        EXPECT_GE(preflight.status, 200);
        EXPECT_LT(preflight.status, 300);
        EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), "true");
        EXPECT_TRUE(contains(preflight.header("Access-Control-Allow-Methods"), "PUT")) << preflight.header("Access-Control-Allow-Methods");
        EXPECT_TRUE(contains(lower(preflight.header("Access-Control-Allow-Headers")), "content-type"))
            << preflight.header("Access-Control-Allow-Headers");

        auto with_session = get("/api/sync", {{"Origin", origin}, {"Cookie", std::string(service::session_cookie) + "=" + ann.token}});
        EXPECT_EQ(with_session.status, 200);
        EXPECT_EQ(with_session.header("Access-Control-Allow-Origin"), origin);
    }

    // Near misses of the allowed origins: another port, a longer host name, https, localhost on
    // the web port, and the literal "null". Each must get no CORS headers at all.
    for (const char* origin : {"http://evil.example", "http://127.0.0.1:5174", "http://127.0.0.1:5173.evil.example",
             "https://127.0.0.1:5173", "http://localhost:5173", "null"}) {
        SCOPED_TRACE(origin);
        // A page elsewhere cannot act with the visitor's cookie, not even through a "simple" request.
        auto foreign = post("/api/auth/sign-in/email", Json(JsonObject {{"email", ann.email}, {"password", ann.password}}),
            {{"Origin", origin}});
        // Even the right password is refused, and no session cookie is set, when the Origin is not
        // listed.
        EXPECT_GE(foreign.status, 400);
        EXPECT_LT(foreign.status, 500);
        EXPECT_TRUE(foreign.cookie(service::session_cookie).empty());
        EXPECT_FALSE(foreign.has_header("Access-Control-Allow-Origin"));
        auto simple = get("/api/auth/providers", {{"Origin", origin}});
        EXPECT_EQ(simple.status, 200) << "a request from elsewhere is answered, just not shared";
        EXPECT_FALSE(simple.has_header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(simple.has_header("Access-Control-Allow-Credentials"));
        auto preflight = send("OPTIONS", "/api/sync", {}, {{"Origin", origin}, {"Access-Control-Request-Method", "PUT"}});
        EXPECT_FALSE(preflight.has_header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(preflight.has_header("Access-Control-Allow-Credentials"));
        EXPECT_FALSE(preflight.has_header("Access-Control-Allow-Methods"));
        EXPECT_LT(preflight.status, 500);
    }
}

TEST_P(ServiceE2E, NoCorsHeadersWithoutAllowedOrigins)
{
    // Without --allow-origin, no origin is echoed, not even the one allowed in the previous test.
    start();
    auto reply = get("/api/auth/providers", {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.has_header("Access-Control-Allow-Origin"));
}

// ---------------------------------------------------------------------------------------------------------
// Robustness and secrets

TEST_P(ServiceE2E, MalformedAndOversizedBodiesOnEveryRoute)
{
    // Each JSON route gets each bad body. Each reply must be a 4xx with a message, and none may
    // sign out or store anything.
    start();
    Account ann = sign_up("ann@example.org");

    struct Route {
        const char* method;
        const char* path;
        // The two device routes may explain a refusal with an OAuth "error" member instead of
        // "message".
        bool oauth; // answers {"error"} as well as {"message"}
    };
    const Route routes[] = {
        {"POST", "/api/auth/sign-up/email", false},
        {"POST", "/api/auth/sign-in/email", false},
        {"POST", "/api/auth/sign-in/social", false},
        {"POST", "/api/auth/request-password-reset", false},
        {"POST", "/api/auth/sign-out", false},
        {"POST", "/api/auth/device/code", true},
        {"POST", "/api/auth/device/token", true},
        {"PUT", "/api/sync", false},
    };
    std::string deep;
    // 100,000 unclosed '[' characters, which is both far too deep and not valid JSON.
    for (int i = 0; i < 100000; ++i)
        deep += '[';
    // The prefix, 1 MiB of 'a' and the closing quote and brace make the body well over max_body,
    // so it must get 413.
    std::string padded_over = R"({"email":"ann@example.org","password":")" + std::string(max_body, 'a') + "\"}";
    // Sign-out needs nothing from its body but that it is JSON: an object of any members is a good one.
    enum class Kind { Malformed, Object, TooLarge };
    struct Body {
        const char* name;
        std::string text;
        Kind kind;
    };
    const Body bodies[] = {
        {"empty", "", Kind::Malformed},
        {"truncated", R"({"email":"ann@example.org","pass)", Kind::Malformed},
        {"not JSON", "email=ann@example.org&password=x", Kind::Malformed},
        {"array", "[]", Kind::Malformed},
        {"null", "null", Kind::Malformed},
        {"number", "42", Kind::Malformed},
        {"string", R"("ann@example.org")", Kind::Malformed},
        {"wrong member types", R"({"email":1,"password":[],"name":{},"client_id":false,"device_code":7,"grant_type":null,"revision":{},"document":"x","provider":[],"redirectTo":3})", Kind::Object},
        {"invalid UTF-8", "{\"email\":\"\xff\xfe@example.org\",\"password\":\"\xc3\x28xxxxxxx\",\"client_id\":\"\xff\",\"revision\":\"\xc3\"}", Kind::Object},
        {"NUL inside", std::string("{\"email\":\"ann@example.org") + '\0' + "\",\"password\":\"xxxxxxxx\"}", Kind::Malformed},
        {"deep nesting", deep, Kind::Malformed},
        {"trailing garbage", R"({"email":"ann@example.org"} x)", Kind::Malformed},
        {"over 1 MiB", padded_over, Kind::TooLarge},
    };
    for (auto const& route : routes) {
        // A fresh process per route keeps the per-address rate limit out of the picture.
        restart();
        bool sign_out = std::string_view(route.path) == "/api/auth/sign-out";
        for (auto const& body : bodies) {
            // A bodiless sign-out is a plain one; an object is a good sign-out body.
            if (sign_out && (body.text.empty() || body.kind == Kind::Object)) continue;
            SCOPED_TRACE(std::string(route.method) + " " + route.path + " with " + body.name);
            auto reply = send(route.method, route.path, body.text, with_cookie(ann.token));
            if (body.kind == Kind::TooLarge) {
                EXPECT_EQ(reply.status, 413);
            } else {
                EXPECT_GE(reply.status, 400);
                EXPECT_LT(reply.status, 500);
            }
            Json json = reply.json();
            // A reply explains itself with a non-empty "message", or, on the OAuth routes, with a
            // non-empty "error".
            bool explained = !text_of(json, "message").empty() || (route.oauth && !text_of(json, "error").empty());
            EXPECT_TRUE(explained) << reply.status << " " << reply.body.substr(0, 200);
        }
    }
    // None of it signed the session out or stored anything.
    EXPECT_EQ(text_at(get_session(with_cookie(ann.token)).json(), {"user", "id"}), ann.id);
    // The sync copy is still the fresh one. Even the wrong-member-types body with a "document"
    // member stored nothing.
    EXPECT_EQ(get("/api/sync", with_cookie(ann.token)).json(), parse_json(R"({"revision":0,"document":{"order":[],"hidden":[],"tools":[]}})"));

    // Exactly 1 MiB is still read.
    std::string exact = R"({"email":"ann@example.org","password":")";
    // The prefix plus this many 'a's plus the two closing characters add up to exactly max_body
    // (1048576). The assertion on the next line checks that arithmetic.
    exact += std::string(max_body - exact.size() - 2, 'a') + "\"}";
    ASSERT_EQ(exact.size(), max_body);
    auto at_limit = send("POST", "/api/auth/sign-in/email", exact);
    // This body is read and then refused for its contents, a wrong password or an invalid one, so
    // the status is a 4xx other than 413.
    EXPECT_NE(at_limit.status, 413);
    EXPECT_GE(at_limit.status, 400);
    EXPECT_LT(at_limit.status, 500);

    // The page forms are held to the same limit.
    for (const char* page : {"/device", "/reset-password"}) {
        SCOPED_TRACE(page);
        // "a=" plus max_body + 1 'a's is 1048579 bytes, over the limit, and the form routes must
        // also answer 413.
        auto reply = send("POST", page, "a=" + std::string(max_body + 1, 'a'), with_cookie(ann.token), "application/x-www-form-urlencoded");
        EXPECT_EQ(reply.status, 413);
    }
}

// Sign-up, sign-in, a password reset and a device flow, then every secret handed out is looked for in the
// database (every column of every table, and the raw files with their WAL) and in the log.
TEST_P(ServiceE2E, SecretsStayOutOfTheDatabaseAndTheLog)
{
    start();
    // Distinct enough that finding it anywhere in a dump, a file or the log can only mean the
    // password itself was stored or logged.
    const std::string password = "Sekrit-Passw0rd-4242";
    Account ann = sign_up("ann@example.org", password, "Annabel Quuxley");
    auto signed_in = sign_in(ann.email, password);
    std::string second = signed_in.cookie(service::session_cookie);
    ASSERT_FALSE(second.empty());

    ASSERT_EQ(post("/api/auth/request-password-reset", Json(JsonObject {{"email", ann.email}, {"redirectTo", "x"}})).status, 200);
    std::string reset = token_from_mail(ann.email, "/reset-password");
    ASSERT_FALSE(reset.empty());
    Cookies reset_cookies;
    // Opening the reset page sets its CSRF cookie, which is added to the secrets below.
    auto reset_page = browse("/reset-password?token=" + reset, reset_cookies);
    EXPECT_EQ(reset_page.status, 200);

    auto code = device_code();
    Cookies device_cookies;
    // The jar is passed in so that the device page's CSRF cookie is kept and checked too.
    auto approved = decide_on_device_page(code.complete, code.user_code, ann.token, std::regex("approve", std::regex::icase), &device_cookies);
    EXPECT_LT(approved.status, 400);
    auto granted = poll_token(code.device_code);
    ASSERT_EQ(granted.status, 200) << granted.body;
    std::string access = text_of(granted.json(), "access_token");
    ASSERT_FALSE(access.empty());

    // Every value that grants access, plus the password. Each is searched for in its exact form.
    std::vector<std::pair<std::string, std::string>> secrets = {
        {"password", password}, {"sign-up session", ann.token}, {"sign-in session", second},
        {"access token", access}, {"device code", code.device_code}, {"reset token", reset}};
    // Every cookie the pages set, except the session cookie, which is already listed as the
    // sign-up session.
    for (auto const& cookies : {reset_cookies, device_cookies})
        for (auto const& [name, value] : cookies.values)
            if (name != service::session_cookie) secrets.emplace_back("cookie " + name, value);

    // Every value of every table, read while the service runs (SQLite's WAL content included).
    std::string dump = dump_tables();
    // Proves the dump really read the account rows. A dump that found nothing would pass every
    // "not in a table" check below.
    EXPECT_TRUE(contains(dump, "ann@example.org")) << "the dump reads the accounts";

    // The raw bytes of everything the service keeps, but the outbox whose mails carry their links by design.
    std::string raw;
    for (auto const& entry : fs::recursive_directory_iterator(data_)) {
        // The outbox mails carry the reset link by design, so any path under the outbox folder is
        // skipped.
        if (contains(entry.path().string(), (data_ / "outbox").string())) continue;
        if (entry.is_regular_file()) raw += read_file(entry.path());
    }
    if (GetParam() == test::Backend::Sqlite) {
        EXPECT_TRUE(fs::exists(database()));
    }

    // The service is stopped before the log is read, so every line it wrote is in the file.
    ASSERT_EQ(stop(), 0);
    std::string log = read_file(log_);
    // The log must have at least the sign-in request line, so an empty log cannot pass the checks
    // below.
    EXPECT_TRUE(contains(log, "/api/auth/sign-in/email")) << "one line per request:\n" << log;
    std::string bare_user_code = code.user_code.substr(0, 4) + code.user_code.substr(5);
    secrets.emplace_back("user code", code.user_code);
    for (auto const& [name, secret] : secrets) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(secret.empty());
        // The user code is searched for only in the log. The expiry test found it stored in the
        // device code table without its dash.
        if (name != "user code") {
            EXPECT_FALSE(contains(dump, secret)) << "in a table";
            EXPECT_FALSE(contains(raw, secret)) << "in the files";
        }
        EXPECT_FALSE(contains(log, secret)) << "in the log";
    }
    // Both the dashed and the bare form of the user code must stay out of the log.
    EXPECT_FALSE(contains(log, bare_user_code)) << "in the log";
    // The surname appears only in the sign-up body. Finding it in the log would mean a body was
    // logged.
    EXPECT_FALSE(contains(log, "Quuxley")) << "request bodies stay out of the log";
}

// Two service processes on one PostgreSQL database, as behind a load balancer. The request helpers
// talk to one instance at a time; switch_instance() points them at the other.
class ServiceE2ETwoInstances : public ServiceE2E {
protected:
    void start_both()
    {
        // The first instance starts with the fixture's data folder and log, and its state is then
        // moved into other_.
        start();
        switch_instance();
        // The second instance gets its own data folder and log file. The database arguments do not
        // change, so on PostgreSQL both use one schema.
        data_ = root_ / "data-b";
        log_ = root_ / "service-b.log";
        start();
        // Swaps back, so the request helpers point at the first instance after start_both().
        switch_instance();
    }

    void switch_instance()
    {
        // Swaps exactly the state that belongs to one process. database_, root_ and extra_ are
        // shared by both instances.
        std::swap(child_, other_.child);
        std::swap(drain_, other_.drain);
        std::swap(public_url_, other_.public_url);
        std::swap(port_, other_.port);
        std::swap(client_, other_.client);
        std::swap(data_, other_.data);
        std::swap(log_, other_.log);
    }

    void TearDown() override
    {
        // Only when the other instance is running: it is swapped in, stopped, and swapped out
        // again. The base TearDown then stops the current one and removes the root.
        if (other_.child.pid > 0) {
            switch_instance();
            if (HasFailure()) std::cerr << "log of the other instance:\n" << read_file(log_) << "\n";
            EXPECT_EQ(stop(), 0);
            switch_instance();
        }
        ServiceE2E::TearDown();
    }

    struct Instance {
        Child child;
        std::thread drain;
        std::string public_url;
        int port = 0;
        std::unique_ptr<httplib::Client> client;
        fs::path data, log;
    } other_;
};

// PostgreSQL only. On SQLite each instance would keep its own service.db in its own data folder,
// so they would share nothing.
INSTANTIATE_TEST_SUITE_P(Postgres, ServiceE2ETwoInstances, ::testing::Values(test::Backend::Postgres), test::backend_name);

TEST_P(ServiceE2ETwoInstances, ConcurrentPutsOnOneRevisionAcrossBothHaveOneWinner)
{
    // Forty writers split over both instances: even numbers go to this one and odd numbers to the
    // other. Exactly one must win the shared revision.
    start_both();
    Account ann = sign_up("ann@example.org");
    auto auth = with_cookie(ann.token);
    ASSERT_EQ(send("PUT", "/api/sync", put_body(0, document({"user.base"})), auth).status, 200);
    // The current instance's port first, the other's second, so i % 2 alternates between them.
    const int ports[] = {port_, other_.port};

    constexpr int writers = 40;
    std::barrier start_line(writers);
    std::vector<Reply> replies(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", ports[i % 2]);
            client.set_read_timeout(60, 0);
            std::string body = put_body(1, document({Json("user.writer" + std::to_string(i))}));
            start_line.arrive_and_wait();
            replies[static_cast<size_t>(i)] = to_reply(client.Put("/api/sync", auth, body, "application/json"));
        });
    }
    for (auto& thread : threads)
        thread.join();

    int stored = 0, winner = -1;
    for (int i = 0; i < writers; ++i) {
        auto const& reply = replies[static_cast<size_t>(i)];
        if (reply.status >= 200 && reply.status < 300) {
            ++stored;
            winner = i;
        } else {
            EXPECT_EQ(reply.status, 409) << "writer " << i << ": " << reply.body;
        }
    }
    EXPECT_EQ(stored, 1);
    ASSERT_GE(winner, 0);
    // Revision 1 was stored first, so the single winner's copy is revision 2, and both instances
    // must read it back the same.
    Json expected = Json(JsonObject {{"revision", 2}, {"document", document({Json("user.writer" + std::to_string(winner))})}});
    EXPECT_EQ(get("/api/sync", auth).json(), expected);
    switch_instance();
    EXPECT_EQ(get("/api/sync", auth).json(), expected);
}

TEST_P(ServiceE2ETwoInstances, DeviceCodeIssuedOnOneIsApprovedOnTheOtherAndHandedOutOnce)
{
    // A code issued on one instance is approved on the other and polled on the first. The token
    // must then be handed out exactly once, whichever instance is asked.
    start_both();
    Account ann = sign_up("ann@example.org");
    auto code = device_code();
    EXPECT_EQ(poll_token(code.device_code).status, 400) << "pending before the approval";

    switch_instance();
    // The verification link names the first instance; the page is asked for on this one.
    std::string complete = std::regex_replace(code.complete, std::regex(R"(^http://127\.0\.0\.1:\d+)"), public_url_);
    auto approved = decide_on_device_page(complete, code.user_code, ann.token, std::regex("approve", std::regex::icase));
    EXPECT_LT(approved.status, 400) << approved.body;

    switch_instance();
    // The interval is five seconds; polling sooner is answered slow_down, wherever it lands.
    std::this_thread::sleep_for(5100ms);
    auto granted = poll_token(code.device_code);
    ASSERT_EQ(granted.status, 200) << granted.body;
    std::string access = text_of(granted.json(), "access_token");
    ASSERT_FALSE(access.empty());
    EXPECT_EQ(text_at(get_session(with_bearer(access)).json(), {"user", "email"}), ann.email);

    switch_instance();
    // Past the interval again, so a refusal here comes from the code being used up and not from
    // polling too soon.
    std::this_thread::sleep_for(5100ms);
    auto again = poll_token(code.device_code);
    EXPECT_EQ(again.status, 400) << "the token is handed out once, whichever instance is asked";
    // The access token handed out earlier still works on the first instance.
    EXPECT_EQ(text_at(get_session(with_bearer(access)).json(), {"user", "email"}), ann.email);
}

TEST_P(ServiceE2ETwoInstances, SessionsMadeOnOneAreValidAndEndOnTheOther)
{
    // A session made on either instance works on both, and signing out on one ends it on the other
    // as well.
    start_both();
    Account ann = sign_up("ann@example.org");
    switch_instance();
    EXPECT_EQ(text_at(get_session(with_cookie(ann.token)).json(), {"user", "email"}), ann.email);
    auto signed_in = sign_in(ann.email, ann.password);
    ASSERT_EQ(signed_in.status, 200);
    std::string second = signed_in.cookie(service::session_cookie);
    switch_instance();
    EXPECT_EQ(text_at(get_session(with_cookie(second)).json(), {"user", "email"}), ann.email);
    // Sign-out on the first instance must succeed with a status below 300.
    EXPECT_LT(post("/api/auth/sign-out", std::string("{}"), with_cookie(second)).status, 300);
    switch_instance();
    EXPECT_TRUE(get_session(with_cookie(second)).json().is_null()) << "signed out on the other instance";
    // The sign-up session was not the one signed out, so it still resolves.
    EXPECT_EQ(text_at(get_session(with_cookie(ann.token)).json(), {"user", "email"}), ann.email);
}

TEST_P(ServiceE2ETwoInstances, SignInAttemptsAcrossBothHitTheLimitOfOne)
{
    // Attempts alternate between the instances on every try. They must hit the limit at the same
    // count as one instance does, so the count is shared.
    start_both();
    Account ann = sign_up("ann@example.org");
    int refused_at = 0;
    for (int attempt = 1; attempt <= 200 && !refused_at; ++attempt) {
        switch_instance();
        auto reply = sign_in(ann.email, "wrong password");
        if (reply.status == 429) refused_at = attempt;
        else ASSERT_EQ(reply.status, 401) << "attempt " << attempt << ": " << reply.body;
    }
    // The same count as on one instance: the sign-up was the first attempt.
    EXPECT_EQ(refused_at, service::Options {}.rate_limit_per_minute);
    switch_instance();
    // The right password is also refused after the limit, on whichever instance comes next.
    EXPECT_EQ(sign_in(ann.email, ann.password).status, 429);
}

}
}
