// Load on the account service's sync routes, whole requests over loopback: GET and PUT /api/sync from
// several keep-alive clients, beside the same requests against a minimal cpp-httplib server that answers a
// constant of the same size (what this machine and library can do at best).
//
// Open loop (default): the clients together send at a fixed rate; each request has a scheduled send time and
// its latency counts from that time, so a stall delays and is charged to every request behind it.
// Closed loop (--max): each client sends its next request as soon as the last one is answered.
//
//   build-bench/bench/service_load [--rate 500] [--seconds 20] [--warmup 2] [--put-share 0.5] [--clients 8]
//       [--rounds 4] [--max] [--no-tool] [--accept-encoding VALUE] [--only service|ceiling] [--service PATH]
//       [--database sqlite,postgresql] [--instances 1,2]
//
// With postgresql among the databases, the benchmark starts a throwaway PostgreSQL cluster as the tests do
// and runs one target per instance count, each on a schema of its own; the clients take the instances in turn.
//
// Not a Google Benchmark program: the rate, not the library, decides when a request is sent, and the figures
// are percentiles over all clients' requests.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "common/json.h"
#include "service/accounts.h"
#include "tests/support/postgres_cluster.h"

extern char** environ;

namespace {

using namespace larkspan;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::string service_path;
    double rate = 500;       // requests per second, all clients together
    double seconds = 20;     // measured time per target
    double warmup = 2;       // unmeasured time per target before it
    double put_share = 0.5;  // fraction of PUT requests
    int clients = 8;
    int rounds = 4;          // slices per target, alternating between the targets
    bool max = false;        // closed loop instead of a fixed rate
    bool with_tool = true;   // the document carries one small custom tool
    std::string accept_encoding; // sent with every request when set ("gzip, deflate, br" as browsers do)
    std::string only;        // "service" or "ceiling" to run one target
    bool sqlite = true;      // a target on SQLite
    bool postgres = false;   // targets on PostgreSQL, one per entry of `instances`
    std::vector<int> instances { 1 };
};

// ---- the document the clients synchronise ----

// A sidebar order as a reorder writes it: every tool of that moment.
constexpr const char* tool_names[] = {
    "unix-time", "json", "base64", "base64-image", "jwt", "regex", "url", "uuid", "diff", "yaml-json", "hash",
    "markdown", "html-format", "css-format", "js-format", "erb-format", "less-format", "scss-format",
    "xml-format", "php-json", "json-php", "php-serialize", "php-unserialize", "hex-ascii", "ascii-hex",
    "html-preview", "lorem-ipsum", "random-string", "qr-code", "url-parser", "html-entity", "backslash",
    "json-yaml", "number-base", "sql", "line-sort", "json-csv", "csv-json", "html-jsx", "string-case",
    "string-inspector", "cron", "color", "svg-css", "curl-code", "json-code", "certificate",
};

// A custom tool in its checked form, as the workbench stores it after an import.
constexpr const char* small_tool = R"({"package":{"definition":{"schemaVersion":1,"id":"user.url-encode",)"
    R"("version":"1.2.0","title":{"en":"URL Encode","zh-CN":"URL 编码"},"description":{"en":"Percent-encodes )"
    R"(text.","zh-CN":"对文本进行百分号编码。"},"icon":"%","keywords":["url","encode","percent","编码"],)"
    R"("initialState":{"input":"","output":"","mode":"component"},"ui":{"type":"stack","children":[{"type":)"
    R"("toolbar","id":"bar","props":{"wrap":true},"children":[{"type":"button","label":{"en":"Sample",)"
    R"("zh-CN":"示例"},"action":"host.sample"},{"type":"button","label":{"en":"Clear","zh-CN":"清空"},)"
    R"("action":"host.clear"},{"type":"group","props":{"spacer":true}},{"type":"select","bind":"mode",)"
    R"("props":{"options":["component","uri"],"optionLabels":{"uri":{"en":"Whole URI","zh-CN":"整个 URI"}}}}]},)"
    R"({"type":"split","props":{"direction":"horizontal","ratio":50},"children":[{"type":"editor","bind":)"
    R"("input","props":{"placeholder":"Text"}},{"type":"editor","bind":"output","props":{"output":true}}]},)"
    R"({"type":"result","label":{"en":"Length","zh-CN":"长度"},"bind":"output.length"}]},"autoRun":true,)"
    R"("samples":[{"input":"a b&c=d/é"}],"tests":[{"action":"change","state":{"input":"a b","mode":)"
    R"("component"},"expect":{"output":"a%20b"}}]},"script":"export async function run({ action, state }, )"
    R"(sdk) {\n  const output = state.mode === 'uri' ? encodeURI(state.input) : encodeURIComponent(state.input);)"
    R"(\n  return { patch: { output } };\n}\n"},"deletedAt":null})";

