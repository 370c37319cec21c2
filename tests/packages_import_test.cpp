// Import, export and removal of custom tools, directly and through the core command table.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "common/text.h"
#include "core/commands.h"
#include "packages/import_export.h"
#include "packages/package.h"
#include "support/packages.h"

using namespace larkspan;

namespace {

// A document with the three arrays the store uses; these tests read only "tools" and check that
// the other two are carried over.
Json empty_document() { return JsonObject {{"order", Json::array()}, {"hidden", Json::array()}, {"tools", Json::array()}}; }

// A custom package with this id and version, as its file's text.
Json custom(std::string_view id, std::string_view version = "1.0.0")
{
    // The package wraps a script whose run returns an empty patch, then takes the given id and
    // version, so rows can differ in nothing else.
    Json package = larkspan::testing::package_with("export function run() { return { patch: {} }; }");
    // The reference edits the definition inside package itself, so the returned copy carries the
    // new id and version.
    auto& definition = package.as_object().find("definition")->as_object();
    definition.set("id", id);
    definition.set("version", version);
    return package;
}

// The exported text is what a user would save, and it is what import_package takes.
std::string file_of(const Json& package) { return packages::export_package(package).text; }

// Imports or fails the test.
packages::Imported import(std::string_view text, const Json& document)
{
    // On refusal the failure is recorded without stopping, and the unchanged document comes back
    // with an empty id, so later checks in the caller fail visibly rather than crash.
    auto imported = packages::import_package(text, document);
    EXPECT_TRUE(imported) << imported.error().message;
    return imported ? *imported : packages::Imported {document, {}};
}

const JsonArray& tools(const Json& document) { return document.get("tools")->as_array(); }

// Assumes every entry holds package, then definition, then id.
std::string id_of(const Json& entry) { return entry.get("package")->get("definition")->get("id")->as_string(); }

// The ids of the entries, "~" before a removed one.
std::vector<std::string> listing(const Json& document)
{
    std::vector<std::string> ids;
    for (auto const& entry : tools(document))
        ids.push_back((entry.get("deletedAt")->is_null() ? "" : "~") + id_of(entry));
    return ids;
}

TEST(ImportPackage, OfficialExportBecomesANewCustomToolEachTime)
{
    const Json official = *catalog::find_official("official.json");
    const std::string file = file_of(official);
    // "user." followed by a lower-case version-4 UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    const std::regex user_uuid("^user\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

    // The same official file imported twice gives two entries with two fresh ids, listed in import
    // order.
    auto first = import(file, empty_document());
    auto second = import(file, first.document);
    EXPECT_TRUE(std::regex_match(first.id, user_uuid)) << first.id;
    EXPECT_TRUE(std::regex_match(second.id, user_uuid)) << second.id;
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(listing(second.document), (std::vector<std::string> {first.id, second.id}));

    // Only the id changes: title, version, script and tests stay as exported.
    Json expected = official;
    // The expectation is the official package with only its id swapped; comparing stringified text
    // also checks member order.
    expected.as_object().find("definition")->as_object().set("id", second.id);
    EXPECT_EQ(tools(second.document)[1].get("package")->stringify(), expected.stringify());
    EXPECT_EQ(packages::localise(tools(second.document)[1].get("package")->get("definition")->get("title"), "en"),
        "JSON Format/Validate");
    // Importing must leave the catalog's own copy unchanged.
    EXPECT_EQ(catalog::find_official("official.json")->stringify(), official.stringify());
    // The rest of the document is carried over.
    EXPECT_TRUE(second.document.get("order") && second.document.get("hidden"));
}

TEST(ImportPackage, SameIdReplacesItsEntryAndMovesToTheEnd)
{
    // Import builds a custom package from id and version; Remove calls remove_custom_tool with the
    // row's fixed time.
    struct Step {
        enum { Import, Remove } kind;
        std::string id;
        std::string version = "1.0.0";
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> listing;
        // The version of the last entry shows which import of a repeated id won.
        std::string version_of_last;
    } table[] = {
        {"import, remove, import brings it back live at the end",
            {{Step::Import, "user.csv-tools"}, {Step::Import, "user.other"}, {Step::Remove, "user.csv-tools"},
                {Step::Import, "user.csv-tools"}},
            {"user.other", "user.csv-tools"}, "1.0.0"},
        {"a newer version replaces the older one",
            {{Step::Import, "user.csv-tools", "1.0.0"}, {Step::Import, "user.other"},
                {Step::Import, "user.csv-tools", "1.1.0"}},
            {"user.other", "user.csv-tools"}, "1.1.0"},
        {"an older version replaces a newer one too",
            {{Step::Import, "user.csv-tools", "2.0.0"}, {Step::Import, "user.csv-tools", "1.0.0"}},
            {"user.csv-tools"}, "1.0.0"},
        {"removal keeps the entry",
            {{Step::Import, "user.csv-tools"}, {Step::Import, "user.other"}, {Step::Remove, "user.csv-tools"}},
            {"~user.csv-tools", "user.other"}, "1.0.0"},
        {"official ids cannot be removed",
            {{Step::Import, "user.csv-tools"}, {Step::Remove, "official.json"}}, {"user.csv-tools"}, "1.0.0"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        Json document = empty_document();
        // One fixed time for every removal, so each removed entry can be checked against it.
        double now = 1'700'000'000'000;
        for (auto const& step : row.steps) {
            // Each step feeds its resulting document into the next. Trace of the first row:
            // csv-tools and other are imported, csv-tools is marked removed, then importing
            // csv-tools again replaces that entry live and moves it after other.
            if (step.kind == Step::Import) document = import(file_of(custom(step.id, step.version)), document).document;
            else document = packages::remove_custom_tool(document, step.id, now);
        }
        EXPECT_EQ(listing(document), row.listing);
        for (auto const& entry : tools(document))
            if (!entry.get("deletedAt")->is_null()) {
                EXPECT_EQ(entry.get("deletedAt")->as_number(), now);
            }
        EXPECT_EQ(tools(document).back().get("package")->get("definition")->get("version")->as_string(), row.version_of_last);
    }
}

TEST(ImportPackage, LiveCustomToolsSkipRemovedEntries)
{
    Json document = import(file_of(custom("user.a")), empty_document()).document;
    document = import(file_of(custom("user.b")), document).document;
    document = import(file_of(custom("user.c")), document).document;
    // Removing user.b marks it at time 5; live_custom_tools yields the packages of the entries
    // still live, in their stored order.
    document = packages::remove_custom_tool(document, "user.b", 5);
    std::vector<std::string> live;
    for (auto const& package : packages::live_custom_tools(document))
        live.push_back(package.get("definition")->get("id")->as_string());
    EXPECT_EQ(live, (std::vector<std::string> {"user.a", "user.c"}));
}

TEST(ImportPackage, RefusalsCarryTheExactMessage)
{
    const std::string valid = file_of(custom("user.csv-tools"));
    // Replaces the first occurrence of from in the valid export, so each bad row differs from an
    // accepted file in one place.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } table[] = {
        {"not JSON", "{\"definition\":", "Unexpected end of JSON input"},
        {"unknown definition member", replaced("\"icon\"", "\"colour\": \"red\",\n    \"icon\""),
            "Invalid package:\n- definition.colour: is not allowed"},
        {"bad id", replaced("user.csv-tools", "team.csv-tools"),
            "Invalid package:\n- definition.id: must be \"official.\" or \"user.\" followed by a lower-case letter or "
            "digit and at most 100 more lower-case letters, digits, \".\" or \"-\""},
        {"over 1 MiB", "[\"" + std::string(1024 * 1024, 'x') + "\"]", "Package exceeds 1 MiB"},
    };
    // The document already holds user.csv-tools, so refusals are checked against a non-empty
    // document.
    const Json document = import(valid, empty_document()).document;
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        auto imported = packages::import_package(row.text, document);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().message, row.message);
    }
}

