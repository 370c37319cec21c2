#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "packages/package.h"
#include "tests/support/packages.h"

using namespace larkspan;
using packages::check_package;

namespace {

using larkspan::testing::minimal_package;

Json parse(std::string_view text)
{
    auto parsed = Json::parse(text);
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? *parsed : Json();
}

Json minimal() { return parse(minimal_package); }

// The value at a dotted path ("definition.ui.children.0"); numeric segments index arrays.
Json& at(Json& root, std::string_view path)
{
    Json* here = &root;
    while (!path.empty()) {
        size_t dot = path.find('.');
        auto segment = path.substr(0, dot);
        if (here->is_array()) here = &here->as_array().at(std::stoul(std::string(segment)));
        else here = here->as_object().find(segment);
        if (!here) throw std::runtime_error("no member " + std::string(segment));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return *here;
}

std::pair<std::string_view, std::string_view> split_last(std::string_view path)
{
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {{}, path};
    return {path.substr(0, dot), path.substr(dot + 1)};
}

void set(Json& root, std::string_view path, Json value)
{
    auto [parent, key] = split_last(path);
    at(root, parent).as_object().set(std::string(key), std::move(value));
}

void remove(Json& root, std::string_view path)
{
    auto [parent, key] = split_last(path);
    at(root, parent).as_object().erase(key);
}

Json node(std::string_view type, JsonArray children = {})
{
    JsonObject n{{"type", Json(type)}};
    if (!children.empty()) n.set("children", Json(std::move(children)));
    return Json(std::move(n));
}

// A chain of `levels` nested nodes: depths 0 to levels - 1.
Json chain(int levels)
{
    Json n = node("text");
    for (int i = 1; i < levels; ++i)
        n = node("group", {n});
    return n;
}

// The path of the last node of a chain.
std::string bottom_of_chain(int levels)
{
    std::string path = "definition.ui";
    for (int i = 1; i < levels; ++i)
        path += ".children.0";
    return path;
}

Json repeated(size_t count, const Json& item) { return Json(JsonArray(count, item)); }

// The paths a shape report names, one per line "- path: rule".
std::vector<std::string> reported_paths(const std::string& message)
{
    std::vector<std::string> paths;
    size_t pos = 0;
    while ((pos = message.find("\n- ", pos)) != std::string::npos) {
        pos += 3;
        paths.push_back(message.substr(pos, message.find(": ", pos) - pos));
    }
    return paths;
}

const double infinity = std::numeric_limits<double>::infinity();

struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    // Paths the shape report must name, in order. Empty with an empty `message`: the package passes.
    std::vector<std::string> refused = {};
    // The exact message of a failure outside the shape step.
    std::string message = {};
};

Case with(std::string name, std::string path, Json value, std::vector<std::string> refused = {})
{
    return {std::move(name), [path, value](Json& p) { set(p, path, value); }, std::move(refused)};
}

std::vector<Case> cases()
{
    std::vector<Case> all = {
        {"minimal package", [](Json&) { }},
        with("schemaVersion 2", "definition.schemaVersion", 2, {"definition.schemaVersion"}),
        with("schemaVersion as text", "definition.schemaVersion", "1", {"definition.schemaVersion"}),
        {"no description", [](Json& p) { remove(p, "definition.description"); }, {"definition.description"}},
        {"no script", [](Json& p) { remove(p, "script"); }, {"script"}},
        {"not an object", [](Json& p) { p = Json::array(); }, {"package"}},
        with("unknown top-level member", "extra", true, {"extra"}),
        with("unknown definition member", "definition.author", "me", {"definition.author"}),

        with("id user.a", "definition.id", "user.a"),
        with("id official.json-yaml", "definition.id", "official.json-yaml"),
        with("id with 101 characters after user.", "definition.id", "user." + std::string(101, 'a')),
        with("id upper case", "definition.id", "user.My-Tool", {"definition.id"}),
        with("id without name", "definition.id", "official.", {"definition.id"}),
        with("id of another family", "definition.id", "team.tool", {"definition.id"}),
        with("id with 102 characters after user.", "definition.id", "user." + std::string(102, 'a'), {"definition.id"}),
        with("id starting with a dash", "definition.id", "user.-a", {"definition.id"}),
        with("id with a line feed", "definition.id", "user.a\n", {"definition.id"}),

        with("version 1.0.0", "definition.version", "1.0.0"),
        with("version with leading zeros", "definition.version", "01.2.30"),
        with("version 1.0", "definition.version", "1.0", {"definition.version"}),
        with("version with suffix", "definition.version", "1.0.0-beta", {"definition.version"}),
        with("version with prefix", "definition.version", "v1.0.0", {"definition.version"}),
        with("version as number", "definition.version", 1, {"definition.version"}),

        with("title without zh-CN", "definition.title", Json(JsonObject{{"en", "T"}}), {"definition.title.zh-CN"}),
        with("title with fr", "definition.title", Json(JsonObject{{"en", "T"}, {"zh-CN", "T"}, {"fr", "T"}}),
            {"definition.title.fr"}),
        with("title of 20000 units", "definition.title.en", std::string(20000, 't')),
        with("title of 20001 units", "definition.title.en", std::string(20001, 't'), {"definition.title.en"}),

        with("icon of 8 units", "definition.icon", "12345678"),
        with("icon of 9 units", "definition.icon", "123456789", {"definition.icon"}),
        with("icon of four ᴍ↓ is 8 units", "definition.icon", "ᴍ↓ᴍ↓ᴍ↓ᴍ↓"),
        with("icon of 9 units in 27 bytes", "definition.icon", "ᴍ↓ᴍ↓ᴍ↓ᴍ↓ᴍ", {"definition.icon"}),
        with("icon of four emoji is 8 units", "definition.icon", "😀😀😀😀"),
        with("icon of four emoji and one letter", "definition.icon", "😀😀😀😀x", {"definition.icon"}),

        with("30 keywords", "definition.keywords", repeated(30, "k")),
        with("31 keywords", "definition.keywords", repeated(31, "k"), {"definition.keywords"}),
        with("keyword not a string", "definition.keywords", Json(JsonArray{"a", 2}), {"definition.keywords.1"}),
        with("10 samples", "definition.samples", repeated(10, Json::object())),
        with("11 samples", "definition.samples", repeated(11, Json::object()), {"definition.samples"}),
        with("sample not an object", "definition.samples", Json(JsonArray{Json::array()}), {"definition.samples.0"}),
        with("500 tests", "definition.tests",
            repeated(500, parse(R"({"action":"change","state":{},"expect":{"output":""}})"))),
        with("test without expect", "definition.tests", parse(R"([{"action":"change","state":{}}])"),
            {"definition.tests.0.expect"}),
        with("autoRun not a boolean", "definition.autoRun", "yes", {"definition.autoRun"}),

        with("128 children", "definition.ui.children", repeated(128, node("text"))),
        with("129 children", "definition.ui.children", repeated(129, node("text")), {"definition.ui.children"}),
        with("unknown node type", "definition.ui.children.0.type", "frame", {"definition.ui.children.0.type"}),
        with("node without type", "definition.ui.children", Json(JsonArray{Json(JsonObject{{"bind", "input"}})}),
            {"definition.ui.children.0.type"}),
        with("unknown node member", "definition.ui.children.0.style", "bold", {"definition.ui.children.0.style"}),
        with("props not an object", "definition.ui.props", Json::array(), {"definition.ui.props"}),
        with("node label without en", "definition.ui.label", Json(JsonObject{{"zh-CN", "x"}}), {"definition.ui.label.en"}),
        with("chain of 25 nodes", "definition.ui", chain(25)),
        {"chain of 26 nodes", [](Json& p) { set(p, "definition.ui", chain(26)); }, {}, "UI tree is too complex"},
        {"257 nodes", [](Json& p) {
             set(p, "definition.ui", node("stack", {node("group", JsonArray(127, node("text"))), node("group", JsonArray(127, node("text")))}));
         }, {}, "UI tree is too complex"},
        with("256 nodes", "definition.ui",
            node("stack", {node("group", JsonArray(127, node("text"))), node("group", JsonArray(126, node("text")))})),
        // The shape step runs first, so a violation deep inside a tree that is also too deep is what is reported.
        {"too deep with a bad type at the bottom", [](Json& p) {
             set(p, "definition.ui", chain(30));
             Json* n = &at(p, "definition.ui");
             for (int i = 0; i < 29; ++i)
                 n = &n->as_object().find("children")->as_array()[0];
             n->as_object().set("type", "frame");
         }, {bottom_of_chain(30) + ".type"}},

        with("script of 262144 units", "script", std::string(262144, 'x')),
        with("script of 262145 units", "script", std::string(262145, 'x'), {"script"}),

        with("bind output.local", "definition.ui.children.0.bind", "output.local"),
        with("bind a-b_c.d", "definition.ui.children.0.bind", "a-b_c.d"),
        with("bind 1st", "definition.ui.children.0.bind", "1st", {"definition.ui.children.0.bind"}),
        with("bind a b", "definition.ui.children.0.bind", "a b", {"definition.ui.children.0.bind"}),
        with("bind __proto__", "definition.ui.children.0.bind", "__proto__", {"definition.ui.children.0.bind"}),
        with("bind x.constructor", "definition.ui.children.0.bind", "x.constructor", {"definition.ui.children.0.bind"}),
        with("action a.prototype.b", "definition.ui.children.0.action", "a.prototype.b", {"definition.ui.children.0.action"}),
        with("id x.__proto__", "definition.ui.children.0.id", "x.__proto__", {"definition.ui.children.0.id"}),
        with("empty bind", "definition.ui.children.0.bind", "", {"definition.ui.children.0.bind"}),

        with("1e400 in initialState", "definition.initialState.deep", parse(R"({"a":[1,1e400]})"),
            {"definition.initialState.deep.a.1"}),
        with("-1e400 in props", "definition.ui.props", Json(JsonObject{{"ratio", -infinity}}), {"definition.ui.props.ratio"}),
        with("1e400 in a sample", "definition.samples", parse(R"([{"n":1e400}])"), {"definition.samples.0.n"}),
        with("1e400 in a test's dropped member", "definition.tests",
            parse(R"([{"action":"change","state":{},"expect":{},"note":[1e400]}])"), {"definition.tests.0.note.0"}),
        with("1e400 as schemaVersion", "definition.schemaVersion", infinity, {"definition.schemaVersion"}),

        {"every violation reported", [](Json& p) {
             set(p, "definition.version", "1.0");
             set(p, "definition.icon", 7);
             remove(p, "definition.keywords");
             set(p, "definition.ui.children.0.type", "frame");
             set(p, "definition.zzz", 1);
             set(p, "script", Json());
         }, {"definition.version", "definition.icon", "definition.keywords", "definition.ui.children.0.type", "definition.zzz", "script"}},
    };
    return all;
}

TEST(PackageCheck, Cases)
{
    for (auto const& c : cases()) {
        SCOPED_TRACE(c.name);
        Json candidate = minimal();
        c.edit(candidate);
        auto checked = check_package(candidate);
        if (c.refused.empty() && c.message.empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else if (!c.message.empty()) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, c.message);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_TRUE(checked.error().message.starts_with("Invalid package:\n- ")) << checked.error().message;
            EXPECT_EQ(reported_paths(checked.error().message), c.refused) << checked.error().message;
        }
    }
}

