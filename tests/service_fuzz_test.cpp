// A seeded fuzz of the account service's requests, run in process so the sanitizers watch the
// service's own code: mutated bodies and headers on every route must never crash it or get a 5xx.
// The same draws run on each storage back end.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "service/options.h"
#include "service/service.h"
#include "tests/support/packages.h"
#include "tests/support/service_backends.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

// The one seed fixes every draw in the run: route, method, path, body mutations and headers. A
// failure reported for a given round comes back on the next run against the same back end.
constexpr uint32_t seed = 20240518;
// This caps the number of rounds. The loop can stop sooner after five unanswered requests in a
// row. The closing check needs more than 2500 * 9 / 10 = 2250 answered rounds.
constexpr int rounds = 2500;
// This is 1048576 bytes. Huge-string and form-padding mutations use lengths at and just past this
// size, so bodies land on either side of it.
constexpr size_t max_body = 1024 * 1024;

// Deterministic draws (the standard distributions differ between libraries).
class Dice {
public:
    // The standard fixes the mt19937 output sequence for a given seed. Only raw outputs are used,
    // so every platform sees the same draws.
    explicit Dice(uint32_t seed) : rng_(seed) { }
    // Yields a value in [0, n) by plain modulo. For example, a raw draw of 1000 with n = 256 gives
    // 232. For n == 0 it returns 0 without advancing the generator, so an empty size leaves the
    // later draw sequence where it was.
    size_t below(size_t n) { return n ? rng_() % n : 0; }
    // Compares a draw in [0, 100) against p. percent(0) is never true, percent(100) is always
    // true, and percent(92) is true for 92 of the 100 outcomes.
    bool percent(unsigned p) { return below(100) < p; }
    // Callers pass non-empty lists. The result is a reference into the list, so calls on a
    // temporary list use it within the same full expression.
    template<typename T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    // This is the only state. Every random choice in the test goes through it, so adding or
    // reordering a draw shifts every later round.
    std::mt19937 rng_;
};

// Pieces that break parsers: structure, escapes, numbers at the edges, invalid and awkward UTF-8, NUL.
const std::vector<std::string> awkward = {
    std::string(1, '\0'), "\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xef\xbb\xbf", "\"", "\\", "\\u0000",
    "\\ud800", "\\udfff\\ud800", "{", "}", "[", "]", ",", ":", "1e400", "-1e400", "-0", "1e-400", "null", "true",
    "9007199254740993", "18446744073709551616", "NaN", "\n", "\r\n", "\x7f", "\t", "%00", "%", "&", "=", "+", "中文",
    "__proto__", "../", "<script>", "'", "\\\"", "0x10",
};

// Each byte is drawn from the full 0..255 range, including NUL and bytes that are never valid
// UTF-8. A length of 0 gives an empty string.
std::string random_bytes(Dice& dice, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += static_cast<char>(dice.below(256));
    return out;
}

// Nine kinds are drawn while depth is at most 3. Deeper than that, only the seven scalar kinds can
// be drawn. So containers made at depths 0 to 3 hold scalars at depth 4, which gives at most four
// nested container levels.
Json random_value(Dice& dice, int depth)
{
    switch (dice.below(depth > 3 ? 7 : 9)) {
    case 0: return Json(nullptr);
    case 1: return Json(dice.percent(50));
    case 2: {
        // Values sit at the edges of number handling. 9007199254740993 is 2^53 + 1, which no
        // double holds exactly. 4294967296 and 2147483648 are 2^32 and 2^31, and 5e-324 is the
        // smallest subnormal double.
        static const std::vector<double> numbers = {0, -1, 1.5, 1e21, -1e308, 5e-324, 9007199254740993.0, 4294967296.0, 2147483648.0};
        return Json(dice.pick(numbers));
    }
    case 3: return Json(std::string(dice.pick(std::vector<size_t> {0, 1, 8, 257, 5000}), 'x'));
    case 4: return Json(dice.pick(awkward));
    // This is the client id that the test's own device-flow requests send. A replaced slot can
    // therefore still hold a value the device routes accept, which lets those requests reach
    // deeper checks.
    case 5: return Json("larkspan-desktop");
    case 6: return Json("user.fuzz");
    case 7: {
        JsonArray items;
        // The count runs from 0 to 3. A draw of 0 gives an empty array, so `[]` bodies appear too.
        for (size_t i = dice.below(4); i > 0; --i)
            items.push_back(random_value(dice, depth + 1));
        return Json(std::move(items));
    }
    default: {
        JsonObject members;
        // Keys come from names the corpora use, plus one unknown key. Drawing the same key twice
        // passes it to set again.
        for (size_t i = dice.below(4); i > 0; --i)
            members.set(dice.pick(std::vector<std::string> {"email", "password", "name", "revision", "document", "order",
                            "tools", "package", "deletedAt", "client_id", "device_code", "definition", "x"}),
                random_value(dice, depth + 1));
        return Json(std::move(members));
    }
    }
}

