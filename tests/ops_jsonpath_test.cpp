/*
 * Tests the "jsonpath" operation end to end through query, which sends text and path to ops::call.
 * The refusal tests expect filter [?()] and script [()] expressions to fail with fixed messages
 * wherever they sit in the path, before the text is read at all, while names that only look like
 * expressions still match. The matching tests pin the order and repeats of matches, check the
 * direct walk against the general one, check that text is read as JSON5, and run the output limit
 * cases inside finishes_cleanly.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ops/operation.h"
#include "tests/support/watchdog.h"

using larkspan::Json;
using larkspan::JsonObject;
namespace ops = larkspan::ops;
using larkspan::testing::finishes_cleanly;

namespace {

// Compared verbatim with the error message, so any change to the wording breaks every refusal
// case.
constexpr const char* filter_refused = "Eval [?(expr)] prevented in JSONPath expression.";
constexpr const char* script_refused = "Eval [(expr)] prevented in JSONPath expression.";

larkspan::Result<Json> query(const std::string& text, const std::string& path)
{
    return ops::call("jsonpath", Json(JsonObject { { "text", Json(text) }, { "path", Json(path) } }));
}

// Refusal does not depend on where the expression sits: in a union with indexes, quoted names or
// wildcards, first or last, with spaces, without parentheses, as a dot member, after a descent or
// under one.
TEST(JsonPathRefusal, ExpressionsAnywhereInThePath)
{
    struct Case {
        const char* name;
        const char* path;
        const char* message;
    };
    // The last four cases show that refusal comes before matching and before syntax errors: the
    // path may reach nothing, and when a script comes before a filter the script message wins.
    const Case cases[] = {
        { "filter after an index in a union", "$[0,?(@.a)]", filter_refused },
        { "filter first in a union", "$[?(@.a),0]", filter_refused },
        { "filter with spaces in a union", "$[ 0 , ?(@.a) ]", filter_refused },
        { "filter between wildcards", "$[*,?(@.a),*]", filter_refused },
        { "filter after a quoted name", "$['a',?(@.a)]", filter_refused },
        { "filter without parentheses", "$[0,?@.a]", filter_refused },
        { "filter under a descent", "$..[1,?(@.b)]", filter_refused },
        { "filter holding brackets and commas", "$[0,?(@.a[0] && @.b[1,2])]", filter_refused },
        { "filter as a dot member", "$.?(@.a)", filter_refused },
        { "filter after a descent", "$..?(@.a)", filter_refused },
        { "script after an index in a union", "$[0,(@.length-1)]", script_refused },
        { "script first in a union", "$[(@.length-1),0]", script_refused },
        { "script with spaces in a union", "$[1, ( @.length - 1 )]", script_refused },
        { "script as a dot member", "$.(@.length)", script_refused },
        // Refused before anything is matched: the steps before it reach nothing.
        { "filter behind a missing member", "$.nothing.here[0,?(@.a)]", filter_refused },
        { "script behind a missing member", "$.nothing[1,(@.length-1)]", script_refused },
        { "the first expression decides", "$[0,(@.x)][?(@.y)]", script_refused },
        { "a filter before a syntax error", "$[0,?(@.a)].[", filter_refused },
    };
    // Each expression would otherwise select something in this document, so only the refusal
    // explains a failure.
    const std::string document = R"([{"a":"b"},{"b":"c"}])";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = query(document, c.path);
        // stringify runs only when the assertion fails, which is when result holds a value.
        ASSERT_FALSE(result) << result->stringify();
        EXPECT_EQ(result.error().message, c.message);
    }
    // A refused path fails even when the text is not JSON at all.
    auto unread = query("not json", "$[0,?(@.a)]");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().message, filter_refused);
}

TEST(JsonPathRefusal, LookalikesAreNames)
{
    struct Case {
        const char* name;
        const char* path;
        const char* json;
    };
    // Quoted names and dot names that contain ? or parentheses are plain keys: in $[0,'(y)'] the
    // index 0 picks the object's key "0" (2) and then "(y)" gives 3.
    const Case cases[] = {
        { "quoted name with a question mark", "$['?(x)']", R"([1])" },
        { "quoted names in a union", "$[0,'(y)']", R"([2,3])" },
        { "parenthesis inside a dot name", "$.f(x)", R"([4])" },
        { "question mark inside a dot name", "$.a?b", R"([5])" },
    };
    // The json delimiter is needed because the text contains )", which would end a plain raw
    // string.
    const std::string document = R"json({"?(x)":1,"0":2,"(y)":3,"f(x)":4,"a?b":5})json";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = query(document, c.path);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->stringify(), c.json);
    }
}

// Matches keep the classic evaluator's order and repeats: each selector of a union in turn, and a
// descent visits a value's own matches before those of its children, so one value may match twice.
TEST(JsonPathMatching, OrderAndRepeats)
{
    struct Case {
        const char* name;
        const char* document;
        const char* path;
        const char* json;
    };
    // Worked example for $..*..* on {"a":{"b":{"c":1}},"d":{"e":2}}: the first descent lists a's
    // value, d's value, {"c":1}, 2 and 1 in that order; the second gives {"c":1},1 from a's value,
    // 2 from d's value and 1 from {"c":1}, hence [{"c":1},1,2,1]. In $..[0,0] on [[1],[2]], each
    // selector matches once per visited array, so every match appears twice.
    const Case cases[] = {
        { "descent after descent repeats values", R"({"a":{"b":{"c":1}},"d":{"e":2}})", "$..*..*", R"([{"c":1},1,2,1])" },
        { "repeated wildcards", "[1,2]", "$[*,*]", "[1,2,1,2]" },
        { "repeated indexes", R"(["x","y"])", "$[1,0,1]", R"(["y","x","y"])" },
        { "union under a descent", "[[1],[2]]", "$..[0,0]", "[[1],[1],1,1,2,2]" },
        { "nested descents by name", R"({"a":{"a":{"a":1}}})", "$..a..a", R"([{"a":1},1,1])" },
        { "index and wildcard", "[[1,2]]", "$.*[0,*]", "[1,1,2]" },
        { "descent lists own children first", R"([[1,[2]],{"k":3}])", "$..*", R"([[1,[2]],{"k":3},1,[2],2,3])" },
        { "slices of slices", "[[1,2],[3,4],[5]]", "$[0:2][-1:]", "[2,4]" },
        { "three descents", R"({"a":[1,{"b":2}]})", "$..*..*..*", "[2]" },
        { "nothing left for a third descent", R"({"a":[1,2]})", "$..*..*..*", "[]" },
        { "descent to a missing name", R"({"a":[1,{"b":2}]})", "$..zz", "[]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = query(c.document, c.path);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->stringify(), c.json);
    }
}

// Paths with one selector per step and at most one descent take a direct walk; the same path with a
// union member that matches nothing takes the general one. Both must give the same matches.
TEST(JsonPathMatching, DirectWalkAgreesWithTheGeneralOne)
{
    // One document serves every pair, with "name" at several depths and nested inside other
    // matches.
    const std::string document = R"({"name":"top","a":[{"name":"x","b":{"name":{"name":"deep"}}},[1,{"name":null}],7],)"
                                 R"("c":{"b":[{"b":2},{"name":[3,{"name":4}]}]},"d":[[[]]]})";
    struct Case {
        const char* direct;
        const char* general;
    };
    // Each general path adds a union member 'none' that matches nothing, which sends it down the
    // general walk without changing its matches; "$" and a missing first member check the
    // root-only and empty cases.
    const Case cases[] = {
        { "$..name", "$..['name','none']" },
        { "$..*", "$..[*,'none']" },
        { "$.a..name", "$.a..['name','none']" },
        { "$..b", "$..['b','none']" },
        { "$.c..b[0]", "$.c..b[0,'none']" },
        { "$..[0]", "$..[0,'none']" },
        { "$..[-1:]", "$..[-1:,'none']" },
        { "$.a[*]..name", "$.a[*,'none']..name" },
        { "$.*[1:]..name", "$.*[1:,'none']..name" },
        { "$..name.name", "$..name['name','none']" },
        { "$", "$" },
        { "$.none..name", "$['none','nothing']..name" },
        { "$.a[0].b.name", "$.a[0].b['name','none']" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.direct);
        auto direct = query(document, c.direct);
        auto general = query(document, c.general);
        ASSERT_TRUE(direct) << direct.error().message;
        ASSERT_TRUE(general) << general.error().message;
        EXPECT_EQ(direct->stringify(), general->stringify());
    }
    // A fixed expectation too, so that both walks cannot drift together.
    EXPECT_EQ(query(document, "$..name")->stringify(), R"(["top","x",{"name":"deep"},"deep",null,[3,{"name":4}],4])");
}

// Strict JSON is read by the fast reader; whatever it refuses or the JSON5 reader reads differently must
// come out as the JSON5 reader gives it.
TEST(JsonPathDocument, ReadAsJson5)
{
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        const char* name;
        std::string document;
        const char* path;
        const char* json;    // nullptr: fails with `message`
        const char* message;
    };
    // A repeated key keeps the first key's place but the last value, so {"a":1,"b":2,"a":3} gives
    // [3,2]. -0 is printed as 0 and values beyond double range as null. 1,000 levels are read but
    // 1,001 are refused, and the position 1:1001 is the column of the 1,001st bracket. $.length
    // finds nothing because an array has no such member.
    const Case cases[] = {
        { "repeated key keeps its first place", R"({"a":1,"b":2,"a":3})", "$.*", "[3,2]", nullptr },
        { "lone surrogate escape", R"(["\ud800x"])", "$[0]", R"(["\ud800x"])", nullptr },
        { "surrogate pair escape", R"(["\ud83d\ude00"])", "$[0]", R"(["😀"])", nullptr },
        { "negative zero", "[-0]", "$[0]", "[0]", nullptr },
        { "beyond double range", "[1e400,-1e400]", "$[*]", "[null,null]", nullptr },
        { "JSON5 forms", "{a: 'x', b: 0x10, c: +.5,} // done", "$.*", R"(["x",16,0.5])", nullptr },
        { "byte order mark", "\xEF\xBB\xBF[1]", "$[0]", "[1]", nullptr },
        { "1,000 levels", nested(1000), "$.length", "[]", nullptr },
        { "1,001 levels", nested(1001), "$", nullptr, "JSON5: nesting too deep at 1:1001" },
        { "not JSON at all", "{a:", "$", nullptr, "JSON5: invalid end of input at 1:4" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = query(c.document, c.path);
        if (c.json) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->stringify(), c.json);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

TEST(JsonPathMatching, HugeResultsFailAtTheOutputLimit)
{
    // 200 levels make three descents blow past the output limit; 60 levels keep two descents
    // countable.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string shallow = std::string(60, '[') + std::string(60, ']');
    // An array of 1,000 numbers, 0 to 999, so every wildcard in a union matches 1,000 values.
    std::string thousand = "[";
    for (int i = 0; i < 1000; ++i)
        thousand += (i ? "," : "") + std::to_string(i);
    thousand += "]";
    // Builds a union of 20,000 wildcards: "$[*" and then 19,999 ",*".
    std::string stars = "$[*";
    for (int i = 1; i < 20000; ++i)
        stars += ",*";
    stars += "]";

    struct Case {
        const char* name;
        std::string document;
        std::string path;
        const char* message; // nullptr: succeeds with `count` matches
        size_t count = 0;
    };
    // With 60 levels, the first descent finds 59 inner arrays and the array at depth d holds 59 -
    // d below it, so the second descent yields 58 + 57 + ... + 0 = 59 * 58 / 2 = 1,711 matches.
    // The first 101 characters of stars hold "$[*" and 49 ",*", so 50 wildcards over 1,000 values
    // give 50,000 matches. $..[0] returns the 10.5-million-character text both inside its array
    // and on its own, which goes over the limit, while $[0]..[0] returns it once and fits; the
    // limit lies between one and two copies of the text.
    const Case cases[] = {
        { "three descents through 200 levels", deep, "$..*..*..*", "Output exceeds runtime limit" },
        { "five descents that end in nothing", deep, "$..*..*..*..*..*.x", nullptr, 0 },
        { "two descents through 60 levels", shallow, "$..*..*", nullptr, 59 * 58 / 2 },
        { "a union of 20,000 wildcards", thousand, stars, "Output exceeds runtime limit" },
        { "a union of 50 wildcards", thousand, stars.substr(0, 101) + "]", nullptr, 50'000 },
        { "one descent to a long text twice", "[[\"" + std::string(10'500'000, 'x') + "\"]]", "$..[0]", "Output exceeds runtime limit" },
        { "one descent to a long text once", "[[\"" + std::string(10'500'000, 'x') + "\"]]", "$[0]..[0]", nullptr, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // finishes_cleanly runs the query in a lambda, so a failed ASSERT returns only from the
        // lambda, and the test then checks how the run ended.
        EXPECT_TRUE(finishes_cleanly([&] {
            auto result = query(c.document, c.path);
            if (c.message) {
                ASSERT_FALSE(result) << "matched " << result->as_array().size();
                EXPECT_EQ(result.error().message, c.message);
            } else {
                ASSERT_TRUE(result) << result.error().message;
                EXPECT_EQ(result->as_array().size(), c.count);
            }
        }));
    }
}

}