TEST(PackageCheck, ReportNamesPathAndRule)
{
    Json candidate = minimal();
    set(candidate, "definition.version", "v1.0.0");
    set(candidate, "definition.ui.children.0.bind", "a b");
    auto checked = check_package(candidate);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
        "Invalid package:\n"
        "- definition.version: must be three runs of digits joined by dots, like 1.0.0\n"
        "- definition.ui.children.0.bind: must be a binding name: a letter, then letters, digits, \"_\", \".\" or "
        "\"-\", with no segment \"__proto__\", \"prototype\" or \"constructor\"");
}

// A package whose compact text has `units` UTF-16 units, padded with a text of one- and two-unit
// characters that take more bytes than units.
Json package_of_units(size_t units)
{
    Json candidate = minimal();
    set(candidate, "definition.initialState.pad", "");
    size_t base = text::utf16_length(candidate.stringify());
    std::string pad;
    size_t need = units - base;
    for (; need >= 2; need -= 2)
        pad += need % 3 ? "😀" : "éé";
    if (need) pad += "é";
    set(candidate, "definition.initialState.pad", pad);
    std::string compact = candidate.stringify();
    EXPECT_EQ(text::utf16_length(compact), units);
    EXPECT_GT(compact.size(), units);
    return candidate;
}

TEST(PackageCheck, SizeLimitCountsUnitsOfTheCompactText)
{
    EXPECT_TRUE(check_package(package_of_units(1024 * 1024)));

    Json over = package_of_units(1024 * 1024 + 1);
    EXPECT_EQ(check_package(over).error().message, "Package exceeds 1 MiB");

    // The size step comes first: a wrong shape is not reported.
    set(over, "definition.schemaVersion", 2);
    set(over, "definition.version", "1.0.x");
    EXPECT_EQ(check_package(over).error().message, "Package exceeds 1 MiB");
}

