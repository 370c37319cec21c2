/*
 * Tests the host's accelerator parser and its GTK accelerator form, the pop-out id and capability
 * checks, Shortcuts and with_boot_data. Shortcuts binds a combination through a HotkeyService and
 * stores its text in a directory. The Shortcuts tests share a fixture that empties a per-process
 * temporary directory before and after each test. They also use a FakeHotkeys whose multiset shows
 * every registration. The boot data tests read the block back as a page would, through
 * boot_block_text, and parse it again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "host/accelerator.h"
#include "common/boot_data.h"
#include "host/shortcut.h"

using namespace larkspan::host;

TEST(Accelerator, ParsesCaseAndSpaceInsensitively)
{
    // A null gtk marks text that must be refused. The table mixes case, spacing, a trailing
    // newline, and names such as Digit5 and KeyA that must come out as 5 and a.
    struct Case {
        const char* text;
        const char* gtk; // nullptr: invalid
    };
    Case cases[] = {
        {"CommandOrControl+Shift+Space", "<Control><Shift>space"},
        {"commandorcontrol + shift + space", "<Control><Shift>space"},
        {"CommandOrControl+Shift+Space\n", "<Control><Shift>space"},
        {"Ctrl+Alt+K", "<Control><Alt>k"},
        {"Super+F12", "<Super>F12"},
        {"Option+Cmd+Digit5", "<Alt><Super>5"},
        {"Shift+KeyA", "<Shift>a"},
        {"Control+Space+A", nullptr},
        {"+Shift+Space", nullptr},
        {"Space+Shift", nullptr},
        {"", nullptr},
        {"Shift", nullptr},
        {"Ctrl++", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text);
        // Parsing and conversion are chained, so a null expectation passes whichever of the two
        // steps refused the text.
        std::optional<std::string> gtk = parsed ? gtk_accelerator(*parsed) : std::nullopt;
        if (c.gtk) {
            ASSERT_TRUE(gtk);
            EXPECT_EQ(*gtk, c.gtk);
        } else {
            EXPECT_FALSE(gtk);
        }
    }
}

// At the length boundary, 120 characters pass and 121 fail, and the empty id passes. Each listed
// character, including a non-ASCII letter, makes an id fail.
TEST(PopOut, AcceptsOnlyShortPlainIds)
{
    EXPECT_TRUE(valid_pop_out_id("official.url"));
    EXPECT_TRUE(valid_pop_out_id(""));
    EXPECT_TRUE(valid_pop_out_id(std::string(120, 'a')));
    EXPECT_FALSE(valid_pop_out_id(std::string(121, 'a')));
    for (auto const* bad : {"a_b", "a/b", "a?b", "a b", "é"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(valid_pop_out_id(bad));
    }
}

// "mainx" failing shows the main label is matched whole rather than as a prefix. "MAILTO:" passing
// shows the scheme check ignores case.
TEST(Capabilities, OnlyMainAndToolWindowsUseThePlatform)
{
    EXPECT_TRUE(window_may_use_platform("main"));
    EXPECT_TRUE(window_may_use_platform("tool-1234"));
    EXPECT_FALSE(window_may_use_platform("other"));
    EXPECT_FALSE(window_may_use_platform("mainx"));
    EXPECT_TRUE(openable_url("https://example.org"));
    EXPECT_TRUE(openable_url("MAILTO:a@b.c"));
    EXPECT_FALSE(openable_url("file:///etc/passwd"));
    EXPECT_FALSE(openable_url("javascript:alert(1)"));
}

namespace {

class FakeHotkeys final : public HotkeyService {
public:
    // Combinations listed here make bind refuse, and a refused bind records nothing.
    std::set<std::string> taken_elsewhere;
    // Like the real service: each bind is one more registration, each runs the handler on a press.
    std::multiset<std::string> bound;
    std::optional<std::string> unavailable() const override { return std::nullopt; }
    bool bind(const std::string& a) override
    {
        if (taken_elsewhere.contains(a)) return false;
        bound.insert(a);
        return true;
    }
    void unbind(const std::string& a) override
    {
        // Erasing through the iterator drops one registration, so a double bind stays visible to
        // the tests.
        if (auto it = bound.find(a); it != bound.end()) bound.erase(it);
    }
};

// Reads the whole file in binary mode so line breaks are compared byte for byte.
std::string read(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ShortcutsTest : public ::testing::Test {
protected:
    // The process id in the name keeps test processes running side by side out of each other's
    // files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("larkspan-shortcut-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::remove_all(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

}

// With no stored file, restore binds the default and writes its text, not the GTK form.
TEST_F(ShortcutsTest, FirstStartRegistersAndWritesTheDefault)
{
    FakeHotkeys hotkeys;
    Shortcuts shortcuts(hotkeys, dir);
    shortcuts.restore();
    EXPECT_EQ(shortcuts.active(), "<Control><Shift>space");
    EXPECT_EQ(read(dir / "shortcut.txt"), "CommandOrControl+Shift+Space");
}

// Text with spaces and a line break still parses, and restore leaves the file exactly as it was.
TEST_F(ShortcutsTest, StoredTextIsKeptExactlyIncludingItsLineBreak)
{
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "shortcut.txt") << " ctrl + alt + k \n";
    FakeHotkeys hotkeys;
    Shortcuts shortcuts(hotkeys, dir);
    shortcuts.restore();
    EXPECT_EQ(shortcuts.active(), "<Control><Alt>k");
    EXPECT_EQ(read(dir / "shortcut.txt"), " ctrl + alt + k \n");
}

// Text that fails to parse leaves no active shortcut and is not replaced by the default.
TEST_F(ShortcutsTest, InvalidStoredTextLeavesNoShortcutAndTheFileAlone)
{
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "shortcut.txt") << "Space+Shift";
    FakeHotkeys hotkeys;
    Shortcuts shortcuts(hotkeys, dir);
    shortcuts.restore();
    EXPECT_FALSE(shortcuts.active());
    EXPECT_EQ(read(dir / "shortcut.txt"), "Space+Shift");
}

// A bind the service refuses keeps the previous binding, active value and stored text.
TEST_F(ShortcutsTest, ATakenCombinationKeepsTheOldShortcut)
{
    FakeHotkeys hotkeys;
    hotkeys.taken_elsewhere.insert("<Control><Alt>t");
    Shortcuts shortcuts(hotkeys, dir);
    ASSERT_TRUE(shortcuts.set("Ctrl+Shift+Space"));
    auto refused = shortcuts.set("Ctrl+Alt+T");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Shortcut is already in use");
    EXPECT_EQ(shortcuts.active(), "<Control><Shift>space");
    EXPECT_TRUE(hotkeys.bound.contains("<Control><Shift>space"));
    EXPECT_EQ(read(dir / "shortcut.txt"), "Ctrl+Shift+Space");

    auto invalid = shortcuts.set("Ctrl+");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "Invalid shortcut");

    ASSERT_TRUE(shortcuts.set("Super+F5"));
    // Exact multiset equality proves the previous combination was unbound when the new one took
    // over.
    EXPECT_EQ(hotkeys.bound, std::multiset<std::string>({"<Super>F5"}));
}

// Text that parses to the active combination must not be bound a second time, or the multiset
// would hold two copies. The new spelling is still stored.
TEST_F(ShortcutsTest, ReapplyingTheActiveCombinationKeepsOneRegistrationAndStoresTheNewText)
{
    FakeHotkeys hotkeys;
    Shortcuts shortcuts(hotkeys, dir);
    shortcuts.restore();
    ASSERT_TRUE(shortcuts.set(" ctrl + shift + space "));
    EXPECT_EQ(hotkeys.bound, std::multiset<std::string>({"<Control><Shift>space"}));
    EXPECT_EQ(shortcuts.active(), "<Control><Shift>space");
    EXPECT_EQ(read(dir / "shortcut.txt"), " ctrl + shift + space ");
}

using larkspan::Json;
using larkspan::JsonArray;
using larkspan::JsonObject;

// The block's text, as the page reads it: everything between the data block's tags.
static std::string boot_block_text(const std::string& page)
{
    // A missing opening tag gives an empty result. If no closing tag follows, find returns npos
    // and substr takes the rest of the page.
    std::string open = "<script type=\"application/json\" id=\"larkspan-boot\">";
    auto start = page.find(open);
    if (start == std::string::npos) return "";
    start += open.size();
    return page.substr(start, page.find("</script>", start) - start);
}

// The block goes before the last closing body tag, passing over an escaped look-alike. With no
// body tag it is appended.
TEST(BootData, PlacesTheBlockBeforeTheClosingBodyTag)
{
    struct Case {
        const char* name;
        const char* html;
        const char* expected;
    };
    const Case cases[] = {
        {"before the body's end", "<html><body><div id=\"app\"></div></body></html>",
            "<html><body><div id=\"app\"></div><script type=\"application/json\" id=\"larkspan-boot\">{\"a\":1}</script></body></html>"},
        {"the last closing tag", "<body>&lt;/body></body>\n", "<body>&lt;/body><script type=\"application/json\" id=\"larkspan-boot\">{\"a\":1}</script></body>\n"},
        {"appended without a body tag", "<p>x", "<p>x<script type=\"application/json\" id=\"larkspan-boot\">{\"a\":1}</script>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_boot_data(c.html, Json(JsonObject {{"a", 1}})), c.expected);
    }
}

TEST(BootData, NoTextInTheDataEndsTheBlockAndTheDataReadsBackUnchanged)
{
    Json boot(JsonObject {{"catalog", Json(JsonArray {Json("</script><script>alert(1)</script>"), Json("<!-- <SCRIPT </Script"), Json("a<b")})},
        {"config", Json(JsonObject {{"apiBase", "https://example.test"}, {"publicKey", ""}})}});
    auto page = with_boot_data("<body></body>", boot);
    auto text = boot_block_text(page);
    // No '<' may remain inside the block, so no string in the data can close it or open a comment.
    // Parsing it back then shows the escaping kept the data equal.
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_TRUE(page.ends_with("</script></body>"));
    auto back = Json::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, boot);
}
