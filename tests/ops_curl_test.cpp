#include <gtest/gtest.h>

#include <quickjs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "ops/code/python.h"
#include "ops/code/shell.h"
#include "ops/operation.h"

using namespace larkspan;

namespace {

constexpr const char* languages[] = {"JavaScript Fetch", "Python Requests", "PHP cURL"};

Result<Json> convert(const std::string& command, const char* language)
{
    return ops::call("curl.code", Json(JsonObject {{"text", command}, {"language", language}}));
}

std::string message_of(const Result<Json>& result) { return result ? "ok: " + result->stringify() : result.error().message; }

// The request line of the Python output: every part of the request on one line.
std::string request_line(const std::string& command)
{
    auto result = convert(command, "Python Requests");
    if (!result) return "error: " + result.error().message;
    auto const& code = result->as_string();
    auto start = code.find("requests.request(");
    auto end = code.find('\n', start);
    if (start == std::string::npos || end == std::string::npos) return "unexpected: " + code;
    return code.substr(start + 17, end - start - 18);
}

// The curl commands of the corpus, separated by lines holding only "---".
std::vector<std::string> corpus()
{
    std::ifstream in(LARKSPAN_SOURCE_DIR "/tests/testdata/curl/commands.txt", std::ios::binary);
    std::vector<std::string> commands(1);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "---") {
            commands.emplace_back();
            continue;
        }
        if (!commands.back().empty()) commands.back() += '\n';
        commands.back() += line;
    }
    return commands;
}

// A QuickJS runtime for the JavaScript output, with a stand-in fetch that records the request
// it was given as {method, url, headers: ["name: value"...], body}.
class JsEngine {
public:
    JsEngine()
        : runtime_(JS_NewRuntime())
        , context_(JS_NewContext(runtime_))
    {
        constexpr std::string_view prelude = R"(
            globalThis.requests = [];
            globalThis.fetch = async (url, options) => {
                requests.push(JSON.stringify({
                    method: options.method,
                    url,
                    headers: Object.entries(options.headers ?? {}).map(([name, value]) => name + ": " + value),
                    body: options.body ?? null,
                }));
                return { text: async () => "" };
            };)";
        JS_FreeValue(context_, JS_Eval(context_, prelude.data(), prelude.size(), "<prelude>", JS_EVAL_TYPE_GLOBAL));
    }
    ~JsEngine()
    {
        JS_FreeContext(context_);
        JS_FreeRuntime(runtime_);
    }
    JsEngine(const JsEngine&) = delete;
    JsEngine& operator=(const JsEngine&) = delete;

    // Compiles the code as a module (where top-level await is allowed); the syntax error, if any.
    std::optional<std::string> compile_error(const std::string& code)
    {
        JSValue compiled = JS_Eval(context_, code.c_str(), code.size(), "<curl>", JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
        if (JS_IsException(compiled)) return exception_text(JS_GetException(context_));
        JS_FreeValue(context_, compiled);
        return std::nullopt;
    }

    // Runs the code as a module; the requests it made, or the error it ended with.
    std::variant<std::vector<std::string>, std::string> run(const std::string& code)
    {
        JS_FreeValue(context_, eval_global("requests.length = 0"));
        JSValue promise = JS_Eval(context_, code.c_str(), code.size(), "<curl>", JS_EVAL_TYPE_MODULE);
        if (JS_IsException(promise)) return exception_text(JS_GetException(context_));
        JSContext* job_context;
        while (JS_ExecutePendingJob(runtime_, &job_context) > 0) { }
        auto state = JS_PromiseState(context_, promise);
        if (state != JS_PROMISE_FULFILLED) {
            std::string error = state == JS_PROMISE_REJECTED ? exception_text(JS_PromiseResult(context_, promise)) : "still pending";
            JS_FreeValue(context_, promise);
            return error;
        }
        JS_FreeValue(context_, promise);
        JSValue list = eval_global("requests.join('\\n')");
        std::vector<std::string> requests;
        std::istringstream lines(to_string(list));
        JS_FreeValue(context_, list);
        for (std::string line; std::getline(lines, line);)
            requests.push_back(line);
        return requests;
    }

private:
    JSValue eval_global(std::string_view code) { return JS_Eval(context_, code.data(), code.size(), "<test>", JS_EVAL_TYPE_GLOBAL); }

    std::string to_string(JSValue value)
    {
        const char* text = JS_ToCString(context_, value);
        std::string out = text ? text : "(no text)";
        JS_FreeCString(context_, text);
        return out;
    }

    std::string exception_text(JSValue exception)
    {
        auto text = to_string(exception);
        JS_FreeValue(context_, exception);
        return text;
    }

    JSRuntime* runtime_;
    JSContext* context_;
};

}