// Every value slot of a document, so one can be replaced.
void slots(Json& value, std::vector<Json*>& out)
{
    // Pushes the root first and then walks the tree depth first, so all.front() is always the
    // whole document. The pointers are used for one replacement and then dropped, before anything
    // else changes the tree.
    out.push_back(&value);
    if (value.is_array())
        for (auto& item : value.as_array())
            slots(item, out);
    else if (value.is_object())
        for (auto& [key, member] : value.as_object())
            slots(member, out);
}

// The control bytes keep the marker apart from any real document text. Its quoted form is later
// found in the stringified body and swapped for raw nesting text that the Json tree itself never
// holds.
constexpr std::string_view marker = "\x01larkspan-fuzz\x01";

std::string nested(Dice& dice, std::string_view inner)
{
    // There are four depths, from shallow to very deep. 4999 and 5001 fall one either side of
    // 5000.
    size_t depth = dice.pick(std::vector<size_t> {64, 4999, 5001, 100000});
    bool arrays = dice.percent(50);
    std::string out;
    for (size_t i = 0; i < depth; ++i)
        out += arrays ? "[" : "{\"a\":";
    out += inner;
    for (size_t i = 0; i < depth; ++i)
        out += arrays ? "]" : "}";
    return out;
}

enum class Pass { First, Later };