TEST(ImportPackage, ExtraTestMembersAreDropped)
{
    // The test entry carries an extra "note" member besides action, state and expect.
    Json package = custom("user.tested");
    package.as_object().find("definition")->as_object().set("tests",
        JsonArray {JsonObject {{"action", "change"}, {"state", Json::object()}, {"expect", Json::object()}, {"note", "x"}}});
    auto imported = import(file_of(package), empty_document());
    auto const& test = tools(imported.document)[0].get("package")->get("definition")->get("tests")->as_array().at(0);
    // Import accepts the extra member and drops it, keeping the other three in their order.
    EXPECT_EQ(test.stringify(), R"({"action":"change","state":{},"expect":{}})");
}

TEST(ImportPackage, ExportThenImportGivesTheStoredPackage)
{
    Json document = import(file_of(custom("user.csv-tools")), empty_document()).document;
    document = import(file_of(custom("user.other")), document).document;
    const Json stored = *tools(document)[0].get("package");

    // The file name is the id plus ".larkspan.json", and the text is the two-space indented form
    // without a final newline.
    auto file = packages::export_package(stored);
    EXPECT_EQ(file.file_name, "user.csv-tools.larkspan.json");
    EXPECT_EQ(file.media_type, "application/json");
    EXPECT_EQ(file.text, stored.stringify("  "));
    EXPECT_NE(file.text.back(), '\n');

    // Importing an id already present moves its entry after user.other and keeps the stored
    // package as it was.
    auto again = import(file.text, document);
    EXPECT_EQ(again.id, "user.csv-tools");
    EXPECT_EQ(listing(again.document), (std::vector<std::string> {"user.other", "user.csv-tools"}));
    EXPECT_EQ(tools(again.document)[1].get("package")->stringify(), stored.stringify());
}