TEST(PackageCheck, FillsDefaultsAndDropsWhatIsNotKept)
{
    Json candidate = minimal();
    set(candidate, "definition.initialState", parse(R"({"__proto__":1,"input":""})"));
    set(candidate, "definition.ui.props", parse(R"({"visibleWhen":{"__proto__":{"x":1},"bind":"v","value":[{"__proto__":2}]}})"));
    set(candidate, "definition.tests", parse(R"([{"action":"change","state":{},"expect":{},"note":"x"}])"));
    auto checked = check_package(candidate);
    ASSERT_TRUE(checked) << checked.error().message;
    auto& definition = at(*checked, "definition");
    EXPECT_EQ(at(definition, "autoRun"), Json(true));
    EXPECT_EQ(at(definition, "samples"), Json::array());
    EXPECT_EQ(at(definition, "initialState").stringify(), R"({"input":""})");
    EXPECT_EQ(at(definition, "ui.props").stringify(), R"({"visibleWhen":{"bind":"v","value":[{}]}})");
    EXPECT_EQ(at(definition, "tests").stringify(), R"([{"action":"change","state":{},"expect":{}}])");

    // Given values are kept, not replaced by defaults.
    set(candidate, "definition.autoRun", false);
    set(candidate, "definition.samples", parse(R"([{"input":"x"}])"));
    auto again = check_package(candidate);
    ASSERT_TRUE(again);
    EXPECT_EQ(at(*again, "definition.autoRun"), Json(false));
    EXPECT_EQ(at(*again, "definition.samples").stringify(), R"([{"input":"x"}])");
}