// One mutation of a JSON body: structure-aware on the first pass over a corpus body, byte-level on
// later passes (a nested body would exhaust this thread's stack when parsed here).
std::string mutate_json(Dice& dice, const std::string& text, const std::vector<std::string>& corpus, Pass pass)
{
    std::string out = text;
    // On the first pass below(10) can yield 6 to 9. Those values fall through to the
    // parse-and-replace mutations below. Later passes draw only from the six byte-level cases.
    switch (dice.below(pass == Pass::First ? 10 : 6)) {
    case 0: // byte flips
        // Flips one bit in each of 1 to 6 random positions. The emptiness test stops the loop on
        // an empty body, so below(0) never picks a position.
        for (size_t n = 1 + dice.below(6); n > 0 && !out.empty(); --n)
            out[dice.below(out.size())] ^= static_cast<char>(1 << dice.below(8));
        return out;
    case 1: // truncation
        // The new length ranges from 0 to the full size, so both an empty body and an unchanged
        // body can come out.
        out.resize(dice.below(out.size() + 1));
        return out;
    case 2: // awkward pieces
        for (size_t n = 1 + dice.below(3); n > 0; --n)
            out.insert(dice.below(out.size() + 1), dice.pick(awkward));
        return out;
    case 3: // splice of two bodies
    {
        const std::string& other = dice.pick(corpus);
        // Joins a prefix of this body to a suffix of any corpus body. The result is usually broken
        // JSON or fields from a different route.
        return out.substr(0, dice.below(out.size() + 1)) + other.substr(dice.below(other.size() + 1));
    }
    case 4: // a repeated member after the others
        // Inserts a second member just before the last '}'. For example, {"revision":0} becomes
        // {"revision":0,"revision":null}. On "{}" the result starts with a comma, which tests a
        // different parser path.
        if (auto close = out.rfind('}'); close != std::string::npos && close > 0)
            out.insert(close, ",\"" + std::string(dice.pick(std::vector<std::string> {"email", "revision", "document", "client_id", "device_code"}))
                    + "\":" + random_value(dice, 2).stringify());
        return out;
    case 5: // raw bytes
        // Half the time the body is replaced by 0 to 63 random bytes. Otherwise 1 to 8 random
        // bytes are appended to it.
        return dice.percent(50) ? random_bytes(dice, dice.below(64)) : out + random_bytes(dice, 1 + dice.below(8));
    default: break;
    }
    auto parsed = Json::parse(text);
    // If the text does not parse, the structure-aware mutations have nothing to work on. The body
    // then just gains an awkward piece at its end.
    if (!parsed) return out + dice.pick(awkward);
    std::vector<Json*> all;
    slots(*parsed, all);
    // `all` always holds at least the root, so the index is valid. The target may be the root
    // itself, in which case the whole document is replaced.
    Json& target = *all[dice.below(all.size())];
    switch (dice.below(4)) {
    case 0: // another type, or the same type with other content
        // Starting at depth 0 lets the replacement be a container as well as a scalar.
        target = random_value(dice, 0);
        return parsed->stringify();
    case 1: { // deep nesting where the value was
        target = Json(std::string(marker));
        std::string shell = parsed->stringify();
        std::string quoted;
        // Quoting the marker the same way stringify does lets find() match it exactly, including
        // the escapes of its control bytes.
        json::append_quoted(quoted, marker);
        auto at = shell.find(quoted);
        // The quoted marker is swapped for nesting around the literal 1. The result is well-formed
        // JSON, possibly nested thousands of levels deep.
        return shell.replace(at, quoted.size(), nested(dice, "1"));
    }
    case 2: { // a huge string, now and then over the body limit
        // The bytes are either 'a' or one repeated non-ASCII byte, so the length checks are
        // exercised with both ASCII and non-ASCII content.
        size_t length = dice.pick(std::vector<size_t> {1000, 70000, 300000, max_body + 10});
        target = Json(std::string(length, dice.percent(50) ? 'a' : '\xe4'));
        return parsed->stringify();
    }
    default: { // the member removed, or a stranger added
        // This mutation only acts when the root is an object. For an array or scalar root, the
        // body just goes out re-stringified.
        if (auto* object = all.front()->is_object() ? &all.front()->as_object() : nullptr) {
            if (!object->empty() && dice.percent(50)) {
                // Erases a member at a random position, which is found by walking the object's
                // iteration order.
                std::string key = std::next(object->begin(), static_cast<long>(dice.below(object->size())))->first;
                object->erase(key);
            } else {
                // The new member is keyed by an awkward piece, such as a NUL, a lone quote or
                // "__proto__".
                object->set(dice.pick(awkward), random_value(dice, 1));
            }
        }
        return parsed->stringify();
    }
    }
}

std::string mutate_form(Dice& dice, const std::string& text)
{
    std::string out = text;
    switch (dice.below(5)) {
    case 0:
        for (size_t n = 1 + dice.below(4); n > 0 && !out.empty(); --n)
            out[dice.below(out.size())] ^= static_cast<char>(1 << dice.below(8));
        return out;
    case 1: out.resize(dice.below(out.size() + 1)); return out;
    case 2: out.insert(dice.below(out.size() + 1), dice.pick(awkward)); return out;
    // Appends one more field. Several of these repeat names the forms read, and "=" and "&&" add
    // fields with empty names.
    case 3: return out + "&" + dice.pick(std::vector<std::string> {"csrf=x", "user_code=ABCD-EFGH", "decision=approve", "token=", "password=12345678", "action=reset", "=", "&&", "next=//evil.example"});
    // The padding field ranges from 10 bytes up to max_body bytes of 'y'.
    default: return out + "&x=" + std::string(dice.pick(std::vector<size_t> {10, 100000, max_body}), 'y');
    }
}

enum class BodyKind { None, Json, Form };