// Two documents of the same length that differ in the order of two tools: each PUT is a reorder.
std::vector<std::string> make_documents(bool with_tool)
{
    std::vector<std::string> documents;
    for (int variant = 0; variant < 2; ++variant) {
        JsonArray order;
        for (const char* name : tool_names)
            order.emplace_back("official." + std::string(name));
        if (with_tool) order.emplace_back("user.url-encode");
        if (variant == 1) std::swap(order[0], order[1]);
        JsonArray hidden { Json("official.php-serialize"), Json("official.php-unserialize"), Json("official.erb-format"),
            Json("official.less-format"), Json("official.svg-css") };
        JsonArray tools;
        if (with_tool) tools.push_back(*Json::parse(small_tool));
        JsonObject document;
        document.append("order", Json(std::move(order)));
        document.append("hidden", Json(std::move(hidden)));
        document.append("tools", Json(std::move(tools)));
        documents.push_back(Json(std::move(document)).stringify());
    }
    return documents;
}

std::string put_body(int64_t revision, const std::string& document)
{
    std::string body = "{\"revision\":" + std::to_string(revision) + ",\"document\":";
    body += document;
    body += '}';
    return body;
}

std::optional<int64_t> revision_of(const std::string& reply)
{
    auto parsed = Json::parse(reply);
    if (!parsed) return std::nullopt;
    const Json* revision = parsed->get("revision");
    if (!revision || !revision->is_number()) return std::nullopt;
    return static_cast<int64_t>(revision->as_number());
}

// ---- the service under test, as its own process ----

class TempDir {
public:
    static Result<TempDir> make()
    {
        auto pattern = (std::filesystem::temp_directory_path() / "larkspan-load-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return fail("cannot create a temporary folder: " + std::string(std::strerror(errno)));
        return TempDir(pattern);
    }
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) { }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) { }
    std::filesystem::path path_;
};

// User and system CPU time of a process so far, in milliseconds; its parent's id into `parent` when asked.
double cpu_ms_of(pid_t pid, pid_t* parent = nullptr)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3, the parent 4; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 4 && parent) *parent = static_cast<pid_t>(std::atoi(field.c_str()));
        if (index == 14) utime = std::stod(field);
        if (index == 15) stime = std::stod(field);
    }
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The PostgreSQL server's CPU: its postmaster and every process it started (one per connection). A process
// that ended in between (an autovacuum worker) takes its time with it.
double database_cpu_ms(pid_t postmaster)
{
    double total = cpu_ms_of(postmaster);
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t parent = 0;
        double ms = cpu_ms_of(static_cast<pid_t>(std::atoi(name.c_str())), &parent);
        if (parent == postmaster) total += ms;
    }
    return total;
}