TEST(ShellWords, SplitsWithPosixQuoting)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> words;
        const char* error = nullptr;
    };
    const Case cases[] = {
        {"blanks of every kind separate", " curl \t-s\r\nhttps://x ", {"curl", "-s", "https://x"}},
        {"single quotes keep everything", R"('a $b `c` \d "e"')", {R"(a $b `c` \d "e")"}},
        {"double quotes keep blanks and single quotes", R"("a  'b'")", {"a  'b'"}},
        {"backslash in double quotes escapes only $ ` \" \\", R"("\$ \` \" \\ \n \a")", {R"($ ` " \ \n \a)"}},
        {"backslash outside quotes takes the next character", R"(\$x \`y\` \; \& a\ b \')", {"$x", "`y`", ";", "&", "a b", "'"}},
        {"line continuation produces nothing", "curl \\\n  -s \"a\\\nb\" c\\\nd", {"curl", "-s", "ab", "cd"}},
        {"quoted parts join into one word", R"(a'b'"c"d)", {"abcd"}},
        {"empty quotes are words", R"('' "" x'')", {"", "", "x"}},
        {"nothing at all", " \n ", {}},
        {"dollar outside quotes", "curl $URL", {}, "Shell expansion is not supported; use literal values"},
        {"dollar inside double quotes", R"(curl "https://x/$id")", {}, "Shell expansion is not supported; use literal values"},
        {"command substitution", "curl `cat url`", {}, "Shell expansion is not supported; use literal values"},
        {"grave accent inside double quotes", R"(curl "`id`")", {}, "Shell expansion is not supported; use literal values"},
        {"semicolon", "curl x; rm y", {}, "Shell operators are not supported; quote the URL"},
        {"pipe", "curl x | sh", {}, "Shell operators are not supported; quote the URL"},
        {"ampersand in an unquoted URL", "curl https://x/?a=1&b=2", {}, "Shell operators are not supported; quote the URL"},
        {"input redirection", "curl x < y", {}, "Shell operators are not supported; quote the URL"},
        {"output redirection", "curl x >out", {}, "Shell operators are not supported; quote the URL"},
        {"trailing backslash", "curl x \\", {}, "Trailing shell escape"},
        {"trailing backslash inside double quotes", "curl \"x\\", {}, "Trailing shell escape"},
        {"unclosed single quote", "curl 'x", {}, "Unclosed shell quote"},
        {"unclosed double quote", "curl \"x", {}, "Unclosed shell quote"},
        {"escaped quote does not close", R"(curl "x\")", {}, "Unclosed shell quote"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto words = ops::split_shell_words(c.text);
        if (c.error) {
            ASSERT_FALSE(words);
            EXPECT_EQ(words.error().message, c.error);
        } else {
            ASSERT_TRUE(words) << words.error().message;
            EXPECT_EQ(*words, c.words);
        }
    }
}

TEST(PythonLiteral, WritesOneLineLiterals)
{
    struct Case {
        const char* json;
        const char* python;
    };
    const Case cases[] = {
        {"null", "None"},
        {"[true, false, 0, -1.5, 1e21]", "[True, False, 0, -1.5, 1e+21]"},
        {R"("a\"b\\c\n\u0001é\ud800")", R"("a\"b\\c\n\u0001é\ud800")"},
        {R"({"b": {}, "2": [], "a": [null, {"x": "y"}], "1": 1})", R"({"1": 1, "2": [], "b": {}, "a": [None, {"x": "y"}]})"},
        {"1e400", "None"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = Json::parse(c.json);
        ASSERT_TRUE(value);
        auto python = ops::write_python_literal(*value);
        ASSERT_TRUE(python) << python.error().message;
        EXPECT_EQ(*python, c.python);
    }

    auto nested = [](int depth) {
        Json value(1);
        for (int i = 0; i < depth; ++i)
            value = Json(JsonArray {std::move(value)});
        return value;
    };
    auto deepest = ops::write_python_literal(nested(100));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(*deepest, std::string(100, '[') + "1" + std::string(100, ']'));
    auto too_deep = ops::write_python_literal(nested(101));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "Data is too complex");
}