// Each route is drawn with probability weight / total_weight. `corpus` holds the valid bodies that
// mutations start from, and it is empty for bodiless routes.
struct Route {
    const char* method;
    std::string path;
    BodyKind body;
    std::vector<std::string> corpus;
    unsigned weight;
};

// Returns an empty string when `before` is absent. When `after` is absent, find gives npos and
// substr takes the rest of the text. For example, ("x=1; y", "x=", ";") yields "1".
std::string text_between(const std::string& text, const std::string& before, const std::string& after)
{
    auto start = text.find(before);
    if (start == std::string::npos) return {};
    start += before.size();
    return text.substr(start, text.find(after, start) - start);
}

class ServiceFuzz : public ::testing::TestWithParam<test::Backend> { };

TEST_P(ServiceFuzz, MutatedRequestsNeverCrashOrFail)
{
    // mkdtemp rewrites the XXXXXX in place, so `pattern` then names the new directory.
    std::string pattern = (fs::temp_directory_path() / "larkspan-service-fuzz-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    // Writes a small release index, so the releases route has a real file to serve next to the
    // fuzzed keys.
    std::ofstream(root / "index.json") << R"({"payload":"e30=","signature":"c2ln"})";

    service::Options options;
    // Port 0 lets the system pick a free port, which service.port() then reports.
    options.listen_port = 0;
    options.data_dir = (root / "data").string();
    options.database = test::database_for(GetParam());
    options.database_pool = test::test_pool_size;
    // database_for can record a test failure without returning an error, so the test stops here
    // before using a bad database setting.
    ASSERT_FALSE(::testing::Test::HasFailure());
    options.releases_dir = root.string();
    // Only one origin is allowed, so the drawn Origin headers fall both inside and outside the
    // allowed set.
    options.allowed_origins = {"http://127.0.0.1:5173"};
    // The fuzz is after the routes' handling, not the limiter's refusals.
    options.rate_limit_per_minute = 1'000'000;
    auto created = service::Service::create(options);
    ASSERT_TRUE(created) << created.error().message;
    auto& service = **created;
    // listen blocks in this thread until stop() is called at the end of the test.
    std::thread serving([&] { service.listen(); });

    httplib::Client client("127.0.0.1", service.port());
    // With encoding off, paths carrying awkward bytes go out as drawn instead of being
    // percent-encoded by the client.
    client.set_url_encode(false);
    client.set_read_timeout(30, 0);
    bool up = false;
    // Polls for up to 200 × 20 ms, which is 4 seconds, until the listener answers.
    for (int i = 0; i < 200 && !up; ++i) {
        up = static_cast<bool>(client.Get("/api/auth/providers"));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up);

    // Real credentials, so the fuzz also reaches the code behind each check.
    auto session_of = [](const httplib::Result& reply) {
        // Returns an empty string when there is no reply or no session cookie, and the following
        // assertion then stops the test.
        return reply ? text_between(reply->get_header_value("Set-Cookie"), "larkspan_session=", ";") : std::string();
    };
    const std::string token = session_of(client.Post("/api/auth/sign-up/email",
        R"({"email":"ann@example.org","password":"correct horse","name":"Ann"})", "application/json"));
    ASSERT_FALSE(token.empty());
    auto signin_page = client.Get("/signin");
    ASSERT_TRUE(signin_page);
    const std::string csrf = text_between(signin_page->get_header_value("Set-Cookie"), "larkspan_csrf=", ";");
    ASSERT_FALSE(csrf.empty());
    const std::string grant = "urn:ietf:params:oauth:grant-type:device_code";
    auto start_device_flow = [&] {
        auto reply = client.Post("/api/auth/device/code", R"({"client_id":"larkspan-desktop"})", "application/json");
        // A missing or unparsable reply becomes a default Json. Its get() finds no codes, so both
        // strings come back empty.
        Json code = reply ? Json::parse(reply->body).value_or(Json()) : Json();
        return std::pair(code.get("device_code") ? code.get("device_code")->as_string() : std::string(),
            code.get("user_code") ? code.get("user_code")->as_string() : std::string());
    };
    // Spare sessions for sign-out to end, never the main one; a device approval makes them without
    // the cost of a password hash.
    std::vector<std::string> spare_sessions;
    // Each pass approves a fresh code through the /device form, using the main session with a
    // matching CSRF cookie and field. It then redeems the code for an access token.
    for (int i = 0; i < 3; ++i) {
        auto [device_code, user_code] = start_device_flow();
        client.Post("/device", {{"Cookie", "larkspan_session=" + token + "; larkspan_csrf=" + csrf}},
            "csrf=" + csrf + "&user_code=" + user_code + "&decision=approve", "application/x-www-form-urlencoded");
        auto granted = client.Post("/api/auth/device/token",
            R"({"client_id":"larkspan-desktop","device_code":")" + device_code + R"(","grant_type":")" + grant + "\"}", "application/json");
        ASSERT_TRUE(granted && granted->status == 200);
        spare_sessions.push_back(text_between(granted->body, "\"access_token\":\"", "\""));
    }
    // This code is left pending, so the fuzzed device token and /device requests meet a live code.
    const auto [device_code, user_code] = start_device_flow();
    ASSERT_FALSE(device_code.empty());

    Json package = testing::package_with("export function run({state}){return {patch:{output:state.input}}}");
    const std::string document = R"({"order":["official.json","user.test"],"hidden":["official.base64"],"tools":[{"package":)"
        + package.stringify() + R"(,"deletedAt":null}]})";
    // The weights total 87. PUT /api/sync (14) is drawn in about 16% of rounds, and each weight-1
    // route in about 1%.
    std::vector<Route> routes = {
        {"GET", "/api/auth/providers", BodyKind::None, {}, 3},
        {"GET", "/api/auth/get-session", BodyKind::None, {}, 5},
        {"GET", "/api/account", BodyKind::None, {}, 4},
        {"GET", "/api/sync", BodyKind::None, {}, 4},
        {"PUT", "/api/sync", BodyKind::Json,
            {R"({"revision":0,"document":)" + document + "}", R"({"revision":1,"document":{"order":[],"hidden":[],"tools":[]}})"}, 14},
                // Every well-formed sign-in costs a memory-hard hash: these two are drawn rarely.
        {"POST", "/api/auth/sign-up/email", BodyKind::Json, {R"({"email":"fuzz@example.org","password":"fuzz password","name":"Fuzz"})"}, 1},
        {"POST", "/api/auth/sign-in/email", BodyKind::Json, {R"({"email":"ann@example.org","password":"correct horse"})"}, 1},
        {"POST", "/api/auth/sign-in/social", BodyKind::Json, {R"({"provider":"github","callbackURL":"http://127.0.0.1:5173/"})"}, 5},
        {"POST", "/api/auth/request-password-reset", BodyKind::Json,
            {R"({"email":"ann@example.org","redirectTo":"http://127.0.0.1:5173/reset-password"})"}, 4},
        {"POST", "/api/auth/sign-out", BodyKind::Json, {"{}"}, 4},
        {"POST", "/api/auth/device/code", BodyKind::Json, {R"({"client_id":"larkspan-desktop"})"}, 5},
        {"POST", "/api/auth/device/token", BodyKind::Json,
            {R"({"client_id":"larkspan-desktop","device_code":")" + device_code + R"(","grant_type":")" + grant + "\"}"}, 10},
        {"GET", "/releases/index.json", BodyKind::None, {}, 4},
        {"GET", "/website", BodyKind::None, {}, 1},
        {"GET", "/zh/signin?next=/device", BodyKind::None, {}, 2},
        {"GET", "/dashboard", BodyKind::None, {}, 2},
        {"GET", "/device?user_code=" + user_code, BodyKind::None, {}, 3},
        {"GET", "/reset-password?token=" + std::string(43, 'x'), BodyKind::None, {}, 2},
        {"GET", "/verify-email?token=" + std::string(43, 'x'), BodyKind::None, {}, 2},
        {"POST", "/signin", BodyKind::Form,
            {"csrf=" + csrf + "&action=signin&email=ann%40example.org&password=wrong+password",
                "csrf=" + csrf + "&action=reset&email=ann%40example.org"}, 1},
        {"POST", "/device", BodyKind::Form, {"csrf=" + csrf + "&user_code=" + user_code + "&decision=deny"}, 4},
        {"POST", "/reset-password", BodyKind::Form,
            {"csrf=" + csrf + "&token=" + std::string(43, 'x') + "&password=new+password&confirm=new+password"}, 3},
        {"POST", "/zh/dashboard/sign-out", BodyKind::Form, {"csrf=" + csrf}, 1},
        {"DELETE", "/api/sync", BodyKind::Json, {"{}"}, 1},
        {"GET", "/api/unknown", BodyKind::None, {}, 1},
    };
    // All JSON bodies are pooled here. The pool feeds the splice mutation and supplies a starting
    // body when a bodiless route is given one.
    std::vector<std::string> json_corpus;
    for (auto const& route : routes)
        if (route.body == BodyKind::Json) json_corpus.insert(json_corpus.end(), route.corpus.begin(), route.corpus.end());
    unsigned total_weight = 0;
    for (auto const& route : routes)
        total_weight += route.weight;

    const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "PROPFIND", "TRACE"};
    const std::vector<std::string> content_types = {"application/json", "application/json; charset=utf-8", "text/plain", "",
        "application/x-www-form-urlencoded", "multipart/form-data; boundary=xyz", "multipart/form-data",
        "application/json; charset=\xff", "APPLICATION/JSON"};
    const std::vector<std::string> release_keys = {"index.json", "../index.json", "%2e%2e/etc/passwd", "a/../../x", "", "/",
        "official/", "..", "x%00.json", std::string(3000, 'a'), "\xff\xfe", "index.json/", ".", "a//b"};

    Dice dice(seed);
    int answered = 0, unanswered_in_a_row = 0;
    for (int round = 0; round < rounds && unanswered_in_a_row < 5; ++round) {
        // The route, by weight.
        size_t draw = dice.below(total_weight);
        // A weighted walk picks the route. For example, a draw of 9 skips /api/auth/providers (3,
        // leaving 6) and get-session (5, leaving 1), then lands on /api/account because 1 < 4.
        // Since draw < total_weight, the front-route fallback is never kept.
        const Route* route = &routes.front();
        for (auto const& candidate : routes) {
            if (draw < candidate.weight) {
                route = &candidate;
                break;
            }
            draw -= candidate.weight;
        }

        httplib::Request request;
        // In 8% of rounds the method comes from the wider list, which may include one the route
        // does not serve.
        request.method = dice.percent(92) ? route->method : dice.pick(methods);
        request.path = route->path;
        // 60% of release requests swap the file name for a traversal, encoding, empty or overlong
        // key.
        if (request.path == "/releases/index.json" && dice.percent(60)) request.path = "/releases/" + dice.pick(release_keys);
        // The extra parameter joins with '&' when the path already has a query, and with '?'
        // otherwise.
        if (dice.percent(8)) request.path += (request.path.find('?') == std::string::npos ? "?" : "&") + dice.pick(awkward) + "=" + dice.pick(awkward);
        if (dice.percent(2)) request.path += std::string(dice.pick(std::vector<size_t> {100, 9000}), 'p');

        // Bodiless routes get a body in 5% of rounds, taken from the shared JSON pool.
        if (route->body != BodyKind::None || dice.percent(5)) {
            const std::string& base = route->corpus.empty() ? dice.pick(json_corpus) : dice.pick(route->corpus);
            request.body = base;
            // Most bodies are mutated, some more than once; a few go as they are.
            size_t passes = dice.percent(10) ? 0 : 1 + dice.below(3);
            for (size_t n = 0; n < passes; ++n)
                request.body = route->body == BodyKind::Form ? mutate_form(dice, request.body)
                                                             : mutate_json(dice, request.body, json_corpus, n == 0 ? Pass::First : Pass::Later);
            std::string type = route->body == BodyKind::Form ? "application/x-www-form-urlencoded" : "application/json";
            if (dice.percent(15)) type = dice.pick(content_types);
            // An empty drawn type means no Content-Type header is sent at all.
            if (!type.empty()) request.headers.emplace("Content-Type", type);
        }

        // The test uses route->path, so the choice holds even after the path was altered.
        // ends_with matches both /api/auth/sign-out and /zh/dashboard/sign-out.
        std::string session = route->path.ends_with("sign-out") ? dice.pick(spare_sessions) : token;
        // Three of eight rounds carry an Authorization header: a valid bearer token, random bytes,
        // or a malformed form of the scheme.
        switch (dice.below(8)) {
        case 0: request.headers.emplace("Authorization", "Bearer " + session); break;
        case 1: request.headers.emplace("Authorization", "Bearer " + random_bytes(dice, dice.below(80))); break;
        case 2: request.headers.emplace("Authorization", dice.pick(std::vector<std::string> {"Bearer", "Bearer  ", "Basic YTpi", "bearer\t" + session, "Bearer " + std::string(5000, 'A'), "Bearer " + session + " extra"})); break;
        default: break;
        }
        // Three of seven rounds carry cookies: a full session and CSRF pair, the session alone, or
        // a malformed cookie line.
        switch (dice.below(7)) {
        case 0: request.headers.emplace("Cookie", "larkspan_session=" + session + "; larkspan_csrf=" + csrf); break;
        case 1: request.headers.emplace("Cookie", "larkspan_session=" + session); break;
        case 2: request.headers.emplace("Cookie", dice.pick(std::vector<std::string> {";;;", "=", "larkspan_session=", "larkspan_session=\"" + session + "\"",
            "larkspan_csrf=" + csrf + "; larkspan_csrf=other", "larkspan_session=" + std::string(3000, 'z'), "a=b; larkspan_session=" + random_bytes(dice, 20)})); break;
        default: break;
        }
        if (dice.percent(25))
            request.headers.emplace("Origin", dice.pick(std::vector<std::string> {"http://127.0.0.1:5173", service.address(), "null", "http://evil.example", "", random_bytes(dice, 12)}));
        if (dice.percent(3)) request.headers.emplace("Content-Encoding", dice.pick(std::vector<std::string> {"gzip", "identity", "br", "x"}));
        if (dice.percent(3)) request.headers.emplace("Accept-Language", dice.pick(std::vector<std::string> {"zh-CN", "zh", "en", "\xff"}));
        if (dice.percent(2)) request.headers.emplace("Range", dice.pick(std::vector<std::string> {"bytes=0-1", "bytes=5-2", "bytes=-0", "bytes=0-0,1-1,2-2"}));

        auto reply = client.send(request);
        // A missing reply covers a refused or closed connection. Five in a row end the loop, and
        // the answered count then falls short.
        if (!reply) {
            ++unanswered_in_a_row;
            continue;
        }
        unanswered_in_a_row = 0;
        ++answered;
        // The message cuts the path to 120 bytes and the body to 200 bytes. The body is quoted
        // through Json so control bytes show escaped.
        EXPECT_LT(reply->status, 500) << "round " << round << ": " << request.method << " " << request.path.substr(0, 120)
                                      << " body " << Json(request.body.substr(0, 200)).stringify() << " → " << reply->body.substr(0, 200);
    }
    // Nearly every request gets an answer; a few malformed ones may only get the connection closed.
    EXPECT_GT(answered, rounds * 9 / 10);

    // After the fuzz, the service must still answer a plain request normally.
    auto after = client.Get("/api/auth/providers");
    ASSERT_TRUE(after) << "the service stopped answering";
    EXPECT_EQ(after->status, 200);
    // get-session returns the body "null" once a session has ended, so any other body shows the
    // main token is still valid.
    auto still_signed_in = client.Get("/api/auth/get-session", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(still_signed_in);
    EXPECT_NE(still_signed_in->body, "null") << "the fuzz never signs the main session out";

    // stop() makes listen() return, which the join then waits for. Cleanup errors are ignored so
    // they cannot fail the test.
    service.stop();
    serving.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

LARKSPAN_ON_EACH_BACKEND(ServiceFuzz);

}
}