class ServiceProcess {
public:
    // Starts the program on a free loopback port and waits for the address on its first line. Its request
    // log goes to a file: a pipe nobody reads would stall it, and the log's cost belongs to the measure.
    static Result<std::unique_ptr<ServiceProcess>> start(const std::string& program, const std::filesystem::path& folder,
        const std::string& name = "service", const std::vector<std::string>& extra = {})
    {
        auto data = (folder / ("data-" + name)).string();
        auto log = (folder / (name + ".log")).string();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args { program, "--listen", "127.0.0.1:0", "--data", data };
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            return fail("cannot start " + program + ": " + std::strerror(spawned));
        }
        auto process = std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, out[0], log));
        TRY(process->read_address());
        return process;
    }

    ~ServiceProcess()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        if (drain_.joinable()) drain_.join();
        close(out_);
    }

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& log_path() const { return log_; }

    double cpu_ms() const { return cpu_ms_of(pid_); }

private:
    ServiceProcess(pid_t pid, int out, std::string log) : pid_(pid), out_(out), log_(std::move(log)) { }

    Result<void> read_address()
    {
        std::string line;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fd { out_, POLLIN, 0 };
            if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return fail("the service printed no address within 30 s");
            char buffer[256];
            auto n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return fail("the service ended before printing its address (see " + log_ + ")");
            line.append(buffer, static_cast<size_t>(n));
        }
        line.resize(line.find('\n'));
        // "Larkspan account service at http://127.0.0.1:PORT"
        auto scheme = line.find("http://");
        if (scheme == std::string::npos) return fail("unexpected first line: " + line);
        auto address = line.substr(scheme + 7);
        auto colon = address.rfind(':');
        if (colon == std::string::npos) return fail("no port in: " + line);
        host_ = address.substr(0, colon);
        port_ = std::atoi(address.c_str() + colon + 1);
        if (port_ <= 0) return fail("no port in: " + line);
        // Anything printed later must not fill the pipe and block the service.
        drain_ = std::thread([fd = out_] {
            char buffer[4096];
            while (read(fd, buffer, sizeof buffer) > 0) { }
        });
        return {};
    }

    pid_t pid_;
    int out_;
    std::string log_;
    std::string host_;
    int port_ = 0;
    std::thread drain_;
};

std::string session_token(const httplib::Result& reply)
{
    const std::string prefix = std::string(service::session_cookie) + "=";
    auto [begin, end] = reply->headers.equal_range("Set-Cookie");
    for (auto it = begin; it != end; ++it) {
        if (!it->second.starts_with(prefix)) continue;
        auto value = it->second.substr(prefix.size());
        return value.substr(0, value.find(';'));
    }
    return {};
}