TEST(CurlCode, WritesEachLanguageLineForLine)
{
    struct Case {
        const char* name;
        std::string command;
        const char* language;
        const char* code;
    };
    const std::string plain = "curl https://example.com";
    const std::string post = R"(curl -X POST 'https://api.test/items?id=1' -H 'Accept: application/json' -d 'name=it'\''s')";
    const Case cases[] = {
        {"plain fetch", plain, "JavaScript Fetch",
            "const response = await fetch(\"https://example.com\", {\n"
            "  \"method\": \"GET\"\n"
            "});\n"
            "const data = await response.text();"},
        {"plain requests", plain, "Python Requests",
            "import requests\n"
            "\n"
            "response = requests.request(\"GET\", \"https://example.com\", headers={})\n"
            "print(response.text)"},
        {"plain PHP", plain, "PHP cURL",
            "$ch = curl_init('https://example.com');\n"
            "curl_setopt_array($ch, [\n"
            "  CURLOPT_RETURNTRANSFER => true,\n"
            "  CURLOPT_CUSTOMREQUEST => 'GET',\n"
            "  CURLOPT_HTTPHEADER => []\n"
            "]);\n"
            "$response = curl_exec($ch);\n"
            "curl_close($ch);"},
        {"post fetch", post, "JavaScript Fetch",
            "const response = await fetch(\"https://api.test/items?id=1\", {\n"
            "  \"method\": \"POST\",\n"
            "  \"headers\": {\n"
            "    \"accept\": \"application/json\",\n"
            "    \"content-type\": \"application/x-www-form-urlencoded\"\n"
            "  },\n"
            "  \"body\": \"name=it's\"\n"
            "});\n"
            "const data = await response.text();"},
        {"post requests", post, "Python Requests",
            "import requests\n"
            "\n"
            "response = requests.request(\"POST\", \"https://api.test/items?id=1\", headers={\"accept\": \"application/json\", "
            "\"content-type\": \"application/x-www-form-urlencoded\"}, data=\"name=it's\")\n"
            "print(response.text)"},
        {"post PHP", post, "PHP cURL",
            "$ch = curl_init('https://api.test/items?id=1');\n"
            "curl_setopt_array($ch, [\n"
            "  CURLOPT_RETURNTRANSFER => true,\n"
            "  CURLOPT_CUSTOMREQUEST => 'POST',\n"
            "  CURLOPT_HTTPHEADER => [\n"
            "  'accept: application/json',\n"
            "  'content-type: application/x-www-form-urlencoded'\n"
            "],\n"
            "  CURLOPT_POSTFIELDS => 'name=it\\'s'\n"
            "]);\n"
            "$response = curl_exec($ch);\n"
            "curl_close($ch);"},
        {"head request keeps headers without a body", "curl -I https://x.test/f -H 'X-A: 1'", "JavaScript Fetch",
            "const response = await fetch(\"https://x.test/f\", {\n"
            "  \"method\": \"HEAD\",\n"
            "  \"headers\": {\n"
            "    \"x-a\": \"1\"\n"
            "  }\n"
            "});\n"
            "const data = await response.text();"},
        {"URL written as typed, not normalised", "curl 'HTTPS://Example.COM/a/../b?q=a b'", "PHP cURL",
            "$ch = curl_init('HTTPS://Example.COM/a/../b?q=a b');\n"
            "curl_setopt_array($ch, [\n"
            "  CURLOPT_RETURNTRANSFER => true,\n"
            "  CURLOPT_CUSTOMREQUEST => 'GET',\n"
            "  CURLOPT_HTTPHEADER => []\n"
            "]);\n"
            "$response = curl_exec($ch);\n"
            "curl_close($ch);"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = convert(c.command, c.language);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->as_string(), c.code);
    }
}

