#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "server/member_text.h"

using namespace larkspan;

namespace {

// The member's text is the one the parsed value holds: checked against Json::parse on every case it answers.
TEST(MemberText, FindsTheTextOfTheMemberTheParsedValueHolds)
{
    struct Case {
        const char* name;
        const char* object;
        std::optional<std::string> expect;
    };
    const Case cases[] = {
        {"after a string with escapes and brackets", R"({"a":"x\"}],\\","state":{"input":"[1,{"}})", R"({"input":"[1,{"})"},
        {"before nested containers", R"({"state":{"a":[{"b":"}"},[]]},"x":[{}]})", R"({"a":[{"b":"}"},[]]})"},
        {"with white space around", " {\n \"state\" :\t{ \"a\" : 1 } ,\"b\":2}\n", R"({ "a" : 1 })"},
        {"a scalar last", R"({"x":{"state":1},"state":-1.5e3})", "-1.5e3"},
        {"the last of two", R"({"state":{"a":1},"state":{"b":2}})", R"({"b":2})"},
        {"only nested", R"({"x":{"state":{}}})", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"not an object", R"([{"state":{}}])", std::nullopt},
        {"a key spelled with an escape", R"({"st\u0061te":{"a":1},"state":{"b":2}})", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = Json::parse(c.object);
        ASSERT_TRUE(parsed) << parsed.error().message;
        auto text = server::member_text(c.object, "state");
        ASSERT_EQ(text.has_value(), c.expect.has_value());
        if (!text) continue;
        EXPECT_EQ(*text, *c.expect);
        EXPECT_EQ(*Json::parse(*text), *parsed->get("state"));
    }
}

}