TEST(PackageCheck, ListsMembersInCanonicalOrder)
{
    auto candidate = parse(R"({
      "script": "s",
      "definition": {
        "tests": [{"expect": {"z": 1, "a": 2}, "state": {"b": 1, "2": 0, "a": 1}, "action": "go"}],
        "ui": {"children": [{"label": {"zh-CN": "乙", "en": "B"}, "type": "button", "action": "go", "id": "b"}],
               "props": {"z": 1, "a": 2}, "bind": "x", "type": "stack"},
        "initialState": {"z": 1, "a": 2},
        "keywords": [],
        "icon": "i",
        "description": {"zh-CN": "描述", "en": "D"},
        "title": {"zh-CN": "标题", "en": "T"},
        "version": "2.0.0",
        "id": "user.order",
        "schemaVersion": 1
      }
    })");
    auto checked = check_package(candidate);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->stringify(),
        R"({"definition":{"schemaVersion":1,"id":"user.order","version":"2.0.0","title":{"en":"T","zh-CN":"标题"},)"
        R"("description":{"en":"D","zh-CN":"描述"},"icon":"i","keywords":[],"initialState":{"z":1,"a":2},)"
        R"("ui":{"type":"stack","bind":"x","props":{"z":1,"a":2},"children":[{"type":"button","id":"b",)"
        R"("label":{"en":"B","zh-CN":"乙"},"action":"go"}]},"autoRun":true,"samples":[],)"
        R"("tests":[{"action":"go","state":{"2":0,"b":1,"a":1},"expect":{"z":1,"a":2}}]},"script":"s"})");
}

TEST(PackageCheck, LeavesTheCandidateUnchanged)
{
    Json candidate = minimal();
    set(candidate, "definition.initialState", parse(R"({"__proto__":1,"input":""})"));
    set(candidate, "definition.tests", parse(R"([{"action":"change","state":{},"expect":{},"note":"x"}])"));
    remove(candidate, "definition.keywords");
    set(candidate, "definition.keywords", Json::array());  // now listed after ui
    std::string before = candidate.stringify();
    ASSERT_TRUE(check_package(candidate));
    EXPECT_EQ(candidate.stringify(), before);

    set(candidate, "definition.version", "bad");
    before = candidate.stringify();
    ASSERT_FALSE(check_package(candidate));
    EXPECT_EQ(candidate.stringify(), before);
}

TEST(PackageCheck, CheckedPackagePassesAgainUnchanged)
{
    Json candidate = minimal();
    set(candidate, "definition.tests", parse(R"([{"action":"change","state":{},"expect":{},"note":"x"}])"));
    auto checked = check_package(candidate);
    ASSERT_TRUE(checked);
    auto again = check_package(*checked);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stringify(), checked->stringify());
}

TEST(Package, Localise)
{
    auto both = parse(R"({"en":"Hello","zh-CN":"你好"})");
    auto english_only = parse(R"({"en":"Hello"})");
    auto neither = parse(R"({"fr":"Bonjour"})");
    struct {
        const char* name;
        const Json* text;
        const char* locale;
        const char* expected;
    } table[] = {
        {"zh-CN present", &both, "zh-CN", "你好"},
        {"en", &both, "en", "Hello"},
        {"falls back to en", &english_only, "zh-CN", "Hello"},
        {"no en either", &neither, "zh-CN", ""},
        {"absent", nullptr, "en", ""},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(packages::localise(row.text, row.locale), row.expected);
    }
}

TEST(Package, ToolKey)
{
    EXPECT_EQ(packages::tool_key(parse(R"({"id":"official.json","version":"1.0.0"})")), "official.json@1.0.0");
}

TEST(Package, BindingNames)
{
    struct {
        const char* name;
        bool valid;
    } table[] = {
        {"output.local", true}, {"a-b_c.d", true}, {"a..b", true}, {"Z9", true}, {"protot.ype", true},
        {"1st", false}, {"a b", false}, {"__proto__", false}, {"x.constructor", false}, {"prototype", false},
        {"a.__proto__.b", false}, {"", false}, {"_a", false}, {"a$", false}, {"é", false},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(packages::is_binding_name(row.name), row.valid);
    }
}

}