// One account per client, signed up (and so signed in) through the API.
Result<std::vector<std::string>> sign_up_clients(const std::string& host, int port, int count)
{
    std::vector<std::string> tokens;
    httplib::Client client(host, port);
    client.set_read_timeout(30, 0);
    for (int i = 0; i < count; ++i) {
        JsonObject body { { "email", Json("load" + std::to_string(i) + "@example.com") },
            { "password", Json("load-password-" + std::to_string(i)) }, { "name", Json("Load " + std::to_string(i)) } };
        auto text = Json(std::move(body)).stringify();
        auto reply = client.Post("/api/auth/sign-up/email", text, "application/json");
        if (!reply) return fail("sign-up: " + httplib::to_string(reply.error()));
        if (reply->status / 100 != 2) return fail("sign-up answered " + std::to_string(reply->status) + ": " + reply->body);
        auto token = session_token(reply);
        if (token.empty()) {
            // Accounts that must verify their address first get no session from the sign-up.
            reply = client.Post("/api/auth/sign-in/email", text, "application/json");
            if (!reply || reply->status / 100 != 2) return fail("sign-in after sign-up failed");
            token = session_token(reply);
        }
        if (token.empty()) return fail("no " + std::string(service::session_cookie) + " cookie after sign-up");
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// ---- the ceiling: the same library answering a constant ----

class ConstantServer {
public:
    explicit ConstantServer(std::string reply) : reply_(std::move(reply))
    {
        auto answer = [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(reply_, "application/json");
        };
        server_.Get("/api/sync", answer);
        server_.Put("/api/sync", answer);
        // The connection settings a tuned service uses, so that only the request handling differs: no
        // Nagle delay between a reply's header and body writes, connections kept for 100 requests instead
        // of 5, and a listen backlog that does not drop the SYNs of reconnecting clients (a 1 s retry).
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_max_count(100);
        int listening = -1;
        server_.set_socket_options([&listening](int socket) {
            int yes = 1;
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listening = socket;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (listening >= 0) ::listen(listening, SOMAXCONN);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ConstantServer()
    {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::string reply_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// ---- load ----

struct Target {
    std::string name;
    std::string host;
    std::vector<int> ports;          // one per instance; client i sends to instance i % count
    std::vector<std::string> tokens; // one per client; empty for the constant server
    std::vector<const ServiceProcess*> processes;
    pid_t database = 0;              // PostgreSQL's postmaster, whose CPU counts with the service's

    // The service's CPU so far (its instances and its database server), or -1 for the constant server.
    double server_cpu_ms() const
    {
        if (processes.empty()) return -1;
        double total = database ? database_cpu_ms(database) : 0;
        for (auto const* process : processes)
            total += process->cpu_ms();
        return total;
    }
};

struct Sample {
    uint32_t micros;
    int16_t status; // -1: no reply
    bool put;
};

struct RunResult {
    std::vector<Sample> samples;
    double elapsed_s = 0;
    size_t reply_bytes = 0;
    std::string encoding;
    double server_cpu_ms = -1;
    double bench_cpu_ms = 0;

    void add(RunResult slice)
    {
        samples.insert(samples.end(), slice.samples.begin(), slice.samples.end());
        elapsed_s += slice.elapsed_s;
        reply_bytes = slice.reply_bytes;
        encoding = std::move(slice.encoding);
        server_cpu_ms = slice.server_cpu_ms < 0 ? -1 : std::max(server_cpu_ms, 0.0) + slice.server_cpu_ms;
        bench_cpu_ms += slice.bench_cpu_ms;
    }
};

double process_cpu_ms()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// `revisions` holds each client's last seen revision and carries it from the warm-up to the measured run.
RunResult run_load(const Settings& settings, const Target& target, const std::vector<std::string>& documents, double seconds,
    std::vector<int64_t>& revisions)
{
    const int clients = settings.clients;
    const auto period = std::chrono::duration<double>(1.0 / settings.rate);
    const auto length = std::chrono::duration<double>(seconds);
    std::vector<std::vector<Sample>> per_client(static_cast<size_t>(clients));
    std::vector<Clock::time_point> last_done(static_cast<size_t>(clients));
    // The last GET reply each client saw, to show both targets answer the same bytes.
    std::vector<std::pair<size_t, std::string>> last_get(static_cast<size_t>(clients));

    std::vector<std::unique_ptr<httplib::Client>> connections;
    for (int i = 0; i < clients; ++i) {
        auto client = std::make_unique<httplib::Client>(target.host, target.ports[static_cast<size_t>(i) % target.ports.size()]);
        client->set_keep_alive(true);
        // As browsers and libcurl do: a request's header and body writes must not wait for an ACK.
        client->set_tcp_nodelay(true);
        client->set_read_timeout(60, 0);
        client->set_write_timeout(60, 0);
        connections.push_back(std::move(client));
    }

    double server_cpu_before = target.server_cpu_ms();
    double bench_cpu_before = process_cpu_ms();
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(length);

    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto& client = *connections[static_cast<size_t>(i)];
            auto& samples = per_client[static_cast<size_t>(i)];
            samples.reserve(static_cast<size_t>(settings.max ? 200000 : settings.rate * seconds / clients + 16));
            httplib::Headers headers;
            if (!target.tokens.empty()) headers.emplace("Authorization", "Bearer " + target.tokens[static_cast<size_t>(i)]);
            if (!settings.accept_encoding.empty()) headers.emplace("Accept-Encoding", settings.accept_encoding);
            std::mt19937_64 random(static_cast<uint64_t>(i) + 1);
            std::uniform_real_distribution<double> coin(0, 1);
            int64_t& revision = revisions[static_cast<size_t>(i)];
            uint64_t puts = 0;
            // Connected before the clock starts, so no measured request pays for the first connection.
            if (auto primed = client.Get("/api/sync", headers); primed && primed->status / 100 == 2)
                if (auto seen = revision_of(primed->body)) revision = *seen;
            std::this_thread::sleep_until(start);
            for (uint64_t k = 0;; ++k) {
                Clock::time_point scheduled;
                if (settings.max) {
                    scheduled = Clock::now();
                    if (scheduled >= end) break;
                } else {
                    // Clients take turns, so the total stream is evenly spaced at the rate.
                    scheduled = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(k * static_cast<uint64_t>(clients) + static_cast<uint64_t>(i)));
                    if (scheduled >= end) break;
                    std::this_thread::sleep_until(scheduled);
                }
                bool put = coin(random) < settings.put_share;
                httplib::Result reply = put
                    ? client.Put("/api/sync", headers, put_body(revision, documents[puts++ % documents.size()]), "application/json")
                    : client.Get("/api/sync", headers);
                auto done = Clock::now();
                int status = reply ? reply->status : -1;
                auto micros = std::chrono::duration_cast<std::chrono::microseconds>(done - scheduled).count();
                samples.push_back({ static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX)), static_cast<int16_t>(status), put });
                last_done[static_cast<size_t>(i)] = done;
                if (reply && (status / 100 == 2 || status == 409)) {
                    if (auto seen = revision_of(reply->body)) revision = *seen;
                    if (!put && status / 100 == 2) {
                        auto encoding = reply->get_header_value("Content-Encoding");
                        if (!encoding.empty()) encoding += ", " + reply->get_header_value("Content-Length") + " bytes sent";
                        last_get[static_cast<size_t>(i)] = { reply->body.size(), encoding };
                    }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    RunResult result;
    result.server_cpu_ms = target.processes.empty() ? -1 : target.server_cpu_ms() - server_cpu_before;
    result.bench_cpu_ms = process_cpu_ms() - bench_cpu_before;
    auto last = *std::max_element(last_done.begin(), last_done.end());
    result.elapsed_s = std::chrono::duration<double>(std::max(last, end) - start).count();
    if (settings.max) result.elapsed_s = std::chrono::duration<double>(last - start).count();
    for (auto& samples : per_client)
        result.samples.insert(result.samples.end(), samples.begin(), samples.end());
    auto seen = *std::max_element(last_get.begin(), last_get.end());
    result.reply_bytes = seen.first;
    result.encoding = seen.second.empty() ? "identity" : seen.second;
    return result;
}

// ---- report ----

struct Spread {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0; // milliseconds
};

Spread spread_of(const std::vector<Sample>& samples, bool put)
{
    std::vector<uint32_t> micros;
    for (auto const& sample : samples)
        if (sample.put == put) micros.push_back(sample.micros);
    Spread spread;
    spread.count = micros.size();
    if (micros.empty()) return spread;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(micros.size())));
        return micros[std::clamp<size_t>(rank, 1, micros.size()) - 1] / 1000.0;
    };
    spread.p50 = at(0.50);
    spread.p99 = at(0.99);
    spread.max = micros.back() / 1000.0;
    return spread;
}

void print_header()
{
    std::printf("%-8s %9s %8s %8s %8s %8s %8s %8s %6s %6s %8s %8s\n", "target", "req/s", "GET p50", "GET p99", "GET max",
        "PUT p50", "PUT p99", "PUT max", "409", "errors", "srv cpu", "proc cpu");
}

void print_row(const std::string& name, const RunResult& result)
{
    size_t conflicts = 0, errors = 0;
    for (auto const& sample : result.samples) {
        if (sample.put && sample.status == 409)
            ++conflicts;
        else if (sample.status / 100 != 2)
            ++errors;
    }
    auto get = spread_of(result.samples, false);
    auto put = spread_of(result.samples, true);
    double count = static_cast<double>(result.samples.size());
    char server_cpu[32] = "-";
    if (result.server_cpu_ms >= 0) std::snprintf(server_cpu, sizeof server_cpu, "%.3f", result.server_cpu_ms / count);
    std::printf("%-8s %9.1f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %6zu %6zu %8s %8.3f\n", name.c_str(), count / result.elapsed_s,
        get.p50, get.p99, get.max, put.p50, put.p99, put.max, conflicts, errors, server_cpu, result.bench_cpu_ms / count);
    std::fflush(stdout);
}

std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string line;
    std::getline(file, line);
    return line;
}

std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> items;
    std::istringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');)
        items.push_back(item);
    return items;
}

Result<Settings> parse_arguments(int argc, char** argv)
{
    Settings settings;
    auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    settings.service_path = (beside.parent_path() / "larkspan-service").string();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) return fail(arg + " needs a value");
            return std::string(argv[++i]);
        };
        auto number = [&]() -> Result<double> {
            auto text = TRY(value());
            char* end = nullptr;
            double n = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end || !(n > 0 || (n == 0 && (arg == "--put-share" || arg == "--warmup")))) return fail(arg + ": not a usable number: " + text);
            return n;
        };
        if (arg == "--service") settings.service_path = TRY(value());
        else if (arg == "--rate") settings.rate = TRY(number());
        else if (arg == "--seconds") settings.seconds = TRY(number());
        else if (arg == "--warmup") settings.warmup = TRY(number());
        else if (arg == "--put-share") settings.put_share = std::min(1.0, TRY(number()));
        else if (arg == "--clients") settings.clients = static_cast<int>(TRY(number()));
        else if (arg == "--rounds") settings.rounds = static_cast<int>(TRY(number()));
        else if (arg == "--max") settings.max = true;
        else if (arg == "--no-tool") settings.with_tool = false;
        else if (arg == "--accept-encoding") settings.accept_encoding = TRY(value());
        else if (arg == "--database") {
            settings.sqlite = settings.postgres = false;
            for (auto const& kind : split_list(TRY(value()))) {
                if (kind == "sqlite") settings.sqlite = true;
                else if (kind == "postgresql") settings.postgres = true;
                else return fail("--database takes sqlite, postgresql or both, comma-separated, not " + kind);
            }
        } else if (arg == "--instances") {
            settings.instances.clear();
            for (auto const& count : split_list(TRY(value()))) {
                int n = std::atoi(count.c_str());
                if (n < 1 || n > 8 || count.find_first_not_of("0123456789") != std::string::npos)
                    return fail("--instances takes counts from 1 to 8, comma-separated, not " + count);
                settings.instances.push_back(n);
            }
        }
        else if (arg == "--only") {
            settings.only = TRY(value());
            if (settings.only != "service" && settings.only != "ceiling") return fail("--only takes service or ceiling");
        } else
            return fail("unknown argument " + arg
                + "\nusage: service_load [--rate N] [--seconds N] [--warmup N] [--put-share F] [--clients N] [--rounds N] [--max]"
                  " [--no-tool] [--accept-encoding VALUE] [--only service|ceiling] [--service PATH]"
                  " [--database sqlite,postgresql] [--instances 1,2]");
    }
    if (settings.clients < 1) return fail("--clients must be at least 1");
    if (settings.rounds < 1) return fail("--rounds must be at least 1");
    if (!settings.sqlite && !settings.postgres) return fail("--database names no database");
    return settings;
}

