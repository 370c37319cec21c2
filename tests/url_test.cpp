#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/url.h"
#include "ops/operation.h"
#include "tests/support/watchdog.h"

using namespace larkspan;
using larkspan::testing::finishes_cleanly;

namespace {

Json load_expected()
{
    std::ifstream file(LARKSPAN_SOURCE_DIR "/tests/testdata/url/expected.json");
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = Json::parse(text.str());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    return parsed ? *parsed : Json::object();
}

// Where the current edition of the URL Standard has moved past the node release that wrote the corpus's
// answers: a space ending an opaque path before "?" or "#" is "%20"; an ASCII host is only lowercased,
// even with labels that look like Punycode; "^" in a path is percent-encoded.
struct Current {
    const char* input;
    const char* href;
    const char* pathname;
    const char* hostname;
};

const Current ahead_of_node[] = {
    {"non-special:opaque  ?hi", "non-special:opaque %20?hi", "opaque %20", ""},
    {"non-special:opaque  #hi", "non-special:opaque %20#hi", "opaque %20", ""},
    {"non-special:opaque \t\t  \t#hi", "non-special:opaque  %20#hi", "opaque  %20", ""},
    {"non-special:opaque  x?hi", "non-special:opaque  x?hi", "opaque  x", ""},
    {"sc:a ?b c#d e", "sc:a%20?b%20c#d%20e", "a%20", ""},
    {"https://xn--/", "https://xn--/", "/", "xn--"},
    {"https://xn--.com", "https://xn--.com/", "/", "xn--.com"},
    {"https://a.xn--/", "https://a.xn--/", "/", "a.xn--"},
    {"https://xn--a.com", "https://xn--a.com/", "/", "xn--a.com"},
    {"https://xn--a-.com", "https://xn--a-.com/", "/", "xn--a-.com"},
    {"https://xn--zz-zzzz.com", "https://xn--zz-zzzz.com/", "/", "xn--zz-zzzz.com"},
    {"http://a.b.c.xn--pokxncvks", "http://a.b.c.xn--pokxncvks/", "/", "a.b.c.xn--pokxncvks"},
    {"http://10.0.0.XN--pokxncvks", "http://10.0.0.xn--pokxncvks/", "/", "10.0.0.xn--pokxncvks"},
    {"file://xn--/p", "file://xn--/p", "/p", "xn--"},
    {"wss://host/a^b", "wss://host/a%5Eb", "/a%5Eb", "host"},
    {"foo://host/a^b?c^d#e^f", "foo://host/a%5Eb?c^d#e^f", "/a%5Eb", "host"},
    {"https://example.com/a b/c\"d<e>f`g{h}i|j^k", "https://example.com/a%20b/c%22d%3Ce%3Ef%60g%7Bh%7Di|j%5Ek",
        "/a%20b/c%22d%3Ce%3Ef%60g%7Bh%7Di|j%5Ek", "example.com"},
};

bool is_ahead_of_node(const std::string& input)
{
    static const std::set<std::string> inputs = [] {
        std::set<std::string> all;
        for (auto const& c : ahead_of_node) all.insert(c.input);
        return all;
    }();
    return inputs.contains(input);
}

Json accessors(const url::Url& u)
{
    return Json(JsonObject {
        {"href", Json(u.href())}, {"protocol", Json(u.protocol())}, {"username", Json(u.username())},
        {"password", Json(u.password())}, {"host", Json(u.host())}, {"hostname", Json(u.hostname())},
        {"port", Json(u.port())}, {"pathname", Json(u.pathname())}, {"search", Json(u.search())},
        {"hash", Json(u.hash())}, {"origin", Json(u.origin())},
    });
}

}

// The corpus and node's answers come from tests/testdata/url/make_expected.mjs.
TEST(Url, AgreesWithNodeOnTheCorpus)
{
    auto expected = load_expected();
    auto const* cases = expected.get("cases");
    ASSERT_TRUE(cases && cases->is_array());
    EXPECT_GE(cases->as_array().size(), 200u);
    for (auto const& c : cases->as_array()) {
        auto const& input = c.get("input")->as_string();
        auto const* base_text = c.get("base");
        SCOPED_TRACE("input: " + Json(input).stringify() + (base_text ? " base: " + base_text->as_string() : ""));
        if (!base_text && is_ahead_of_node(input)) continue;

        std::optional<url::Url> base;
        if (base_text) {
            auto parsed_base = url::parse(base_text->as_string());
            ASSERT_TRUE(parsed_base);
            base = std::move(*parsed_base);
        }
        auto parsed = url::parse(input, base ? &*base : nullptr);
        if (auto const* want = c.get("url")) {
            EXPECT_TRUE(parsed) << parsed.error().message;
            if (parsed) {
                EXPECT_EQ(accessors(*parsed).stringify(), want->stringify());
            }
        } else {
            EXPECT_FALSE(parsed) << parsed->href();
        }
        if (base_text) continue;

        auto result = ops::call("url.parse", Json(JsonObject {{"text", Json(input)}}));
        if (auto const* want = c.get("result")) {
            EXPECT_TRUE(result) << result.error().message;
            if (result) {
                EXPECT_EQ(result->stringify(), want->stringify());
            }
        } else {
            EXPECT_FALSE(result) << result->stringify();
            if (!result) {
                EXPECT_EQ(result.error().message, c.get("error")->as_string());
            }
        }
    }
}