TEST(CurlCode, ReadsTheRequestFromTheOptions)
{
    struct Case {
        const char* name;
        std::string command;
        const char* request; // the arguments of requests.request(...)
    };
    const Case cases[] = {
        {"data makes a POST", "curl https://x.test -d a=1",
            R"("POST", "https://x.test", headers={"content-type": "application/x-www-form-urlencoded"}, data="a=1")"},
        {"-G moves the data into the query and keeps GET", "curl -G https://x.test/s -d q=1 -d r=2",
            R"("GET", "https://x.test/s?q=1&r=2", headers={"content-type": "application/x-www-form-urlencoded"})"},
        {"-G adds to an existing query before the fragment", "curl --get 'https://x.test/s?a=1#top' -d b=2",
            R"("GET", "https://x.test/s?a=1&b=2#top", headers={"content-type": "application/x-www-form-urlencoded"})"},
        {"-G with an explicit method", "curl -G -X POST https://x.test -d b=2",
            R"("POST", "https://x.test?b=2", headers={"content-type": "application/x-www-form-urlencoded"})"},
        {"-G without data changes nothing", "curl -G https://x.test", R"("GET", "https://x.test", headers={})"},
        {"empty data is still a body", "curl https://x.test -d ''",
            R"("POST", "https://x.test", headers={"content-type": "application/x-www-form-urlencoded"}, data="")"},
        {"-d and --data drop line breaks, the others keep them", "curl https://x.test -d \"a\r\nb\" --data \"c\n\" --data-binary \"d\ne\" --data-raw \"f\ng\"",
            R"("POST", "https://x.test", headers={"content-type": "application/x-www-form-urlencoded"}, data="ab&c&d\ne&f\ng")"},
        {"url-encoded data", "curl https://x.test --data-urlencode 'a b=c&d=é' --data-urlencode 'x y' --data-urlencode '=v w' --data-urlencode 'n=a@b'",
            R"("POST", "https://x.test", headers={"content-type": "application/x-www-form-urlencoded"}, data="a%20b=c%26d%3D%C3%A9&x%20y&=v%20w&n=a%40b")"},
        {"--data-raw may begin with @", "curl https://x.test --data-raw @literal",
            R"("POST", "https://x.test", headers={"content-type": "application/x-www-form-urlencoded"}, data="@literal")"},
        {"repeated headers join; names lower-cased, parts trimmed", "curl https://x.test -H 'X-A: 1' -H '  x-a  :  2  ' -H 'X-B:'",
            R"("GET", "https://x.test", headers={"x-a": "1, 2", "x-b": ""})"},
        {"a header value keeps its inner colons", "curl https://x.test -H 'Referer: https://a.test:8080/p'",
            R"("GET", "https://x.test", headers={"referer": "https://a.test:8080/p"})"},
        {"the user's content type comes before the data", "curl https://x.test -H 'Content-Type: application/json' -d '{}'",
            R"("POST", "https://x.test", headers={"content-type": "application/json"}, data="{}")"},
        {"the user's content type after the data replaces the form type", "curl https://x.test -d '{}' -H 'Content-Type: application/json' -H 'content-type: text/plain'",
            R"("POST", "https://x.test", headers={"content-type": "application/json, text/plain"}, data="{}")"},
        {"user and password", "curl -u ann:pw https://x.test -u 'é:x'", R"("GET", "https://x.test", headers={"authorization": "Basic w6k6eA=="})"},
        {"user replaces an authorization header in place", "curl -H 'Authorization: Bearer t' -H 'X-A: 1' --user=admin:p@ss:word https://x.test",
            R"("GET", "https://x.test", headers={"authorization": "Basic YWRtaW46cEBzczp3b3Jk", "x-a": "1"})"},
        {"cookies", "curl -b 'a=1; b=2' https://x.test --cookie c=3", R"("GET", "https://x.test", headers={"cookie": "c=3"})"},
        {"attached values", "curl -XPUT -H'X-A: 1' -dk=v -uann:pw -bs=1 https://x.test",
            R"("PUT", "https://x.test", headers={"x-a": "1", "content-type": "application/x-www-form-urlencoded", "authorization": "Basic YW5uOnB3", "cookie": "s=1"}, data="k=v")"},
        {"--name=value splits at the first =", "curl --request=patch --header='X-Eq: a=b' --data=k=v --url=https://x.test/?q=1",
            R"("PATCH", "https://x.test/?q=1", headers={"x-eq": "a=b", "content-type": "application/x-www-form-urlencoded"}, data="k=v")"},
        {"the method is upper-cased", "curl -X delete https://x.test", R"("DELETE", "https://x.test", headers={})"},
        {"-I makes HEAD, a later -X wins", "curl -I -X OPTIONS https://x.test", R"("OPTIONS", "https://x.test", headers={})"},
        {"--head", "curl https://x.test --head", R"("HEAD", "https://x.test", headers={})"},
        {"quiet and redirect options are ignored", "curl -s -S -L -sSL -LsS --location --silent --show-error --compressed https://x.test",
            R"("GET", "https://x.test", headers={})"},
        {"an option may take a value that looks like an option", "curl -H 'X-A: -v' -d -q https://x.test",
            R"("POST", "https://x.test", headers={"x-a": "-v", "content-type": "application/x-www-form-urlencoded"}, data="-q")"},
        {"header names that are numbers come first, as in every output", "curl -H 'b: 1' -H '2: x' https://x.test",
            R"("GET", "https://x.test", headers={"2": "x", "b": "1"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request_line(c.command), c.request);
    }
}

TEST(CurlCode, RefusesWhatItCannotTranslate)
{
    struct Case {
        std::string command;
        const char* message;
        const char* language = "Python Requests";
    };
    const Case cases[] = {
        {"", "Expected a curl command"},
        {"wget https://x.test", "Expected a curl command"},
        {"'curl '", "Expected a curl command"},
        {"curl", "Invalid URL"},
        {"curl -s", "Invalid URL"},
        {"curl https://x.test -H", "Missing value for -H"},
        {"curl https://x.test --data", "Missing value for --data"},
        {"curl https://x.test -X", "Missing value for -X"},
        {"curl https://a.test https://b.test", "Multiple URLs are not supported"},
        {"curl --url https://a.test https://b.test", "Multiple URLs are not supported"},
        {"curl https://a.test --url=https://b.test", "Multiple URLs are not supported"},
        {"curl https://x.test -H NoColon", "Expected a literal Name: value header"},
        {"curl https://x.test -H ':x'", "Expected a literal Name: value header"},
        {"curl https://x.test -H '  : x'", "Expected a literal Name: value header"},
        {"curl https://x.test -H \"X-A: 1\nX-B: 2\"", "Expected a literal Name: value header"},
        {"curl https://x.test -H \"X-A: 1\r\"", "Expected a literal Name: value header"},
        {"curl https://x.test -d @data.json", "File references are not supported"},
        {"curl https://x.test -d@data.json", "File references are not supported"},
        {"curl https://x.test --data-binary @file.bin", "File references are not supported"},
        {"curl https://x.test --data-urlencode @file.txt", "File references are not supported"},
        {"curl https://x.test --data-urlencode name@file.txt", "File references are not supported"},
        {"curl https://x.test --data-urlencode at@only", "File references are not supported"},
        {"curl https://x.test --data-urlencode 'a=\xED\xA0\x80'", "URI malformed"},
        {"curl https://x.test -u ann", "Provide literal user:password"},
        {"curl https://x.test -b cookies.txt", "Cookie files are not supported"},
        {"curl https://x.test -v", "Unsupported curl option: -v"},
        {"curl https://x.test -sv", "Unsupported curl option: -sv"},
        {"curl https://x.test -", "Unsupported curl option: -"},
        {"curl https://x.test --foo=bar", "Unsupported curl option: --foo"},
        {"curl https://x.test --data-ascii x", "Unsupported curl option: --data-ascii"},
        {"curl https://x.test --get=1", "Unsupported curl option: --get=1"},
        {"curl https://x.test -o out.html", "Unsupported curl option: -o"},
        {"curl ftp://x.test/f", "Only HTTP(S) URLs are supported"},
        {"curl file:///etc/passwd", "Only HTTP(S) URLs are supported"},
        {"curl javascript:alert(1)", "Only HTTP(S) URLs are supported"},
        {"curl x.test/path", "Invalid URL"},
        {"curl 'http://exa mple.test'", "Invalid URL"},
        {"curl -X 'GET /' https://x.test", "Invalid HTTP method"},
        {"curl -X '' https://x.test", "Invalid HTTP method"},
        {"curl -X 'GET\r\nX-Injected: 1' https://x.test", "Invalid HTTP method"},
        {"curl https://x.test?a=1&b=2", "Shell operators are not supported; quote the URL"},
        {"curl \"https://x.test/$id\"", "Shell expansion is not supported; use literal values"},
        {"curl -X GET -d a=1 https://x.test", "Fetch does not support a body on GET/HEAD", "JavaScript Fetch"},
        {"curl -I -d a=1 https://x.test", "Fetch does not support a body on GET/HEAD", "JavaScript Fetch"},
        {"curl https://x.test", "Unsupported code language", "Go"},
        {"curl https://x.test", "Unsupported code language", "javascript fetch"},
        {"curl https://x.test", "Unsupported code language", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + " / " + c.language);
        EXPECT_EQ(message_of(convert(c.command, c.language)), c.message);
    }

    // The language is required; without it nothing is written.
    EXPECT_EQ(message_of(ops::call("curl.code", Json(JsonObject {{"text", "curl https://x.test"}}))), "Unsupported code language");
    // The same GET with data is fine where the client allows a body.
    EXPECT_TRUE(convert("curl -X GET -d a=1 https://x.test", "PHP cURL"));
}

TEST(CurlCode, JavaScriptOutputOfTheCorpusCompilesAndRuns)
{
    JsEngine engine;
    ASSERT_TRUE(engine.compile_error("const x = ;")) << "the compile check must be able to fail";

    auto commands = corpus();
    ASSERT_GE(commands.size(), 30u);
    for (auto const& command : commands) {
        SCOPED_TRACE(command);
        auto code = convert(command, "JavaScript Fetch");
        ASSERT_TRUE(code) << code.error().message;
        auto error = engine.compile_error(code->as_string());
        EXPECT_FALSE(error) << *error << "\n" << code->as_string();

        // It runs to the end and sends exactly one request.
        auto ran = engine.run(code->as_string());
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(ran)) << std::get<std::string>(ran);
        EXPECT_EQ(std::get<std::vector<std::string>>(ran).size(), 1u);
    }
}

namespace {

struct Ran {
    int status = -1;
    std::string output;
};

Ran run_command(const std::string& command)
{
    Ran ran;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        ran.output.append(buffer.data(), n);
    int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Stand-ins for the HTTP clients: each prints the request it was asked to send, in the shape
// the JavaScript stand-in records, instead of sending it.
constexpr std::string_view requests_stand_in = R"(import json

class _Response:
    text = ""

def request(method, url, headers=None, data=None):
    print(json.dumps({"method": method, "url": url, "headers": [k + ": " + v for k, v in headers.items()], "body": data}))
    return _Response()
)";

constexpr std::string_view curl_stand_in = R"(<?php
const CURLOPT_RETURNTRANSFER = 19913;
const CURLOPT_CUSTOMREQUEST = 10036;
const CURLOPT_HTTPHEADER = 10023;
const CURLOPT_POSTFIELDS = 10015;
function curl_init($url) { return ['url' => $url, 'options' => []]; }
function curl_setopt_array(&$ch, $options) { $ch['options'] = $options; return true; }
function curl_exec($ch) {
    $o = $ch['options'];
    echo json_encode(['method' => $o[CURLOPT_CUSTOMREQUEST], 'url' => $ch['url'], 'headers' => $o[CURLOPT_HTTPHEADER],
        'body' => $o[CURLOPT_POSTFIELDS] ?? null]), "\n";
    return '';
}
function curl_close($ch) { }
)";

// Runs each program given on the command line in turn, in one interpreter, and prints the first
// line each one printed.
constexpr std::string_view python_driver = R"(import contextlib, io, runpy, sys

for path in sys.argv[1:]:
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        runpy.run_path(path, run_name="__main__")
    print(out.getvalue().split("\n")[0])
)";

constexpr std::string_view php_driver = R"(<?php
foreach (array_slice($argv, 1) as $file) {
    include $file;
}
)";

void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

}

// Spawns python3 and php, so it runs with the end-to-end suites.
TEST(CurlCodeE2E, PythonAndPhpOutputsAreValidAndSendTheSameRequestAsJavaScript)
{
    if (!std::getenv("LARKSPAN_E2E")) GTEST_SKIP() << "end-to-end only";
    ASSERT_EQ(run_command("python3 --version").status, 0) << "python3 is required (scripts/setup installs it)";
    ASSERT_EQ(run_command("php --version").status, 0) << "php is required (scripts/setup installs php-cli)";

    struct TempDir {
        std::filesystem::path path = std::filesystem::temp_directory_path() / ("larkspan-curl-" + std::to_string(::getpid()));
        TempDir() { std::filesystem::create_directories(path); }
        ~TempDir() { std::filesystem::remove_all(path); }
    } temp;
    auto const& dir = temp.path;
    write_file(dir / "requests.py", requests_stand_in);
    write_file(dir / "stand_in.php", curl_stand_in);
    write_file(dir / "driver.py", python_driver);
    write_file(dir / "driver.php", php_driver);

    auto commands = corpus();
    ASSERT_GE(commands.size(), 30u);
    JsEngine engine;
    std::vector<std::string> sent_by_js;
    std::string python_files, php_files;
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        auto js = convert(commands[i], "JavaScript Fetch");
        auto python = convert(commands[i], "Python Requests");
        auto php = convert(commands[i], "PHP cURL");
        ASSERT_TRUE(js && python && php);
        auto ran = engine.run(js->as_string());
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(ran)) << std::get<std::string>(ran);
        ASSERT_EQ(std::get<std::vector<std::string>>(ran).size(), 1u);
        sent_by_js.push_back(std::get<std::vector<std::string>>(ran)[0]);
        auto name = "request_" + std::to_string(i);
        write_file(dir / (name + ".py"), python->as_string());
        // The output is a snippet; without the opening tag PHP would read it as plain text and lint nothing.
        write_file(dir / (name + ".php"), "<?php\n" + php->as_string());
        python_files += " " + (dir / (name + ".py")).string();
        php_files += " " + (dir / (name + ".php")).string();
    }

    auto compiled = run_command("python3 -m py_compile" + python_files);
    EXPECT_EQ(compiled.status, 0) << compiled.output;
    // The driver's own folder comes first on Python's path, so the stand-in is what the programs import.
    auto from_python = run_command("python3 " + (dir / "driver.py").string() + python_files);
    ASSERT_EQ(from_python.status, 0) << from_python.output;
    // Without php.ini no curl extension is loaded, so the stand-in's functions are the ones called.
    auto from_php = run_command("php -n -d auto_prepend_file=" + (dir / "stand_in.php").string() + " " + (dir / "driver.php").string() + php_files);
    ASSERT_EQ(from_php.status, 0) << from_php.output;

    std::istringstream python_lines(from_python.output), php_lines(from_php.output);
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        auto php_file = (dir / ("request_" + std::to_string(i) + ".php")).string();
        auto lint = run_command("php -l " + php_file);
        EXPECT_EQ(lint.status, 0) << lint.output;

        auto expected = Json::parse(sent_by_js[i]);
        ASSERT_TRUE(expected);
        std::string python_line, php_line;
        ASSERT_TRUE(std::getline(python_lines, python_line));
        ASSERT_TRUE(std::getline(php_lines, php_line));
        auto python = Json::parse(python_line);
        ASSERT_TRUE(python) << python_line;
        EXPECT_EQ(*python, *expected) << python_line << "\n" << sent_by_js[i];
        auto php = Json::parse(php_line);
        ASSERT_TRUE(php) << php_line;
        EXPECT_EQ(*php, *expected) << php_line << "\n" << sent_by_js[i];
    }
}
