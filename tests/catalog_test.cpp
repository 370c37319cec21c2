/*
 * Tests the official catalog, the node builders and the self-test helpers. The catalog tests read
 * the shared catalog through official_catalog and find_official and walk each package's
 * definition. They check the ids and their order, that the stored form is already the checked
 * form, that samples, tests and bindings use initialState members, and the exact layouts of the
 * one-operation tools. The builder tests compare stringified JSON, so member order is part of what
 * they check. The script tests run a tool in the sandbox through run_official, whose dispatcher
 * records each operation call and answers "done".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/builders.h"
#include "catalog/catalog.h"
#include "catalog/self_test.h"
#include "packages/package.h"
#include "runtime/sandbox.h"

using namespace larkspan;
using namespace larkspan::catalog;

namespace {

// Precondition: `package` has a "definition" member holding a string "id". Both helpers
// dereference without a check, which holds for the checked catalog packages.
const Json& definition_of(const Json& package) { return *package.get("definition"); }
std::string id_of(const Json& package) { return definition_of(package).get("id")->as_string(); }

// This throws instead of returning null, so a test with a wrong id fails naming that id.
const Json& official(std::string_view id)
{
    auto const* package = find_official(id);
    if (!package) throw std::runtime_error("no official tool " + std::string(id));
    return *package;
}

// Counts the node itself plus all its descendants under "children", so a leaf counts 1.
int count_nodes(const Json& node)
{
    int count = 1;
    if (auto const* children = node.get("children"))
        for (auto const& child : children->as_array())
            count += count_nodes(child);
    return count;
}

// Every bind and every host-action target of a tree, to check they address the tool's own state.
void collect_state_paths(const Json& node, std::vector<std::string>& paths)
{
    if (auto const* bind = node.get("bind")) paths.push_back(bind->as_string());
    // Only actions on button nodes are collected. An "action" on a node of any other type is
    // ignored.
    if (auto const* action = node.get("action"); action && node.get("type")->as_string() == "button") {
        auto const& name = action->as_string();
        if (name.starts_with("host.")) {
            // The search starts at 5, just past "host.". So "host.copy.output" pushes "output",
            // while "host.sample" has no second dot and pushes nothing.
            auto const second_dot = name.find('.', 5);
            if (second_dot != std::string::npos) paths.push_back(name.substr(second_dot + 1));
        }
    }
    if (auto const* children = node.get("children"))
        for (auto const& child : children->as_array())
            collect_state_paths(child, paths);
}

// "output.hex" gives "output". A path without a dot gives npos as the length, so the whole string
// is returned.
std::string first_segment(const std::string& path) { return path.substr(0, path.find('.')); }

std::vector<std::string> strings_of(const Json& array)
{
    std::vector<std::string> out;
    for (auto const& item : array.as_array())
        out.push_back(item.as_string());
    return out;
}

}

TEST(Catalog, HoldsTheFeaturedToolsThenTheGenericListInOrder)
{
    const std::vector<std::string> expected {
        "unix-time", "json", "base64", "base64-image", "jwt", "regex", "url", "uuid", "diff", "yaml-json", "hash",
        "markdown", "url-parser", "html-entity", "backslash", "json-yaml", "number-base", "html-format", "css-format",
        "js-format", "erb-format", "less-format", "scss-format", "xml-format", "sql", "line-sort", "json-csv",
        "csv-json", "html-jsx", "string-case", "string-inspector", "cron", "color", "php-json", "json-php",
        "php-serialize", "php-unserialize", "svg-css", "curl-code", "json-code", "certificate", "hex-ascii",
        "ascii-hex", "html-preview", "lorem-ipsum", "random-string", "qr-code",
    };
    auto const& catalog = official_catalog();
    // 47 tools. The loop below reads ids[i] for every entry of `expected`, so the size must match
    // first.
    ASSERT_EQ(catalog.size(), 47u);
    std::vector<std::string> ids;
    for (auto const& package : catalog)
        ids.push_back(id_of(package));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ids[i], "official." + expected[i]);
    }
    // Spot checks of the first and last tools and of positions 11 and 12, where markdown and
    // url-parser sit.
    EXPECT_EQ(ids[0], "official.unix-time");
    EXPECT_EQ(ids[11], "official.markdown");
    EXPECT_EQ(ids[12], "official.url-parser");
    EXPECT_EQ(ids[46], "official.qr-code");
}

TEST(Catalog, IsBuiltOnceAndShared)
{
    // Equal addresses show that each call returns the same stored catalog, not a rebuilt copy.
    EXPECT_EQ(&official_catalog(), &official_catalog());
    // find_official returns a pointer into the catalog itself; "official.json" is at index 1.
    EXPECT_EQ(find_official("official.json"), &official_catalog()[1]);
    EXPECT_EQ(find_official("official.nope"), nullptr);
    // Lookup uses the full id, so the same name under another prefix is not found.
    EXPECT_EQ(find_official("user.json"), nullptr);
}

TEST(Catalog, EveryToolIsACheckedOfficialPackage)
{
    for (auto const& package : official_catalog()) {
        auto const id = id_of(package);
        SCOPED_TRACE(id);
        auto const& d = definition_of(package);
        EXPECT_EQ(d.get("version")->as_string(), "1.0.0");
        EXPECT_EQ(*d.get("autoRun"), Json(true));
        ASSERT_EQ(d.get("samples")->as_array().size(), 1u);
        auto const& title = *d.get("title");
        // Every description is derived from the title, with a fixed suffix in each language.
        EXPECT_EQ(*d.get("description"),
            bilingual(title.get("en")->as_string() + " — runs locally", title.get("zh-CN")->as_string() + " · 本地运行"));
        // substr(9) drops the nine characters of "official.", so the first keyword is the bare
        // tool name, e.g. "json-yaml".
        EXPECT_EQ(d.get("keywords")->as_array().front(), Json(id.substr(9)));

        // What the catalog keeps is already the checked form: checking it again changes nothing.
        auto const again = packages::check_package(package);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->stringify(), package.stringify());
    }
}

TEST(Catalog, SamplesTestsAndBindingsAddressTheToolsOwnState)
{
    for (auto const& package : official_catalog()) {
        SCOPED_TRACE(id_of(package));
        auto const& d = definition_of(package);
        auto const& state = d.get("initialState")->as_object();
        // Every member of the single sample, and of each test's state and expectation, must be a
        // member of initialState.
        for (auto const& [key, value] : d.get("samples")->as_array()[0].as_object())
            EXPECT_TRUE(state.contains(key)) << "sample member " << key;
        for (auto const& test : d.get("tests")->as_array()) {
            for (auto const& [key, value] : test.get("state")->as_object())
                EXPECT_TRUE(state.contains(key)) << "test state member " << key;
            for (auto const& [key, value] : test.get("expect")->as_object())
                EXPECT_TRUE(state.contains(key)) << "expected member " << key;
        }
        std::vector<std::string> paths;
        collect_state_paths(*d.get("ui"), paths);
        // Only the first segment of a path must be in the state, e.g. "output" for a bound
        // "output.hex".
        for (auto const& path : paths)
            EXPECT_TRUE(state.contains(first_segment(path))) << "bound path " << path;
    }
}

TEST(Catalog, JsonYamlIsAOneOperationToolWithDerivedMembers)
{
    auto const& d = definition_of(official("official.json-yaml"));
    EXPECT_EQ(d.get("initialState")->stringify(), R"({"input":"","output":""})");
    // The tool has 16 nodes in all, the root included.
    EXPECT_EQ(count_nodes(*d.get("ui")), 16);
    // Keywords are the bare id followed by the lower-cased title words.
    EXPECT_THAT(strings_of(*d.get("keywords")), testing::ElementsAre("json-yaml", "json", "to", "yaml"));
    EXPECT_EQ(d.get("description")->get("en")->as_string(), "JSON to YAML — runs locally");
    EXPECT_EQ(d.get("description")->get("zh-CN")->as_string(), "JSON 转 YAML · 本地运行");
    // The single sample sets only "input"; other members come from initialState when it runs.
    EXPECT_EQ(d.get("samples")->stringify(), R"([{"input":"{\"name\":\"Larkspan\",\"tools\":[\"JSON\",\"URL\"],\"local\":true}"}])");
}

TEST(Catalog, KeywordsKeepDuplicatesAndPunctuation)
{
    EXPECT_THAT(strings_of(*definition_of(official("official.certificate")).get("keywords")),
        testing::ElementsAre("certificate", "certificate", "decoder", "(x.509)"));
    EXPECT_THAT(strings_of(*definition_of(official("official.uuid")).get("keywords")),
        testing::ElementsAre("uuid", "uuid", "ulid", "generate", "decode"));
}

TEST(Catalog, OneOperationLayoutHasAControlsToolbarOnlyWithControls)
{
    struct Case {
        const char* id;
        size_t left_nodes;
        const char* output_type;
    };
    // left_nodes is 2 without controls and 3 when a controls toolbar sits between the first node
    // and the input editor. output_type is what the right pane shows.
    const Case cases[] = {
        { "official.json-yaml", 2, "editor" },
        { "official.url-parser", 2, "table" },
        { "official.html-entity", 3, "editor" },
        { "official.cron", 3, "table" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const& d = definition_of(official(c.id));
        auto const& ui = *d.get("ui");
        EXPECT_EQ(ui.get("type")->as_string(), "split");
        EXPECT_EQ(ui.get("props")->stringify(), R"({"direction":"horizontal","ratio":50})");
        auto const& left = ui.get("children")->as_array()[0].get("children")->as_array();
        auto const& right = ui.get("children")->as_array()[1].get("children")->as_array();
        ASSERT_EQ(left.size(), c.left_nodes);
        EXPECT_EQ(*left[0].get("props")->get("wrap"), Json(true));
        // The last node on the left is always the input editor, whether or not a toolbar precedes
        // it.
        EXPECT_EQ(left.back().get("bind")->as_string(), "input");
        if (c.left_nodes == 3) {
            EXPECT_EQ(left[1].get("type")->as_string(), "toolbar");
            EXPECT_EQ(left[1].get("props")->stringify(), R"({"wrap":true})");
        }
        ASSERT_EQ(right.size(), 2u);
        EXPECT_EQ(*right[0].get("props")->get("wrap"), Json(true));
        EXPECT_EQ(right[1].get("type")->as_string(), c.output_type);
        auto const table = std::string(c.output_type) == "table";
        // The initial output matches the output view: an empty object for a table and an empty
        // string for an editor.
        EXPECT_EQ(*d.get("initialState")->get("output"), table ? Json::object() : Json(""));
    }
}

TEST(Builders, NodesListTheirMembersInBuilderOrder)
{
    EXPECT_EQ(make_button("Copy", "复制", "host.copy.output").stringify(),
        R"({"type":"button","label":{"en":"Copy","zh-CN":"复制"},"action":"host.copy.output","props":{}})");
    EXPECT_EQ(make_editor("output", Editor::Output).stringify(),
        R"({"type":"editor","bind":"output","props":{"output":true,"language":"text"}})");
    // The ratio is kept as given, 34.3, not rounded.
    EXPECT_EQ(make_split({}, "horizontal", 34.3).stringify(),
        R"({"type":"split","props":{"direction":"horizontal","ratio":34.3},"children":[]})");
    // The label also serves as the placeholder, and showLabel is set.
    EXPECT_EQ(labeled_input("from", "From", "源", "number").stringify(),
        R"({"type":"input","bind":"from","label":{"en":"From","zh-CN":"源"},)"
        R"("props":{"inputType":"number","placeholder":{"en":"From","zh-CN":"源"},"showLabel":true}})");
    EXPECT_EQ(mode_select().stringify(),
        R"({"type":"select","bind":"mode","label":{"en":"mode","zh-CN":"mode"},"props":{"options":["Encode","Decode"],)"
        R"("optionLabels":{"Encode":{"en":"Encode","zh-CN":"编码"},"Decode":{"en":"Decode","zh-CN":"解码"}}}})");
    EXPECT_EQ(spacer().stringify(), R"({"type":"group","props":{"spacer":true}})");
}

TEST(Builders, WithWrapKeepsTheOtherProperties)
{
    // with_wrap adds wrap after the existing properties instead of replacing them.
    EXPECT_EQ(with_wrap(make_group({}, { { "compact", true } })).get("props")->stringify(), R"({"compact":true,"wrap":true})");
    EXPECT_EQ(with_wrap(make_toolbar({})).get("props")->stringify(), R"({"wrap":true})");
}

TEST(Builders, StandardToolbarsTargetTheirMember)
{
    auto const input = input_toolbar({ make_text("x", "x") }, "left");
    std::vector<std::string> actions;
    for (auto const& child : input.get("children")->as_array())
        actions.push_back(child.get("action") ? child.get("action")->as_string() : child.get("type")->as_string());
    // The quick and paste actions carry the member name passed in, "left". Sample and clear take
    // no member.
    EXPECT_THAT(actions, testing::ElementsAre("text", "host.quick.left", "host.paste.left", "host.sample", "host.clear", "text"));

    auto const output = output_toolbar("result", { make_select("indent", { "2" }) });
    actions.clear();
    for (auto const& child : output.get("children")->as_array())
        actions.push_back(child.get("action") ? child.get("action")->as_string() : child.get("type")->as_string());
    // The copy and use actions target the member name passed in, "result".
    EXPECT_THAT(actions, testing::ElementsAre("text", "group", "select", "host.copy.result", "host.use.result"));
}

TEST(Builders, IoLayoutPutsHeadBeforeTail)
{
    // io_layout takes the tail nodes first and the head nodes second. The assertions below show
    // the head placed before the tail in the toolbar.
    auto const layout = io_layout({ make_text("tail", "tail") }, { make_text("head", "head") }, Direction::Horizontal);
    EXPECT_EQ(layout.get("props")->stringify(), R"({"direction":"horizontal","ratio":50})");
    auto const& toolbar = layout.get("children")->as_array()[0].get("children")->as_array()[0];
    auto const& children = toolbar.get("children")->as_array();
    ASSERT_EQ(children.size(), 7u);
    EXPECT_EQ(children[5].get("label")->get("en")->as_string(), "head");
    EXPECT_EQ(children[6].get("label")->get("en")->as_string(), "tail");
    // The toolbar built here has no "props" member at all, not even an empty one.
    EXPECT_EQ(toolbar.get("props"), nullptr);
}

TEST(Builders, GeneratedScriptDiffersOnlyInOperationAndEmptyOutput)
{
    auto const text = op_script("yaml.stringify", Output::Text);
    auto const table = op_script("url.parse", Output::Table);
    // The script is a single line, and the '@' check shows no such character is emitted.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_THAT(text, testing::HasSubstr(R"(output:"")"));
    // The operation receives the other state members, with the input as `text`.
    EXPECT_THAT(text, testing::HasSubstr(R"(sdk.call("yaml.stringify",{...o,text:input}))"));
    EXPECT_THAT(table, testing::HasSubstr(R"(output:{})"));
    EXPECT_THAT(table, testing::HasSubstr(R"(sdk.call("url.parse",)"));
    EXPECT_EQ(text.find('@'), std::string::npos);
}

namespace {

// One sandbox run: its result, and the name and stringified arguments of each operation call in
// call order.
struct OpRun {
    Result<Json> result;
    std::vector<std::string> names;
    std::vector<std::string> args;
};

// Runs an official tool's script on `state`, recording what its operations receive.
OpRun run_official(std::string_view id, const Json& state, const runtime::Limits& limits = {})
{
    // The result starts as a failure because it is assigned from run_sandbox on the next line.
    OpRun run { fail("not run"), {}, {} };
    // Every operation answers Json("done"), so a run that reaches its operation patches "done"
    // into the output.
    run.result = runtime::run_sandbox(official(id), state, "change", limits, [&](std::string_view name, const Json& args) -> Result<Json> {
        run.names.emplace_back(name);
        run.args.push_back(args.stringify());
        return Json("done");
    });
    return run;
}

}

TEST(OneOperationScript, PassesTheOtherMembersAndTheInputAsTextOnce)
{
    // The tool's own input and output are not the operation's options: only `text` carries the input, and a
    // state member named `text` is shadowed by it.
    struct Case {
        const char* id;
        const char* operation;
        const char* state;
        const char* args;
    };
    for (auto const& c : {
             // For json-csv, input and output are dropped, `text` replaces the state's own
             // "shadowed" value, and delimiter and header keep their state order.
             Case { "official.json-csv", "csv.encode", R"({"input":"[1]","output":"old","delimiter":";","text":"shadowed","header":false})",
                 R"({"delimiter":";","text":"[1]","header":false})" },
             Case { "official.json-yaml", "yaml.stringify", R"({"input":"{\"a\":1}","output":"a: 0\n"})", R"({"text":"{\"a\":1}"})" },
             Case { "official.url-parser", "url.parse", R"({"output":{"x":1},"input":"http://a/"})", R"({"text":"http://a/"})" },
         }) {
        SCOPED_TRACE(c.id);
        auto const run = run_official(c.id, *Json::parse(c.state));
        ASSERT_TRUE(run.result) << run.result.error().message;
        EXPECT_EQ(run.result->stringify(), R"({"patch":{"output":"done"}})");
        EXPECT_THAT(run.names, testing::ElementsAre(c.operation));
        EXPECT_THAT(run.args, testing::ElementsAre(c.args));
    }
}

TEST(OneOperationScript, AnEmptyInputCallsNothing)
{
    // An empty string, an absent input and a null input all empty the output without any operation
    // call.
    for (auto const* state : { R"({"input":"","output":"old"})", R"({"output":"old"})", R"({"input":null})" }) {
        SCOPED_TRACE(state);
        auto const run = run_official("official.json-csv", *Json::parse(state));
        ASSERT_TRUE(run.result) << run.result.error().message;
        EXPECT_EQ(run.result->stringify(), R"({"patch":{"output":""}})");
        EXPECT_TRUE(run.names.empty());
    }
}

TEST(OneOperationScript, FitsAnInputOfMoreThanHalfTheArgumentLimit)
{
    // Its argument holds the input once: an input of 60 units passes a limit of 100 units, with a previous
    // output as long beside it.
    runtime::Limits limits;
    limits.sdk_argument_units = 100;
    // 1 + 58 + 1 gives 60 characters of input. The previous output of 60 more is not part of the
    // argument, so the argument stays within 100.
    std::string input = "[" + std::string(58, '1') + "]";
    JsonObject state { { "input", input }, { "output", std::string(60, 'x') }, { "delimiter", "," } };
    auto run = run_official("official.json-csv", Json(std::move(state)), limits);
    ASSERT_TRUE(run.result) << run.result.error().message;
    ASSERT_EQ(run.args.size(), 1u);
    EXPECT_EQ(run.args[0], R"({"delimiter":",","text":")" + input + R"("})");

    // Over the limit it is still refused, with the bridge's own message.
    JsonObject longer { { "input", "[" + std::string(98, '1') + "]" } };
    run = run_official("official.json-csv", Json(std::move(longer)), limits);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, "SDK input exceeds runtime limit");
    EXPECT_TRUE(run.names.empty());
}

TEST(Builders, DerivedKeywordsCutAtSpacesAndSlashes)
{
    // The title splits at the space and the slash and is lower-cased. The bare id comes first, so
    // "base64" appears twice.
    auto const keywords = Json(derive_keywords("base64", "Base64 String Encode/Decode")).stringify();
    EXPECT_EQ(keywords, R"(["base64","base64","string","encode","decode"])");
}

TEST(Builders, OutputTestExpectsOnlyTheOutput)
{
    // Only the output member is expected, while the given state is kept whole.
    EXPECT_EQ(output_test({ { "input", "a" } }, "b").stringify(), R"({"action":"change","state":{"input":"a"},"expect":{"output":"b"}})");
}

TEST(BuildersDeathTest, AToolThatFailsThePackageCheckStopsTheProgram)
{
    // An upper-case name makes an id outside the official pattern.
    auto build = [] {
        // The name "Bad" yields the id "official.Bad". The build ends the process with exit code
        // 101 and a message containing that id.
        official_tool({ .name = "Bad", .en = "Bad", .zh = "Bad", .icon = "B", .ui = make_node("stack"), .script = "export function run(){}" });
    };
    EXPECT_EXIT(build(), testing::ExitedWithCode(101), "official.Bad");
}

TEST(SelfTest, TheTestStateIsLaidOverTheInitialState)
{
    // Test members replace the initial ones in place ("input"), and new members ("extra") are
    // appended at the end.
    auto const state = self_test_state(*Json::parse(R"({"input":"","order":"Ascending","dedupe":true})"), *Json::parse(R"({"input":"b\na","extra":1})"));
    EXPECT_EQ(state.stringify(), R"({"input":"b\na","order":"Ascending","dedupe":true,"extra":1})");
}

TEST(SelfTest, ExpectedObjectsAreSubsetsAndOtherValuesEqual)
{
    auto const state = *Json::parse(R"j({"output":{"hex":"#ff0000","rgb":"rgb(255, 0, 0)","nested":{"a":1,"b":2}},"list":[{"a":1,"b":2}],"n":1})j");
    struct Case {
        const char* expect;
        const char* difference; // "" when the expectation holds
    };
    // Objects are compared as subsets, recursively. Arrays, strings and numbers must be equal,
    // type included: "1" differs from 1. A missing member is reported even when null is expected.
    const Case cases[] = {
        { R"j({})j", "" },
        { R"j({"output":{"hex":"#ff0000"}})j", "" },
        { R"j({"output":{"nested":{"b":2}},"n":1})j", "" },
        { R"j({"output":{"hex":"#FF0000"}})j", R"j(output.hex: expected "#FF0000", got "#ff0000")j" },
        { R"j({"output":{"hsl":"x"}})j", R"j(output.hsl: missing, expected "x")j" },
        { R"j({"list":[{"a":1}]})j", R"j(list: expected [{"a":1}], got [{"a":1,"b":2}])j" },
        { R"j({"n":"1"})j", R"j(n: expected "1", got 1)j" },
        { R"j({"output":"text"})j", R"j(output: expected "text", got {"hex":"#ff0000","rgb":"rgb(255, 0, 0)","nested":{"a":1,"b":2}})j" },
        { R"j({"absent":null})j", "absent: missing, expected null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expect);
        auto const difference = self_test_difference(*Json::parse(c.expect), state);
        EXPECT_EQ(difference.value_or(""), c.difference);
    }
}
