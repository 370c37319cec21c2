// The official tools' scripts, run in the sandbox. Script behaviour is checked against operation
// stubs that record every call, so it holds whatever the operation library answers; the self-tests
// and the samples run against the real operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "catalog/catalog.h"
#include "catalog/self_test.h"
#include "ops/operation.h"
#include "runtime/patch.h"
#include "runtime/runner.h"
#include "runtime/sandbox.h"

using namespace larkspan;

namespace larkspan {
// Lets gtest print a Json in failure messages as its JSON text.
void PrintTo(const Json& value, std::ostream* out) { *out << value.stringify(); }
}

namespace {

struct Call {
    std::string name;
    Json args;
};

// Answers operation calls from a table of stubs and records them; an operation without a stub
// fails the way an unknown one does.
class Operations {
public:
    using Stub = std::function<Result<Json>(const Json& args)>;

    // A later stub for the same name replaces the earlier one. Returning *this lets stubs be
    // chained.
    Operations& on(std::string name, Stub stub)
    {
        stubs_[std::move(name)] = std::move(stub);
        return *this;
    }

    // The lambda captures `this`, so this Operations object must outlive every run that uses the
    // dispatcher.
    runtime::Dispatcher dispatcher()
    {
        return [this](std::string_view name, const Json& args) -> Result<Json> {
            // Each call is recorded before the stub lookup, so refused operations also appear in
            // `calls`.
            calls.push_back({ std::string(name), args });
            auto it = stubs_.find(std::string(name));
            // Same message as a refused operation. SampleRun relies on this prefix to recognise an
            // operation still missing from the library.
            if (it == stubs_.end()) return fail("SDK operation is not allowed: " + std::string(name));
            return it->second(args);
        };
    }

    std::vector<Call> calls;

private:
    std::map<std::string, Stub> stubs_;
};

const Json& package_of(std::string_view id)
{
    auto const* package = catalog::find_official(id);
    if (!package) throw std::runtime_error("no official tool " + std::string(id));
    return *package;
}

Json initial_state(const Json& package) { return *package.get("definition")->get("initialState"); }

// The tool's initial state with `overlay` laid over it.
Json state_of(std::string_view id, const Json& overlay)
{
    // Uses the same overlay as the self-tests, so members named in `overlay` replace the initial
    // ones and the rest keep their initial values.
    return catalog::self_test_state(initial_state(package_of(id)), overlay);
}

Result<Json> run(std::string_view id, const Json& state, std::string_view action, Operations& operations)
{
    // The {} argument runs with the default limits.
    return runtime::run_sandbox(package_of(id), state, action, {}, operations.dispatcher());
}

// The patch of a run that must succeed.
Json patch_of(std::string_view id, const Json& state, std::string_view action, Operations& operations)
{
    auto result = run(id, state, action, operations);
    // On failure, every call made so far is reported and an empty object is returned, so the test
    // goes on and its later checks fail on missing members.
    if (!result) {
        std::string calls;
        for (auto const& call : operations.calls)
            calls += "\n  " + call.name + " " + call.args.stringify();
        ADD_FAILURE() << id << " failed: " << result.error().message << calls;
        return Json::object();
    }
    return *result->get("patch");
}

Json parsed(std::string_view text) { return *Json::parse(text); }

// The name of the first operation in `names` that the library does not have yet, or "".
std::string pending_among(std::initializer_list<std::string_view> names)
{
    for (auto name : names)
        if (!ops::find(name)) return std::string(name);
    return {};
}

}

TEST(OneOperationTools, AnEmptyInputEmptiesTheOutputWithoutCallingTheOperation)
{
    auto const& catalog = catalog::official_catalog();
    // Positions 12 to 42 of the catalog are the one-operation tools.
    for (size_t i = 12; i <= 42; ++i) {
        auto const id = catalog[i].get("definition")->get("id")->as_string();
        SCOPED_TRACE(id);
        Operations operations;
        auto state = initial_state(catalog[i]);
        // A stale output proves the run empties it and does not merely leave it unset.
        state.as_object().set("output", "stale");
        auto const patch = patch_of(id, state, "change", operations);
        EXPECT_TRUE(operations.calls.empty());
        // The empty output depends on the tool's initial output: {} for a table and "" for text.
        auto const table = initial_state(catalog[i]).get("output")->is_object();
        EXPECT_EQ(patch.stringify(), table ? R"({"output":{}})" : R"({"output":""})");
    }
}