TEST(Url, ParseOperationShapes)
{
    auto result = ops::call("url.parse", *Json::parse(R"({"text":"  https://a%20b:c%2Fd@example.com:8443/p?x=1&x=2&x=3&y=%E4%B8%AD#b  "})"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stringify(),
        R"({"href":"https://a%20b:c%2Fd@example.com:8443/p?x=1&x=2&x=3&y=%E4%B8%AD#b","protocol":"https:",)"
        R"("username":"a b","password":"c/d","host":"example.com:8443","hostname":"example.com","port":"8443",)"
        R"("pathname":"/p","search":"?x=1&x=2&x=3&y=%E4%B8%AD","hash":"#b","origin":"https://example.com:8443",)"
        R"("query":{"x":["1","2","3"],"y":"中"}})");

    auto lone = ops::call("url.parse", *Json::parse(R"({"text":"https://example.com/\ud800"})"));
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->get("pathname")->as_string(), "/%EF%BF%BD");

    for (auto text : {R"({"text":"https://%ff@example.com/"})", R"({"text":"https://a:%E4%B8@example.com/"})"}) {
        SCOPED_TRACE(text);
        auto bad = ops::call("url.parse", *Json::parse(text));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "URI malformed");
    }
    // A label of one Arabic-Indic digit breaks the bidi rule of UTS #46 (its first character must be
    // L, R or AL); node's parser lets it through, ICU's CheckBidi does not.
    EXPECT_FALSE(url::parse("https://\u0661.com"));
    auto arabic = url::parse("https://\u0628\u0661.com");
    ASSERT_TRUE(arabic);
    EXPECT_EQ(arabic->hostname(), "xn--ngb8i.com");

    auto missing = ops::call("url.parse", Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Invalid URL");
}

TEST(Url, FormDecoding)
{
    auto pairs = url::parse_form("a=1&&b&=c&d=%zz+x&e%3D=%F0%9F%91%8B&f=%C3");
    std::vector<std::pair<std::string, std::string>> want = {
        {"a", "1"}, {"b", ""}, {"", "c"}, {"d", "%zz x"}, {"e=", "👋"}, {"f", "\xEF\xBF\xBD"}};
    EXPECT_EQ(pairs, want);
}

TEST(Url, FollowsTheCurrentStandard)
{
    for (auto const& c : ahead_of_node) {
        SCOPED_TRACE(c.input);
        auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->href(), c.href);
        EXPECT_EQ(parsed->pathname(), c.pathname);
        EXPECT_EQ(parsed->hostname(), c.hostname);
        // The serialisation parses back to itself.
        auto again = url::parse(parsed->href());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->href(), c.href);

        auto result = ops::call("url.parse", Json(JsonObject {{"text", Json(c.input)}}));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->get("href")->as_string(), c.href);
    }

    // Hosts that need IDNA still go through it, and an ASCII host still may not hold a forbidden code point.
    const char* refused[] = {
        "https://\u0661.com", "https://xn--pokxncvks.\u4e2d\u6587", "http://a%25b/", "http://a<b/", "http://a%00b/",
        "https://\u00ad/", "http://%zz%66%a.com",
    };
    for (auto const* input : refused) {
        SCOPED_TRACE(input);
        auto parsed = url::parse(input);
        EXPECT_FALSE(parsed) << parsed->href();
    }
    auto unicode = url::parse("https://B\u00fccher.EXAMPLE/");
    ASSERT_TRUE(unicode);
    EXPECT_EQ(unicode->hostname(), "xn--bcher-kva.example");
}

TEST(Url, ManyQueryNamesStayLinear)
{
    EXPECT_TRUE(finishes_cleanly([] {
        std::string text = "https://example.com/?";
        for (int i = 0; i < 40000; ++i)
            text += "name" + std::to_string(i) + "=" + std::to_string(i) + "&";
        text += "name7=again";
        auto result = ops::call("url.parse", Json(JsonObject {{"text", Json(text)}}));
        ASSERT_TRUE(result) << result.error().message;
        auto const& query = result->get("query")->as_object();
        EXPECT_EQ(query.size(), 40000u);
        EXPECT_EQ(query.find("name39999")->as_string(), "39999");
        EXPECT_EQ(query.find("name7")->stringify(), R"(["7","again"])");
    }));
}
