#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/url.h"
#include "ops/operation.h"

using namespace larkspan;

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
    // "xn--a-" decodes to the plain ASCII "a", which UTS #46 refuses as an ACE label; node accepts it.
    EXPECT_FALSE(url::parse("https://xn--a-.com"));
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