TEST(OneOperationTools, PassTheOtherStateMembersWithTheInputAsText)
{
    Operations operations;
    operations.on("number.base", [](const Json&) -> Result<Json> { return Json("255"); });
    // The "text" member in the state is replaced by the input. from and to come from the initial
    // state.
    auto const patch = patch_of("official.number-base", state_of("official.number-base", parsed(R"({"input":"ff","text":"ignored"})")), "to", operations);
    ASSERT_EQ(operations.calls.size(), 1u);
    EXPECT_EQ(operations.calls[0].name, "number.base");
    EXPECT_EQ(operations.calls[0].args.stringify(), R"({"from":"16","to":"10","text":"ff"})");
    EXPECT_EQ(patch.stringify(), R"({"output":"255"})");
}

TEST(OneOperationTools, AFailingOperationFailsTheRun)
{
    Operations operations;
    operations.on("color.convert", [](const Json&) -> Result<Json> { return fail("Unsupported color"); });
    auto const result = run("official.color", state_of("official.color", parsed(R"({"input":"nope"})")), "change", operations);
    ASSERT_FALSE(result);
    // The operation's failure message is passed through unchanged as the run's failure.
    EXPECT_EQ(result.error().message, "Unsupported color");
}

TEST(UnixTime, EvaluatesTheTimestampExpression)
{
    struct Case {
        const char* input;
        const char* unit;
        // The timestamp is in milliseconds. "1700000000+60*60" in seconds evaluates to 1700003600
        // and times 1000 gives 1700003600000. Microseconds are divided by 1000.
        const char* timestamp; // JSON of the timestamp handed to "date.formats", or the failure
    };
    const Case cases[] = {
        { "1700000000", "Seconds", "1700000000000" },
        { "1700000000000", "Milliseconds", "1700000000000" },
        { "1700000000000000", "Microseconds", "1700000000000" },
        { "1700000000+60*60", "Seconds", "1700003600000" },
        { " 2 * (3 + 4) - -1 ", "Milliseconds", "15" },
        { "10/4", "Milliseconds", "2.5" },
        { "-1", "Seconds", "-1000" },
        { "1/0", "Seconds", "null" },
        { "2023-11-14T22:13:20.000Z", "ISO 8601", "1700000000000" },
        { "not a date", "ISO 8601", "null" },
        { "(1+2", "Seconds", "Missing )" },
        { "1+", "Seconds", "Invalid number" },
        { "*2", "Seconds", "Invalid number" },
        { "1 2", "Seconds", "Invalid expression" },
        { "(1)2", "Seconds", "Invalid expression" },
        { "12abc", "Seconds", "Invalid timestamp expression" },
        { "1.", "Seconds", "Invalid timestamp expression" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        Operations operations;
        operations.on("date.formats", [](const Json& args) -> Result<Json> {
            return JsonObject { { "local", "local " + args.get("timestamp")->stringify() } };
        });
        auto const state = state_of("official.unix-time", JsonObject { { "input", c.input }, { "unit", c.unit } });
        auto const result = run("official.unix-time", state, "input", operations);
        if (!result) {
            // For failing cases the third column is the expected failure message, and no operation
            // may have been called.
            EXPECT_EQ(result.error().message, c.timestamp);
            EXPECT_TRUE(operations.calls.empty());
            continue;
        }
        ASSERT_EQ(operations.calls.size(), 1u);
        // The zone argument is passed as "".
        EXPECT_EQ(operations.calls[0].args.stringify(), std::string(R"({"timestamp":)") + c.timestamp + R"(,"zone":""})");
        EXPECT_EQ(result->get("patch")->get("output")->stringify(), std::string(R"({"local":"local )") + c.timestamp + R"("})");
    }
}

TEST(UnixTime, AnEmptyInputOnlyEmptiesTheOutput)
{
    Operations operations;
    // Input that is only whitespace counts as empty: the output becomes {} and no zone is
    // formatted, even with a zone listed.
    auto const patch = patch_of("official.unix-time", state_of("official.unix-time", parsed(R"({"input":"  ","timezones":["UTC"]})")), "change", operations);
    EXPECT_EQ(patch.stringify(), R"({"output":{}})");
    EXPECT_TRUE(operations.calls.empty());
}

TEST(UnixTime, NowReplacesTheInputInTheSelectedUnit)
{
    struct Case {
        const char* unit;
        const char* input;
    };
    const Case cases[] = {
        { "Seconds", "1700000000" },
        { "Milliseconds", "1700000000999" },
        { "Microseconds", "1700000000999000" },
        { "ISO 8601", "2023-11-14T22:13:20.999Z" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.unit);
        Operations operations;
        // The clock answers 1700000000999 ms. Seconds drop the 999 ms, milliseconds keep it,
        // microseconds multiply by 1000, and ISO 8601 keeps the .999.
        operations.on("clock", [](const Json&) -> Result<Json> { return JsonObject { { "now", 1700000000999.0 }, { "timezone", "UTC" } }; });
        operations.on("date.formats", [](const Json&) -> Result<Json> { return JsonObject { { "local", "x" } }; });
        auto const patch = patch_of("official.unix-time", state_of("official.unix-time", JsonObject { { "unit", c.unit } }), "now", operations);
        EXPECT_EQ(*patch.get("input"), Json(c.input));
    }
}

TEST(UnixTime, AddZoneAppendsNewZonesUpToTwenty)
{
    auto formats = [](const Json& args) -> Result<Json> { return JsonObject { { "local", "in " + args.get("zone")->as_string() } }; };
    JsonArray twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back(Json("Zone/" + std::to_string(i)));
    struct Case {
        const char* name;
        Json timezones;
        const char* draft;
        std::string action;
        size_t count;
        std::string last;
    };
    // A draft is appended only on the addZone action, only when it is non-empty and not listed
    // already, and only while fewer than 20 zones are listed.
    const Case cases[] = {
        { "new zone", parsed(R"(["UTC"])"), "Asia/Shanghai", "addZone", 2, "Asia/Shanghai" },
        { "listed zone", parsed(R"(["UTC"])"), "UTC", "addZone", 1, "UTC" },
        { "empty draft", parsed(R"(["UTC"])"), "", "addZone", 1, "UTC" },
        { "other action", parsed(R"(["UTC"])"), "Asia/Shanghai", "input", 1, "UTC" },
        { "twenty listed", twenty, "Asia/Shanghai", "addZone", 20, "Zone/19" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Operations operations;
        operations.on("date.formats", formats);
        auto const state = state_of("official.unix-time", JsonObject { { "input", "0" }, { "timezones", c.timezones }, { "zoneDraft", c.draft } });
        auto const patch = patch_of("official.unix-time", state, c.action, operations);
        auto const& timezones = patch.get("timezones")->as_array();
        ASSERT_EQ(timezones.size(), c.count);
        EXPECT_EQ(timezones.back(), Json(c.last));
        // The zones map is rebuilt with one entry per listed zone, each from its own date.formats
        // call.
        EXPECT_EQ(patch.get("zones")->as_object().size(), c.count);
        EXPECT_EQ(*patch.get("zones")->get(c.last), Json("in " + c.last));
        EXPECT_EQ(patch.get("zoneDraft"), nullptr); // the draft is never cleared
    }
}

TEST(Regex, CollectsMatchesAndFillsTheReplacement)
{
    struct Case {
        const char* name;
        const char* state;
        const char* output;
        const char* matches;
    };
    const Case cases[] = {
        { "global", R"({"pattern":"\\d+","flags":"g","input":"a12 b3","replacement":"$0,"})", "12,3,",
            R"([{"index":1,"value":"12","groups":[],"named":{}},{"index":5,"value":"3","groups":[],"named":{}}])" },
        { "first match only without g", R"({"pattern":"\\d+","flags":"","input":"a12 b3","replacement":"$0,"})", "12,",
            R"([{"index":1,"value":"12","groups":[],"named":{}}])" },
        { "empty matches advance", R"({"pattern":"x*","flags":"g","input":"ab","replacement":"[$0]"})", "[][][]",
            R"([{"index":0,"value":"","groups":[],"named":{}},{"index":1,"value":"","groups":[],"named":{}},{"index":2,"value":"","groups":[],"named":{}}])" },
        { "groups and escapes", R"({"pattern":"(?<word>[a-z]+)(-)?(\\d)?","flags":"g","input":"ab-1 c","replacement":"$<word>|$2|$3|$12|$<none>\\t$0\\n"})",
            "ab|-|1||\tab-1\nc||||\tc\n",
            R"([{"index":0,"value":"ab-1","groups":["ab","-","1"],"named":{"word":"ab"}},{"index":5,"value":"c","groups":["c",null,null],"named":{"word":"c"}}])" },
        { "inherited names are not groups", R"({"pattern":"a","flags":"","input":"a","replacement":"$<toString>$<__proto__>."})", ".",
            R"([{"index":0,"value":"a","groups":[],"named":{}}])" },
        { "empty pattern", R"({"pattern":"","flags":"g","input":"abc"})", "", "[]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Operations operations;
        auto const patch = patch_of("official.regex", state_of("official.regex", parsed(c.state)), "change", operations);
        EXPECT_EQ(*patch.get("output"), Json(c.output));
        EXPECT_EQ(patch.get("matches")->stringify(), c.matches);
        // The regex tool runs without any operation.
        EXPECT_TRUE(operations.calls.empty());
    }
}

TEST(Regex, StopsAfterTenThousandMatches)
{
    Operations operations;
    // 10001 'a's would match 10001 times; the result stops at 10000.
    auto const state = state_of("official.regex", JsonObject { { "pattern", "a" }, { "input", std::string(10001, 'a') }, { "replacement", "" } });
    // The cap is what is tested, not the speed of a sanitizer build: the deadline is generous.
    auto const result = runtime::run_sandbox(package_of("official.regex"), state, "change", { .timeout_ms = 60000 }, operations.dispatcher());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->get("patch")->get("matches")->as_array().size(), 10000u);
}

TEST(Regex, AnInvalidExpressionFailsWithTheEnginesMessage)
{
    Operations operations;
    auto const result = run("official.regex", state_of("official.regex", parsed(R"({"pattern":"(","input":"a"})")), "change", operations);
    ASSERT_FALSE(result);
    // Only a non-empty message is required; its wording comes from the regex engine.
    EXPECT_FALSE(result.error().message.empty());
}

TEST(Url, EncodesAndDecodesUriComponents)
{
    struct Case {
        const char* state;
        const char* output; // nullptr: the run fails
    };
    const Case cases[] = {
        { R"({"input":"Hello 世界","mode":"Encode"})", "Hello%20%E4%B8%96%E7%95%8C" },
        { R"({"input":"Hello 世界","mode":"Encode","standard":"Form Data"})", "Hello+%E4%B8%96%E7%95%8C" },
        { R"j({"input":"(!)","mode":"Encode"})j", "%28%21%29" },
        { R"({"input":"'*~-_.","mode":"Encode"})", "%27%2A~-_." },
        { R"({"input":"a+b%20c","mode":"Decode","plus":true})", "a b c" },
        { R"({"input":"a+b","mode":"Decode","plus":false})", "a+b" },
        { R"({"input":"","mode":"Decode"})", "" },
        { R"({"input":"%E4","mode":"Decode"})", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        Operations operations;
        auto const result = run("official.url", state_of("official.url", parsed(c.state)), "change", operations);
        if (!c.output) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result->get("patch")->get("output"), Json(c.output));
    }
}

TEST(Base64Image, CountsBytesAndConvertsBetweenTextAndImage)
{
    // The raw sample and its data URL decode to the 68 bytes in the cases below.
    auto const& sample = package_of("official.base64-image").get("definition")->get("samples")->as_array()[0];
    auto const raw = sample.get("input")->as_string();
    auto const data_url = "data:image/png;base64," + raw;
    struct Case {
        const char* name;
        Json state;
        const char* action;
        Json patch; // null: the run fails with "Unsupported or invalid image data"
    };
    const Case cases[] = {
        { "sample", sample, "change", JsonObject { { "image", data_url }, { "bytes", 68 } } },
        { "css text", JsonObject { { "input", "  url('" + data_url + "')\n" } }, "change", JsonObject { { "image", data_url }, { "bytes", 68 } } },
        { "two padding characters", JsonObject { { "input", "data:image/gif;base64,AAAA\nAA==" } }, "change",
            JsonObject { { "image", "data:image/gif;base64,AAAA\nAA==" }, { "bytes", 4 } } },
        { "blank text", JsonObject { { "input", " \n" } }, "change", JsonObject { { "image", "" }, { "bytes", 0 } } },
        { "not base64", JsonObject { { "input", "hello!" } }, "change", Json() },
        { "not an image type", JsonObject { { "input", "data:text/plain;base64,AAAA" } }, "change", Json() },
        { "data url mode", JsonObject { { "image", data_url }, { "mode", "Data URL" } }, "mode", JsonObject { { "input", data_url }, { "bytes", 68 } } },
        { "css mode", JsonObject { { "image", data_url }, { "mode", "CSS Attribute" } }, "image",
            JsonObject { { "input", "url(\"" + data_url + "\")" }, { "bytes", 68 } } },
        { "raw mode", JsonObject { { "image", data_url }, { "mode", "Raw String" } }, "image", JsonObject { { "input", raw }, { "bytes", 68 } } },
        { "no image", JsonObject { { "image", "" } }, "image", JsonObject { { "input", "" }, { "bytes", 0 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Operations operations;
        auto const result = run("official.base64-image", state_of("official.base64-image", c.state), c.action, operations);
        if (c.patch.is_null()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "Unsupported or invalid image data");
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->get("patch")->stringify(), c.patch.stringify());
    }
}

TEST(Jwt, EditsSignsDecodesAndVerifies)
{
    Operations operations;
    operations.on("jwt.sign", [](const Json&) -> Result<Json> { return Json("new.token.sig"); })
        .on("jwt.decode", [](const Json&) -> Result<Json> { return parsed(R"({"header":{"alg":"HS256"},"payload":{"sub":"1"}})"); })
        .on("jwt.verify", [](const Json&) -> Result<Json> { return Json("Valid"); });
    auto const state = state_of("official.jwt", parsed(R"({"input":"a.b.c","payload":"{\"sub\":\"2\"}","secret":""})"));

    // Editing the payload or the header only marks the token as modified, without calling any
    // operation.
    EXPECT_EQ(patch_of("official.jwt", state, "payload", operations).stringify(), R"({"status":"Modified — sign to regenerate"})");
    EXPECT_EQ(patch_of("official.jwt", state, "header", operations).stringify(), R"({"status":"Modified — sign to regenerate"})");
    EXPECT_TRUE(operations.calls.empty());

    EXPECT_EQ(patch_of("official.jwt", state, "sign", operations).stringify(), R"({"input":"new.token.sig","status":"Signed"})");
    ASSERT_EQ(operations.calls.size(), 1u);
    // The header text is the initial "{}" and the algorithm is HS256. The signed token becomes the
    // input.
    EXPECT_EQ(operations.calls[0].args.stringify(), R"({"header":"{}","payload":"{\"sub\":\"2\"}","secret":"","algorithm":"HS256"})");

    operations.calls.clear();
    // Decoding pretty-prints the header and payload with two-space indentation. Without a secret
    // the signature is not verified.
    EXPECT_EQ(patch_of("official.jwt", state, "change", operations).stringify(),
        R"j({"header":"{\n  \"alg\": \"HS256\"\n}","payload":"{\n  \"sub\": \"1\"\n}","status":"Decoded (signature not verified)"})j");
    EXPECT_EQ(operations.calls.size(), 1u);

    operations.calls.clear();
    auto with_secret = state;
    with_secret.as_object().set("secret", "s3");
    EXPECT_EQ(*patch_of("official.jwt", with_secret, "secret", operations).get("status"), Json("Valid"));
    // With a secret, the run decodes and then verifies, so verify is the second call and receives
    // the token as text.
    ASSERT_EQ(operations.calls.size(), 2u);
    EXPECT_EQ(operations.calls[1].args.stringify(), R"({"text":"a.b.c","secret":"s3","algorithm":"HS256"})");

    operations.calls.clear();
    EXPECT_EQ(patch_of("official.jwt", state_of("official.jwt", parsed(R"({"input":" \n"})")), "change", operations).stringify(),
        R"({"header":"{}","payload":"{}","status":"No input"})");
    EXPECT_TRUE(operations.calls.empty());
}

TEST(Uuid, GeneratesOnlyOnGenerateAndDecodesOtherwise)
{
    Operations operations;
    operations.on("uuid.generate", [](const Json&) -> Result<Json> { return Json("0190c3a1-aaaa\n0190c3a1-bbbb"); })
        .on("uuid.decode", [](const Json& args) -> Result<Json> { return JsonObject { { "standard", *args.get("text") } }; });

    auto const generate = state_of("official.uuid", parsed(R"({"kind":"v7","count":"2"})"));
    EXPECT_EQ(patch_of("official.uuid", generate, "generate", operations).stringify(), R"({"output":"0190C3A1-AAAA\n0190C3A1-BBBB"})");
    // count is passed as the number 2 although the state holds "2". The output is upper-cased
    // unless lowercase is set.
    EXPECT_EQ(operations.calls[0].args.stringify(), R"({"kind":"v7","count":2})");
    auto lower = generate;
    lower.as_object().set("lowercase", true);
    EXPECT_EQ(patch_of("official.uuid", lower, "generate", operations).stringify(), R"({"output":"0190c3a1-aaaa\n0190c3a1-bbbb"})");

    operations.calls.clear();
    // On the lowercase action with no input the details empty without a call. The input is trimmed
    // before uuid.decode, so " abc \n" becomes "abc".
    EXPECT_EQ(patch_of("official.uuid", lower, "lowercase", operations).stringify(), R"({"details":{}})");
    EXPECT_EQ(patch_of("official.uuid", state_of("official.uuid", parsed(R"({"input":" abc \n"})")), "input", operations).stringify(),
        R"({"details":{"standard":"abc"}})");
    ASSERT_EQ(operations.calls.size(), 1u);
    EXPECT_EQ(operations.calls[0].name, "uuid.decode");
}

TEST(Diff, SwapExchangesTheTextsBeforeComparing)
{
    Operations operations;
    // The stub echoes its arguments, so the output shows which texts were compared and in what
    // order.
    operations.on("diff", [](const Json& args) -> Result<Json> { return JsonArray { args }; });
    auto const state = state_of("official.diff", parsed(R"({"left":"a","right":"b","mode":"words"})"));
    EXPECT_EQ(patch_of("official.diff", state, "swap", operations).stringify(),
        R"({"left":"b","right":"a","output":[{"left":"b","right":"a","mode":"words"}]})");
    EXPECT_EQ(patch_of("official.diff", state, "left", operations).stringify(),
        R"({"left":"a","right":"b","output":[{"left":"a","right":"b","mode":"words"}]})");
}

TEST(Hash, LoadingAFileSwitchesToFileModeUntilTheTextIsEdited)
{
    Operations operations;
    operations.on("hash", [](const Json& args) -> Result<Json> { return JsonObject { { "of", *args.get("base64") } }; });
    struct Step {
        const char* action;
        bool file_mode;
    };
    // Loading a file (fileBase64) turns file mode on. Toggling lowercase and "change" keep it on,
    // and editing the input turns it off.
    const Step steps[] = { { "change", false }, { "fileBase64", true }, { "lowercase", true }, { "change", true }, { "input", false }, { "lowercase", false } };
    auto state = state_of("official.hash", parsed(R"({"input":"abc","fileBase64":"AQID"})"));
    for (auto const& step : steps) {
        SCOPED_TRACE(step.action);
        auto const patch = patch_of("official.hash", state, step.action, operations);
        EXPECT_EQ(*patch.get("fileMode"), Json(step.file_mode));
        // In file mode the hash receives the file data, otherwise "". Each patch is applied to the
        // state for the next step.
        EXPECT_EQ(*patch.get("output")->get("of"), Json(step.file_mode ? "AQID" : ""));
        state = *runtime::apply_patch(state, patch);
    }
}

TEST(JsonAndYaml, IndentTheOutputByTheChosenStep)
{
    struct Case {
        const char* indent;
        const char* output;
    };
    const Case cases[] = {
        { "2 spaces", "{\n  \"a\": [\n    1\n  ]\n}" },
        { "4 spaces", "{\n    \"a\": [\n        1\n    ]\n}" },
        { "Tab", "{\n\t\"a\": [\n\t\t1\n\t]\n}" },
        { "Minified", "{\"a\":[1]}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.indent);
        Operations operations;
        operations.on("json.parse", [](const Json& args) -> Result<Json> { return Json::parse(args.get("text")->as_string()); })
            .on("yaml.parse", [](const Json&) -> Result<Json> { return parsed(R"({"a":[1]})"); });
        auto const json = patch_of("official.json", state_of("official.json", JsonObject { { "input", R"({"a":[1]})" }, { "indent", c.indent } }), "change", operations);
        EXPECT_EQ(*json.get("output"), Json(c.output));
        EXPECT_EQ(json.get("tree")->stringify(), R"({"a":[1]})");
        auto const yaml = patch_of("official.yaml-json", state_of("official.yaml-json", JsonObject { { "input", "a: [1]" }, { "indent", c.indent } }), "change", operations);
        EXPECT_EQ(*yaml.get("output"), Json(c.output));
    }
}

TEST(JsonAndYaml, APathSelectsWithJsonPath)
{
    Operations operations;
    operations.on("json.parse", [](const Json&) -> Result<Json> { return parsed(R"({"a":1})"); })
        .on("jsonpath", [](const Json&) -> Result<Json> { return Json::array(); });
    auto const patch = patch_of("official.json", state_of("official.json", parsed(R"({"input":"{\"a\":1}","path":"$.b"})")), "path", operations);
    EXPECT_EQ(patch.stringify(), R"({"output":"[]","tree":[]})");
    // json.parse runs first, then jsonpath receives the input text and the path. An empty
    // selection shows as "[]" and as an empty tree.
    ASSERT_EQ(operations.calls.size(), 2u);
    EXPECT_EQ(operations.calls[1].args.stringify(), R"({"text":"{\"a\":1}","path":"$.b"})");

    operations.calls.clear();
    EXPECT_EQ(patch_of("official.json", state_of("official.json", parsed(R"({"input":" "})")), "change", operations).stringify(),
        R"({"output":"","tree":{}})");
    EXPECT_EQ(patch_of("official.yaml-json", state_of("official.yaml-json", parsed(R"({"input":" "})")), "change", operations).stringify(),
        R"({"output":""})");
    // Whitespace-only input empties the outputs of both tools without any operation call.
    EXPECT_TRUE(operations.calls.empty());
}

TEST(QrCode, ReadsImagesAndGeneratesFromText)
{
    Operations operations;
    operations.on("qr.read", [](const Json&) -> Result<Json> { return Json("decoded"); })
        .on("qr.generate", [](const Json& args) -> Result<Json> { return Json("png of " + args.get("text")->as_string() + " at " + args.get("level")->as_string()); });
    auto const state = state_of("official.qr-code", parsed(R"({"input":"typed","source":"data:image/png;base64,AAAA","level":"H"})"));
    // Reading an image replaces the input with the decoded text and regenerates the image at the
    // chosen level.
    EXPECT_EQ(patch_of("official.qr-code", state, "image", operations).stringify(),
        R"({"input":"decoded","output":"decoded","image":"png of decoded at H"})");
    // Changing the level regenerates from the typed input without reading the source image.
    EXPECT_EQ(patch_of("official.qr-code", state, "level", operations).stringify(), R"({"output":"typed","image":"png of typed at H"})");

    operations.calls.clear();
    EXPECT_EQ(patch_of("official.qr-code", state_of("official.qr-code", Json::object()), "change", operations).stringify(), R"({"output":"","image":""})");
    EXPECT_TRUE(operations.calls.empty());
}

TEST(Generators, PassTheWholeStateToTheirOperation)
{
    Operations operations;
    // The stubs stringify their arguments, so each output shows the whole state, in its order, as
    // passed.
    operations.on("lorem.generate", [](const Json& args) -> Result<Json> { return args.stringify(); })
        .on("random.string", [](const Json& args) -> Result<Json> { return args.stringify(); });
    EXPECT_EQ(*patch_of("official.lorem-ipsum", state_of("official.lorem-ipsum", parsed(R"({"unit":"Words"})")), "generate", operations).get("output"),
        Json(R"({"output":"","count":"3","unit":"Words"})"));
    EXPECT_EQ(*patch_of("official.random-string", state_of("official.random-string", parsed(R"({"count":"3"})")), "count", operations).get("output"),
        Json(R"({"output":"","length":"32","count":"3","alphabet":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"})"));
    // The HTML preview copies its input to the output unchanged.
    EXPECT_EQ(patch_of("official.html-preview", state_of("official.html-preview", parsed(R"({"input":"<script>x()</script>"})")), "input", operations).stringify(),
        R"({"output":"<script>x()</script>"})");
}

// With the real operations.

TEST(WithOperations, Base64UrlSafeAlphabetDropsPadding)
{
    // Skipped, not failed, while the library lacks the operation.
    if (auto pending = pending_among({ "base64.encode" }); !pending.empty()) GTEST_SKIP() << "operation pending: " << pending;
    auto const state = state_of("official.base64", parsed(R"({"input":"Hello","urlSafe":true})"));
    auto const result = runtime::run_sandbox(package_of("official.base64"), state);
    ASSERT_TRUE(result) << result.error().message;
    // URL-safe output without padding: "Hello" encodes to "SGVsbG8" with no trailing "=".
    EXPECT_EQ(result->get("patch")->stringify(), R"({"output":"SGVsbG8"})");
}

TEST(WithOperations, UuidGenerateGivesUpperCaseUuidsOnLines)
{
    if (auto pending = pending_among({ "uuid.generate" }); !pending.empty()) GTEST_SKIP() << "operation pending: " << pending;
    auto const state = state_of("official.uuid", parsed(R"({"kind":"v4","count":"3"})"));
    auto const result = runtime::run_sandbox(package_of("official.uuid"), state, "generate");
    ASSERT_TRUE(result) << result.error().message;
    // Three upper-case version-4 UUIDs on separate lines, with the variant digit 8, 9, A or B.
    EXPECT_THAT(result->get("patch")->get("output")->as_string(),
        testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\n"
                              "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\n"
                              "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
}

TEST(WithOperations, LoremIpsumWordsGivesThreeWords)
{
    if (auto pending = pending_among({ "lorem.generate" }); !pending.empty()) GTEST_SKIP() << "operation pending: " << pending;
    auto const state = state_of("official.lorem-ipsum", parsed(R"({"unit":"Words"})"));
    auto const result = runtime::run_sandbox(package_of("official.lorem-ipsum"), state, "unit");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->get("patch")->stringify(), R"({"output":"Lorem ipsum dolor"})");
}

// Every tool on its own sample, through worker processes as the application runs it.
class SampleRun : public testing::TestWithParam<size_t> {
protected:
    // A single Runner serves all parameters of the suite and starts worker processes from the
    // build directory. Their stderr is inherited so worker messages reach the test log.
    static void SetUpTestSuite()
    {
        runtime::Runner::Options options;
        options.worker_path = LARKSPAN_BINARY_DIR "/larkspan-worker";
        options.inherit_stderr = true;
        runner = new runtime::Runner(options);
    }
    static void TearDownTestSuite()
    {
        delete runner;
        runner = nullptr;
    }
    static inline runtime::Runner* runner = nullptr;
};

TEST_P(SampleRun, GivesAResultWithoutError)
{
    auto const& package = catalog::official_catalog()[GetParam()];
    auto const& definition = *package.get("definition");
    auto const state = catalog::self_test_state(*definition.get("initialState"), definition.get("samples")->as_array()[0]);
    auto const outcome = runner->run(package, state, "change");
    if (!outcome) {
        // A run may only fail because an operation it needs is not in the library yet.
        constexpr std::string_view refused = "SDK operation is not allowed: ";
        auto const& message = outcome.error().message;
        // A skip is allowed only when the refused operation is really absent from the library. A
        // refusal of an operation the library has fails the test.
        if (message.starts_with(refused) && !ops::find(message.substr(refused.size())))
            GTEST_SKIP() << "operation pending: " << message.substr(refused.size());
        FAIL() << message;
    }
    EXPECT_EQ(outcome->get("error"), nullptr);
    EXPECT_FALSE(outcome->get("patch")->as_object().empty());
    // The patch must also apply cleanly to the sample state.
    auto const after = runtime::apply_patch(state, *outcome->get("patch"));
    EXPECT_TRUE(after) << after.error().message;
}

// The range excludes its end: 0 to 46, all 47 tools. gtest names allow only letters, digits and
// underscores, so "official.unix-time" becomes "unix_time".
INSTANTIATE_TEST_SUITE_P(Catalog, SampleRun, testing::Range<size_t>(0, 47), [](const testing::TestParamInfo<size_t>& info) {
    auto id = catalog::official_catalog()[info.param].get("definition")->get("id")->as_string().substr(9);
    for (auto& c : id)
        if (c == '-') c = '_';
    return id;
});

TEST(TestTools, ReportsEachFailingSelfTestAndASummary)
{
    // Runs the command-line self-test on a fixture, with stderr merged into the captured output.
    std::string command = LARKSPAN_BINARY_DIR "/larkspan test-tools " LARKSPAN_SOURCE_DIR "/tests/testdata/catalog/self-tests.larkspan.json 2>&1";
    auto* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until fread returns 0 at end of input.
    while (auto n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    auto const status = pclose(pipe);
    EXPECT_EQ(output,
        "user.self-tests test 2 (change): output.length: expected 3, got 2\n"
        "user.self-tests test 3 (fail): refused\n"
        "1 passed, 2 failed\n");
    // The command exits with status 1 when any self-test fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}
