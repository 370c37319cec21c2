#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "server/run_reply.h"

using namespace larkspan;

namespace {

Json parsed(std::string_view text)
{
    auto value = Json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// Places counted by hand in the text as JavaScript holds it: "é" is one unit, "😀" two, an escaped lone
// surrogate six; a scalar member gets no place.
TEST(RunReply, GivesTheResultAndThePlaceOfEachObjectOfItsPatch)
{
    struct Case {
        const char* name;
        std::string result;
        const char* spans;
    };
    const Case cases[] = {
        {"objects and arrays after text of every width", R"({"patch":{"a":"é😀","t":{"x":[1]},"n":3,"l":["ü"]},"error":"e"})",
            R"([["t",33,42],["l",53,58]])"},
        {"a lone surrogate written as its escape", "{\"patch\":{\"s\":\"\xED\xA0\x80\",\"k\":[]}}", R"([["k",36,38]])"},
        {"only scalars", R"({"patch":{"output":"x","n":null}})", "[]"},
        {"an empty patch", R"({"patch":{}})", "[]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parsed(c.result);
        auto text = server::run_reply(result);
        auto reply = parsed(text);
        EXPECT_EQ(reply.get("value")->stringify(), result.stringify());
        EXPECT_EQ(reply.get("spans")->stringify(), c.spans);

        // Passed on as the worker writes it, the reply is the same bytes.
        std::string answer = R"({"result":)" + result.stringify() + "}";
        auto where = runtime::protocol::exact_result(answer, 2000);
        ASSERT_TRUE(where);
        auto in_place = server::run_reply(runtime::ResultText {answer, *where});
        EXPECT_EQ(in_place.text.substr(in_place.skip) + in_place.tail, text);
    }
}

}