Result<void> run(const Settings& settings)
{
    auto documents = make_documents(settings.with_tool);
    std::printf("load average %s\n", load_average().c_str());
    std::printf("%s, %d clients, %.0f%% PUT, document %zu bytes, %.0f s measured per target in %d alternating slices, "
                "after %.0f s warm-up\n",
        settings.max ? "closed loop (as fast as answered)" : ("open loop at " + std::to_string(static_cast<int>(settings.rate)) + " requests/s").c_str(),
        settings.clients, settings.put_share * 100, documents[0].size(), settings.seconds, settings.rounds, settings.warmup);

    std::vector<Target> targets;
    std::optional<TempDir> folder;
    std::vector<std::unique_ptr<ServiceProcess>> processes;
    // Instances of the service on one database; the accounts are made through the first and used on all.
    auto add_service = [&](std::string name, int instances, const std::vector<std::string>& extra, pid_t database) -> Result<void> {
        Target service { std::move(name), {}, {}, {}, {}, database };
        for (int k = 0; k < instances; ++k) {
            processes.push_back(TRY(ServiceProcess::start(settings.service_path, folder->path(),
                service.name + "-" + std::to_string(k), extra)));
            service.host = processes.back()->host();
            service.ports.push_back(processes.back()->port());
            service.processes.push_back(processes.back().get());
        }
        service.tokens = TRY(sign_up_clients(service.host, service.ports.front(), settings.clients));
        targets.push_back(std::move(service));
        return {};
    };
    if (settings.only != "ceiling") {
        folder.emplace(TRY(TempDir::make()));
        if (settings.sqlite) TRY(add_service("sqlite", 1, {}, 0));
        if (settings.postgres) {
            auto& cluster = test::PostgresCluster::shared();
            if (!cluster.running()) return fail(cluster.error());
            pid_t postmaster = 0;
            std::ifstream(cluster.socket_dir() + "/data/postmaster.pid") >> postmaster;
            std::printf("PostgreSQL: a throwaway cluster on a Unix socket, fsync=off, synchronous_commit=off, "
                        "full_page_writes=off (as in the tests); %s\n",
                postmaster > 0 ? "its CPU counts in srv cpu" : "its CPU could not be read and is not counted");
            for (int instances : settings.instances) {
                auto uri = cluster.fresh_database_uri();
                if (uri.empty()) return fail("no PostgreSQL schema: " + cluster.error());
                TRY(add_service("pg-" + std::to_string(instances), instances, { "--database", uri }, postmaster));
            }
        }
    }
    // The constant is what the service answers to a GET after one PUT of the first document.
    std::unique_ptr<ConstantServer> ceiling;
    if (settings.only != "service") {
        ceiling = std::make_unique<ConstantServer>(put_body(1, documents[0]));
        targets.push_back({ "ceiling", "127.0.0.1", { ceiling->port() }, {}, {}, 0 });
    }

    // The targets take turns in slices, so that both meet the same minutes of a shared machine.
    std::vector<std::vector<int64_t>> revisions(targets.size(), std::vector<int64_t>(static_cast<size_t>(settings.clients), 0));
    for (size_t t = 0; t < targets.size(); ++t)
        if (settings.warmup > 0) run_load(settings, targets[t], documents, settings.warmup, revisions[t]);
    std::vector<std::pair<std::string, RunResult>> results;
    for (auto const& target : targets)
        results.emplace_back(target.name, RunResult {});
    for (int round = 0; round < settings.rounds; ++round) {
        for (size_t t = 0; t < targets.size(); ++t) {
            auto slice = run_load(settings, targets[t], documents, settings.seconds / settings.rounds, revisions[t]);
            results[t].second.add(std::move(slice));
        }
    }
    std::printf("\nlatency in ms%s; srv cpu: the service's CPU ms per request (its instances, and the PostgreSQL "
                "server for pg-N); proc cpu: this program's "
                "(clients, and the constant server when it is the target)\n",
        settings.max ? " from each send" : " from each scheduled send");
    print_header();
    for (auto const& [name, result] : results)
        print_row(name, result);
    for (auto const& [name, result] : results)
        std::printf("%s: GET reply %zu bytes, Content-Encoding %s, %zu requests in %.2f s\n", name.c_str(), result.reply_bytes,
            result.encoding.c_str(), result.samples.size(), result.elapsed_s);
    std::printf("load average %s\n", load_average().c_str());
    return {};
}

}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto settings = parse_arguments(argc, argv);
    if (!settings) {
        std::fprintf(stderr, "service_load: %s\n", settings.error().message.c_str());
        return 2;
    }
    if (auto done = run(*settings); !done) {
        std::fprintf(stderr, "service_load: %s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}
