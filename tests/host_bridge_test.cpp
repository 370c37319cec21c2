/*
 * Drives the host bridge, which routes calls from labelled windows either to host commands or, for
 * names outside its table, to the core commands. A fake platform answers every request
 * synchronously and records what was asked, and a fake hotkey service records bindings, so a test
 * can inspect side effects right after each call. The fixture wires the bridge to a real runner
 * and core commands through a lambda that logs each forwarded name first. The call and handle
 * helpers collect replies in a vector and expect exactly one reply per request, failing with "no
 * reply" otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "core/commands.h"
#include "host/bridge.h"
#include "runtime/runner.h"

using namespace larkspan;
using namespace larkspan::host;

namespace {

// Always reports hotkeys as available and accepts every binding, recording each accelerator string
// in `bound`.
class FakeHotkeys final : public HotkeyService {
public:
    std::optional<std::string> unavailable() const override { return std::nullopt; }
    bool bind(const std::string& accelerator) override
    {
        bound.push_back(accelerator);
        return true;
    }
    void unbind(const std::string&) override {}
    std::vector<std::string> bound;
};

// Answers every request at once and records what the commands asked of it.
class FakePlatform final : public Platform {
public:
    // Runs the work inline, so the reply arrives before bridge.call returns. This is what lets the
    // fixture's helpers read their reply vector immediately.
    void in_background(std::function<Result<Json>()> work, Reply done) override { done(work()); }
    void read_clipboard_text(std::function<void(std::string)> done) override { done(clipboard); }
    void write_clipboard_text(const std::string& text) override { clipboard = text; }
    // Always fails, so tests can check that a platform failure message reaches the page unchanged.
    void read_clipboard_image(Reply done) override { done(fail("The clipboard holds no image")); }
    // Answers with no picked file, which the page receives as null.
    void open_file(std::string_view, std::function<void(Result<std::optional<PickedFile>>)> done) override { done(std::nullopt); }
    void save_file(std::string_view, std::string name, FileContent content, Reply done) override
    {
        saved_name = std::move(name);
        saved = std::move(content);
        done(Json());
    }
    Result<void> open_url(std::string_view, const std::string& url) override
    {
        opened.push_back(url);
        // Records the URL first, then fails with url_error when a test has set one.
        if (url_error) return fail(*url_error);
        return {};
    }
    void open_tool_window(const std::string& tool_id) override { tool_windows.push_back(tool_id); }
    std::optional<bool> window_pinned(std::string_view label) override
    {
        // Only the label held in `window` is known. For any other label, the pinned state is
        // reported as absent.
        if (label != window) return std::nullopt;
        return pinned;
    }
    Result<void> set_window_pinned(std::string_view, bool value) override
    {
        // One shared pinned flag; the label passed in is not consulted here.
        pinned = value;
        return {};
    }
    Result<void> start_window_drag(std::string_view, int x, int y) override
    {
        drags.emplace_back(x, y);
        return {};
    }
    HotkeyService& hotkeys() override { return keys; }

    FakeHotkeys keys;
    std::string window = "main"; // the one open window
    bool pinned = false;
    std::string clipboard;
    std::optional<std::string> url_error;
    std::vector<std::string> opened;
    std::vector<std::string> tool_windows;
    std::vector<std::pair<int, int>> drags;
    std::string saved_name;
    std::optional<FileContent> saved;
};

class BridgeTest : public testing::Test {
protected:
    // A per-process directory under the system temp path keeps concurrent test processes from
    // sharing shortcut or session files. Members are built in declaration order, which matches
    // this list.
    BridgeTest()
        : directory(std::filesystem::temp_directory_path() / ("host_bridge_test_" + std::to_string(::getpid())))
        , commands(core::Config {}, runner)
        , shortcuts(platform.keys, directory)
        , bridge(BridgeServices {platform, shortcuts, SessionFile {directory},
              [this](std::string_view command, const Json& args) {
                  // Records each name before forwarding, so tests can prove which calls reached
                  // the core commands and which stopped at the bridge.
                  forwarded.emplace_back(command);
                  return commands.call(command, args);
              }})
    {
        std::filesystem::create_directories(directory);
    }
    // Removes the temp directory and whatever the shortcut and session modules wrote there.
    ~BridgeTest() override { std::filesystem::remove_all(directory); }

    // Every call must be answered exactly once.
    Result<Json> call(std::string_view label, const std::string& command, const Json& args = Json::object())
    {
        std::vector<Result<Json>> replies;
        bridge.call(label, command, args, [&](Result<Json> r) { replies.push_back(std::move(r)); });
        EXPECT_EQ(replies.size(), 1u) << command;
        // Returns a failure when nothing replied, so the test continues after the EXPECT reports
        // it.
        return replies.empty() ? fail("no reply") : replies.front();
    }

    Result<Json> handle(std::string_view message)
    {
        std::vector<Result<Json>> replies;
        // Passes raw message text as if it came from the "main" window, so parsing errors are
        // exercised as well as dispatch.
        bridge.handle("main", message, [&](Result<Json> r) { replies.push_back(std::move(r)); });
        EXPECT_EQ(replies.size(), 1u) << message;
        return replies.empty() ? fail("no reply") : replies.front();
    }

    std::filesystem::path directory;
    FakePlatform platform;
    runtime::Runner runner;
    core::Commands commands;
    Shortcuts shortcuts;
    Bridge bridge;
    std::vector<std::string> forwarded;
};

// Renders a success as "(value ...)" so it cannot be mistaken for an error message in failure
// output.
std::string message_of(const Result<Json>& r) { return r ? "(value " + r->stringify() + ")" : r.error().message; }

}

TEST_F(BridgeTest, PlatformOperationsAreRefusedOutsideMainAndToolWindows)
{
    struct Case {
        const char* label;
        bool may_use_platform;
    };
    // Only the exact label "main" and labels starting with "tool-" may use platform commands. So
    // "tool-" with nothing after it passes, while "Main", "main-2" and "tools" do not.
    Case cases[] = {
        {"main", true},
        {"tool-4f1c", true},
        {"tool-", true},
        {"automation-1", false},
        {"", false},
        {"Main", false},
        {"main-2", false},
        {"tools", false},
    };
    for (auto const& c : cases) {
        for (auto const& command : bridge_commands()) {
            std::string name(command.name);
            SCOPED_TRACE(std::string(c.label) + " calls " + name);
            platform.window = c.label;
            // Every command is called with empty arguments, so other commands may still fail on
            // arguments. A refusal is therefore identified by its exact message rather than by
            // failure alone.
            auto reply = call(c.label, name);
            bool refused = !reply && reply.error().message == "This window may not use " + name;
            // A refusal is expected only for commands whose access is PlatformWindow, and only
            // from labels that may not use the platform.
            bool expect_refused = command.access == Access::PlatformWindow && !c.may_use_platform;
            EXPECT_EQ(refused, expect_refused) << message_of(reply);
        }
    }
}

TEST_F(BridgeTest, HostCommandsAreOpenToEveryWindow)
{
    // pop_out is open to every label, including "automation-1" and the empty one. Each call opens
    // a window, giving four records.
    for (auto const* label : {"main", "tool-1", "automation-1", ""}) {
        SCOPED_TRACE(label);
        auto reply = call(label, "pop_out", Json(JsonObject {{"toolId", "official.json"}}));
        ASSERT_TRUE(reply) << message_of(reply);
        EXPECT_TRUE(reply->is_null());
    }
    EXPECT_EQ(platform.tool_windows, (std::vector<std::string>(4, "official.json")));
}

TEST_F(BridgeTest, ArgumentErrorsAreAnsweredWithTheirMessage)
{
    struct Case {
        const char* command;
        const char* args; // JSON
        const char* message;
    };
    // Each bad call is refused with its argument message. This includes a toolId containing a
    // slash and URL schemes outside the allowed four.
    Case cases[] = {
        {"pop_out", "{}", "Missing or invalid argument: toolId"},
        {"pop_out", R"({"toolId":7})", "Missing or invalid argument: toolId"},
        {"pop_out", R"({"toolId":"a/b"})", "Invalid tool ID"},
        {"set_shortcut", "{}", "Missing or invalid argument: shortcut"},
        {"set_shortcut", R"({"shortcut":"Shift"})", "Invalid shortcut"},
        {"api_request", R"({"method":"GET"})", "Missing or invalid argument: path"},
        {"api_request", R"({"path":"/api/me"})", "Missing or invalid argument: method"},
        {"api_request", R"({"path":"/api/me","method":"POST","body":{}})", "Missing or invalid argument: body"},
        {"complete_login", R"({"deviceCode":1})", "Missing or invalid argument: deviceCode"},
        {"clipboard_write_text", "{}", "Missing or invalid argument: text"},
        {"save_file", R"({"text":"x"})", "Missing or invalid argument: name"},
        {"save_file", R"({"name":"a.txt"})", "Missing or invalid argument: name"},
        {"open_external", "{}", "Missing or invalid argument: url"},
        {"open_external", R"({"url":"file:///etc/passwd"})", "Only mailto:, tel:, http: and https: addresses can be opened"},
        {"open_external", R"({"url":"ftp://example.com/"})", "Only mailto:, tel:, http: and https: addresses can be opened"},
        {"window_set_always_on_top", R"({"value":"yes"})", "Missing or invalid argument: value"},
        {"window_start_drag", R"({"x":1})", "Missing or invalid argument: x"},
        {"window_start_drag", R"({"x":1,"y":"2"})", "Missing or invalid argument: x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto reply = call("main", c.command, *Json::parse(c.args));
        ASSERT_FALSE(reply) << message_of(reply);
        EXPECT_EQ(reply.error().message, c.message);
    }
    // Nothing was opened, bound or forwarded, so every argument is checked before any platform
    // action or forwarding.
    EXPECT_TRUE(platform.tool_windows.empty());
    EXPECT_TRUE(platform.opened.empty());
    EXPECT_TRUE(platform.keys.bound.empty());
    EXPECT_TRUE(forwarded.empty());
}

TEST_F(BridgeTest, MalformedMessagesAndUnknownCommandsGetAMessage)
{
    // Empty text, non-JSON, a non-object, and an object whose command is missing or not a string
    // all get the same message.
    for (auto const* text : {"", "not json", "[]", "null", R"({"args":{}})", R"({"command":3})"}) {
        SCOPED_TRACE(text);
        auto reply = handle(text);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, "Malformed host call");
    }
    // An unknown name is not rejected by the bridge itself. It is forwarded, and the core
    // commands' error comes back, which `forwarded` confirms.
    auto reply = handle(R"({"command":"no_such_command","args":{}})");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Unknown command: no_such_command");
    EXPECT_EQ(forwarded, std::vector<std::string> {"no_such_command"});
}

TEST_F(BridgeTest, NamesOutsideTheTableReachTheCoreCommands)
{
    // Arguments that are not an object are read as an empty object.
    auto reply = handle(R"({"command":"catalog","args":5})");
    ASSERT_TRUE(reply) << message_of(reply);
    ASSERT_TRUE(reply->is_array());
    // The forwarded catalog call answers with one entry per official catalog item.
    EXPECT_EQ(reply->as_array().size(), catalog::official_catalog().size());
    EXPECT_EQ(forwarded, std::vector<std::string> {"catalog"});
}

TEST_F(BridgeTest, WindowStateIsTheCallingWindows)
{
    // tool-9 is not platform.window. Reading its pinned state gives false, while setting it fails
    // with "No such window" and dragging fails too.
    EXPECT_EQ(call("tool-9", "window_is_always_on_top")->stringify(), "false");
    auto missing = call("tool-9", "window_set_always_on_top", Json(JsonObject {{"value", true}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such window");
    EXPECT_FALSE(call("tool-9", "window_start_drag", Json(JsonObject {{"x", 1}, {"y", 2}})));

    ASSERT_TRUE(call("main", "window_set_always_on_top", Json(JsonObject {{"value", true}})));
    EXPECT_EQ(call("main", "window_is_always_on_top")->stringify(), "true");
    // x of 10.7 reaches the platform as 10, so fractional coordinates are truncated.
    ASSERT_TRUE(call("main", "window_start_drag", Json(JsonObject {{"x", 10.7}, {"y", 20}})));
    EXPECT_EQ(platform.drags, (std::vector<std::pair<int, int>> {{10, 20}}));
}

TEST_F(BridgeTest, PlatformRepliesAndFailuresReachThePage)
{
    ASSERT_TRUE(call("main", "clipboard_write_text", Json(JsonObject {{"text", "caf\xC3\xA9"}})));
    EXPECT_EQ(call("main", "clipboard_read_text")->as_string(), "caf\xC3\xA9");
    // \xFF is not valid UTF-8. The reply carries the UTF-8 replacement character in its place,
    // while the valid text above round-trips unchanged.
    platform.clipboard = "a\xFF";
    EXPECT_EQ(call("main", "clipboard_read_text")->as_string(), "a\xEF\xBF\xBD");

    EXPECT_EQ(call("main", "clipboard_read_image").error().message, "The clipboard holds no image");
    EXPECT_TRUE(call("main", "open_file")->is_null());

    // Text wins over base64 when the page sends both.
    ASSERT_TRUE(call("main", "save_file", *Json::parse(R"({"name":"a.txt","text":"hi","base64":"eA=="})")));
    EXPECT_EQ(platform.saved_name, "a.txt");
    EXPECT_EQ(platform.saved->encoding, FileContent::Encoding::Text);
    EXPECT_EQ(platform.saved->data, "hi");
    ASSERT_TRUE(call("main", "save_file", *Json::parse(R"({"name":"b.bin","base64":"eA=="})")));
    EXPECT_EQ(platform.saved->encoding, FileContent::Encoding::Base64);
    EXPECT_EQ(platform.saved->data, "eA==");

    // With url_error set, the platform's message is returned as is, and the URL was still recorded
    // as attempted.
    platform.url_error = "No application handles this address";
    auto opened = call("main", "open_external", Json(JsonObject {{"url", "https://example.com/"}}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "No application handles this address");
    EXPECT_EQ(platform.opened, std::vector<std::string> {"https://example.com/"});
}

TEST_F(BridgeTest, ShortcutAndSessionCommandsUseTheirModules)
{
    // set_shortcut is allowed from an automation window. "Ctrl+Alt+K" is bound as the accelerator
    // "<Control><Alt>k".
    ASSERT_TRUE(call("automation-1", "set_shortcut", Json(JsonObject {{"shortcut", "Ctrl+Alt+K"}})));
    EXPECT_EQ(platform.keys.bound, std::vector<std::string> {"<Control><Alt>k"});
    // With no session stored, clearing it succeeds and changes nothing.
    auto cleared = call("main", "clear_session");
    ASSERT_TRUE(cleared) << message_of(cleared);
    EXPECT_TRUE(cleared->is_null());
}