TEST(ImportPackage, IndentationDoesNotCountTowardsTheLimit)
{
    // 150,000 numbers deep inside the state: about 300 kB compact, over 2 MiB with each on its own line.
    Json package = custom("user.big");
    // 150,000 zeros nested three objects deep, so indented output spends most of its length on
    // whitespace.
    Json list = Json(JsonArray(150'000, Json(0)));
    Json nested = JsonObject {{"a", JsonObject {{"b", JsonObject {{"c", std::move(list)}}}}}};
    package.as_object().find("definition")->as_object().set("initialState", std::move(nested));
    std::string text = package.stringify("  ");
    // Widen every line's indentation so the file passes 2 MiB whatever the exact layout.
    std::string wide;
    // Four extra spaces after every newline push the file past 2 MiB whatever indentation
    // stringify chose.
    for (char c : text) {
        wide += c;
        if (c == '\n') wide += "    ";
    }
    ASSERT_GT(wide.size(), 2u * 1024 * 1024);
    // Measured in UTF-16 units of the compact form, the package stays under the limit, so
    // accepting the wide file shows the limit is not applied to the file as written.
    ASSERT_LT(text::utf16_length(package.stringify()), packages::max_package_units);
    auto imported = import(wide, empty_document());
    EXPECT_EQ(imported.id, "user.big");
}

// The same operations as the page calls them: argument names, reply members and refusals.
class ImportCommands : public ::testing::Test {
protected:
    // Each test gets its own runner and command table built on it, so nothing carries over between
    // tests.
    runtime::Runner runner {runtime::Runner::Options {.keep_spare = false}};
    core::Commands commands {core::Config {}, runner};
};

TEST_F(ImportCommands, ReplyShapes)
{
    // Arguments are named "text" and "document"; the reply holds "id" and the updated "document".
    auto imported = commands.call("import_package", JsonObject {{"text", file_of(custom("user.x"))}, {"document", empty_document()}});
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->get("id")->as_string(), "user.x");
    EXPECT_EQ(listing(*imported->get("document")), (std::vector<std::string> {"user.x"}));

    auto exported = commands.call("export_package", JsonObject {{"package", *catalog::find_official("official.json")}});
    ASSERT_TRUE(exported) << exported.error().message;
    // Reply members of the export command are in camel case: fileName, mediaType, text.
    EXPECT_EQ(exported->get("fileName")->as_string(), "official.json.larkspan.json");
    EXPECT_EQ(exported->get("mediaType")->as_string(), "application/json");
    EXPECT_EQ(exported->get("text")->as_string(), catalog::find_official("official.json")->stringify("  "));

    auto removed = commands.call("remove_custom_tool",
        JsonObject {{"document", *imported->get("document")}, {"id", "user.x"}, {"now", 42}});
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(tools(*removed)[0].get("deletedAt")->as_number(), 42);
}

TEST_F(ImportCommands, BadArgumentsAreRefused)
{
    struct Case {
        const char* command;
        Json args;
        std::string message;
    } table[] = {
        {"import_package", JsonObject {{"document", empty_document()}}, "Missing or invalid argument: text"},
        {"import_package", JsonObject {{"text", "{}"}, {"document", JsonObject {{"tools", 1}}}},
            "Missing or invalid argument: document"},
        {"import_package", JsonObject {{"text", "nope"}, {"document", empty_document()}},
            "Unexpected token 'o' in JSON at position 1 (line 1 column 2)"},
        {"export_package", JsonObject {{"package", "x"}}, "Missing or invalid argument: package"},
        {"remove_custom_tool", JsonObject {{"document", empty_document()}, {"id", "user.x"}}, "Missing or invalid argument: now"},
    };
    for (auto const& row : table) {
        // The brackets make ": " plus the message a std::string first, so the const char* command
        // can be joined to it.
        SCOPED_TRACE(row.command + (": " + row.message));
        auto reply = commands.call(row.command, row.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, row.message);
    }
}

}
