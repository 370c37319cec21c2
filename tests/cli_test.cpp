// The larkspan program from the outside: standard input, --output, exit statuses, --help, large inputs,
// the limits of `op`, the start of the desktop program, and that the command line loads no GUI library.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"

#include "common/json.h"
#include "common/sanitizer.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using larkspan::testing::read_file;
using larkspan::testing::write_file;

const fs::path program = fs::path(LARKSPAN_BINARY_DIR) / "larkspan";
const fs::path desktop_program = fs::path(LARKSPAN_BINARY_DIR) / "larkspan-desktop";
const fs::path packages = fs::path(LARKSPAN_SOURCE_DIR) / "tests/testdata/packages";

struct Case {
    const char* name;
    std::string line; // a shell command line; "$L" is the program
    int status;
    Matcher<const std::string&> out;
    Matcher<const std::string&> err;
};

class Cli : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(program)) << "build the larkspan program first";
        dir = fs::temp_directory_path() / ("larkspan-cli-" + std::to_string(getpid()));
        fs::create_directories(dir);
        ::setenv("L", program.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the line in `dir`, with standard input from /dev/null unless the line pipes something in.
    larkspan::testing::ProgramOutcome sh(const std::string& line)
    {
        return larkspan::testing::run_in_shell("cd '" + dir.string() + "' && { " + line + "; } </dev/null", dir);
    }

    void check(const Case& c)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.line);
        auto outcome = sh(c.line);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_THAT(outcome.out, c.out);
        EXPECT_THAT(outcome.err, c.err);
    }
};

TEST_F(Cli, InputsOutputsAndExitStatuses)
{
    write_file(dir / "args.json", R"({"text":"hi"})");
    const std::string base64_state = "{\n  \"input\": \"hi\",\n  \"output\": \"aGk=\",\n  \"mode\": \"Encode\",\n  \"urlSafe\": false\n}\n";
    const Case table[] = {
        {"op, arguments as text", R"("$L" op base64.encode '{"text":"hi"}')", 0, "\"aGk=\"\n", IsEmpty()},
        {"op, arguments from a file", R"("$L" op base64.encode @args.json)", 0, "\"aGk=\"\n", IsEmpty()},
        {"op, arguments from standard input", R"(echo '{"text":"hi"}' | "$L" op base64.encode -)", 0, "\"aGk=\"\n", IsEmpty()},
        {"op, no arguments", R"("$L" op lorem.generate)", 0, StartsWith("\"Lorem ipsum"), IsEmpty()},
        {"op, unknown operation", R"("$L" op nope)", 1, IsEmpty(), "SDK operation is not allowed: nope\n"},
        {"op, operation fails", R"("$L" op hex.decode '{"text":"486"}')", 1, IsEmpty(),
            "Expected complete hexadecimal byte pairs\n"},
        {"op, arguments not JSON", R"("$L" op base64.encode '{')", 1, IsEmpty(), "Unexpected end of JSON input\n"},
        {"op, missing file", R"("$L" op base64.encode @missing.json)", 1, IsEmpty(), "Cannot open missing.json\n"},
        {"op, no name", R"("$L" op)", 2, IsEmpty(), StartsWith("Usage: larkspan op NAME")},
        {"op, too many words", R"("$L" op base64.encode {} {})", 2, IsEmpty(), StartsWith("Usage: larkspan op NAME")},

        {"run, piped input", R"(echo hi | "$L" run official.base64 --output output)", 0, "aGkK\n", IsEmpty()},
        {"run, input from -", R"(printf hi | "$L" run official.base64 --input - --output output)", 0, "aGk=\n", IsEmpty()},
        {"run, input as text beats the pipe", R"(echo ignored | "$L" run official.base64 --input hi --output output)", 0,
            "aGk=\n", IsEmpty()},
        {"run, state from - is not read again as input",
            R"(echo '{"input":"hi"}' | "$L" run official.base64 --state - --output output)", 0, "aGk=\n", IsEmpty()},
        {"run, empty standard input is the empty input", R"("$L" run official.base64 --output output)", 0, "\n", IsEmpty()},
        {"run, the whole state", R"("$L" run official.base64 --input hi)", 0, base64_state, IsEmpty()},
        {"run, other values print as JSON", R"("$L" run official.base64 --input hi --output urlSafe)", 0, "false\n", IsEmpty()},
        {"run, action and state", R"("$L" run official.base64 --state '{"mode":"Decode"}' --action change --input aGk= --output output)",
            0, "hi\n", IsEmpty()},
        {"run, the run fails", R"("$L" run official.base64 --state '{"mode":"Decode"}' --input '%%')", 1, IsEmpty(),
            Not(IsEmpty())},
        {"run, no such member", R"("$L" run official.base64 --input hi --output nope)", 1, IsEmpty(),
            "The state has no member nope\n"},
        {"run, state not an object", R"("$L" run official.base64 --state '[1]')", 1, IsEmpty(),
            "The state must be a JSON object\n"},
        {"run, unknown tool", R"("$L" run official.nope)", 1, IsEmpty(), "Unknown tool: official.nope\n"},
        {"run, standard input twice", R"("$L" run official.base64 --state - --input -)", 2, IsEmpty(),
            StartsWith("Standard input can be read only once\nUsage: larkspan run")},
        {"run, unknown option", R"("$L" run official.base64 --colour red)", 2, IsEmpty(), StartsWith("Usage: larkspan run")},
        {"run, option without value", R"("$L" run official.base64 --input)", 2, IsEmpty(), StartsWith("Usage: larkspan run")},
        {"run, no tool", R"("$L" run)", 2, IsEmpty(), StartsWith("Usage: larkspan run")},

        {"check from standard input", "\"$L\" check - < '" + (packages / "valid.larkspan.json").string() + "'", 0,
            read_file(packages / "valid.checked.json"), IsEmpty()},
        {"import from standard input", "\"$L\" import - < '" + (packages / "valid.larkspan.json").string() + "'", 0,
            HasSubstr("\"id\": "), IsEmpty()},
        {"import, standard input twice", R"("$L" import - --document -)", 2, IsEmpty(),
            StartsWith("Standard input can be read only once\n")},
        {"export, unknown tool", R"("$L" export official.nope)", 1, IsEmpty(), "Unknown tool: official.nope\n"},
        {"unknown command", R"("$L" frobnicate)", 2, IsEmpty(), StartsWith("Unknown command: frobnicate\n")},
    };
    for (auto const& c : table)
        check(c);
}

// The whole state is printed member by member; it must read exactly as the state's own two-space JSON text,
// nested lines and escaped line breaks included, and index-like keys still come first.
TEST_F(Cli, TheWholeStatePrintsAsItsIndentedJson)
{
    write_file(dir / "nested.json", R"({"extra":{"k":[1,{"z":"a\nb"},[]],"e":{}},"input":"x"})");
    write_file(dir / "index.json", R"({"extra":[{"q":"w"}],"7":{"k":[1]}})");
    const char* lines[] = {
        R"("$L" run official.json --input '{"a":[1,{"b":"x\ny"}],"e":{},"f":[]}')",
        R"("$L" run official.base64 --state @nested.json)",
        R"("$L" run official.base64 --state @index.json --input hi)",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        auto outcome = sh(line);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        auto state = larkspan::Json::parse(outcome.out);
        ASSERT_TRUE(state) << outcome.out;
        ASSERT_TRUE(state->is_object());
        EXPECT_EQ(outcome.out, state->stringify("  ") + "\n");
    }
    EXPECT_THAT(sh(R"("$L" run official.base64 --state @index.json --input hi)").out, StartsWith("{\n  \"7\": {\n    \"k\": [\n      1\n"));
}

TEST_F(Cli, HelpForEveryCommand)
{
    for (std::string name : {"check", "op", "test-tools", "run", "import", "export", "release", "serve"}) {
        check({"--help", "\"$L\" " + name + " --help", 0, StartsWith("Usage: larkspan " + name + " "), IsEmpty()});
        check({"help COMMAND", "\"$L\" help " + name, 0, StartsWith("Usage: larkspan " + name + " "), IsEmpty()});
    }
    check({"an option of run", R"("$L" run official.base64 --input hi --help)", 0, StartsWith("Usage: larkspan run "), IsEmpty()});
    check({"overview", R"("$L" --help)", 0, AllOf(StartsWith("Usage: larkspan [COMMAND"), HasSubstr("\n  serve ")), IsEmpty()});
}

// The file dialogs' 10 MiB limit is not the command line's: inputs go up to what the runtime takes.
TEST_F(Cli, LargeInputsUpToTheRuntimeLimit)
{
    std::string text;
    while (text.size() < 10'500'000)
        text += "0123456789 abcdefghijklmnopqrstuvwxyz \xE4\xB8\xAD\xE6\x96\x87 ";
    write_file(dir / "big.json", "{\"text\":\"" + text + "\"}");
    ASSERT_GT(fs::file_size(dir / "big.json"), size_t {10} << 20);
    auto outcome = sh(R"("$L" op string.inspect @big.json)");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("\"truncated\": true"));
    EXPECT_EQ(outcome.err, "");

    // Past three bytes per UTF-16 unit of the 20 MiB state limit nothing can fit; such input is not even read.
    const std::uintmax_t past_limit = 3 * (std::uintmax_t {20} << 20) + 1;
    { std::FILE* f = std::fopen((dir / "huge.json").c_str(), "w"); std::fclose(f); }
    fs::resize_file(dir / "huge.json", past_limit);
    for (auto const& line : {R"("$L" op base64.encode @huge.json)", R"("$L" op base64.encode - < huge.json)",
             R"(head -c 62914561 /dev/zero | "$L" run official.base64 --input -)", R"("$L" check huge.json)"}) {
        check({"past the limit", line, 1, IsEmpty(), "Input exceeds runtime limit\n"});
    }
}

// An operation gets the memory a run's operations get, and ends with one message when it runs out.
TEST_F(Cli, OperationLimits)
{
#ifdef LARKSPAN_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so the address-space limit is off";
#else
    // Two billion bytes of output from a few kilobytes of input.
    write_file(dir / "wide.json", R"({"text":")" + std::string(10'000, 'x') + R"(","separator":")" + std::string(200'000, '-') + "\"}");
    check({"memory limit", R"("$L" op hex.encode @wide.json)", 1, IsEmpty(), "out of memory\n"});
#endif
}

// `larkspan` without a command is the desktop app, a program of its own.
TEST_F(Cli, StartsTheDesktopProgram)
{
    ASSERT_TRUE(fs::exists(desktop_program));
    check({"no display", R"(env -u DISPLAY -u WAYLAND_DISPLAY "$L")", 101, IsEmpty(), "Could not start Larkspan: no display\n"});
    check({"arguments pass through", R"(env -u DISPLAY -u WAYLAND_DISPLAY "$L" --automation)", 101, IsEmpty(),
        "Could not start Larkspan: no display\n"});
    fs::copy_file(program, dir / "larkspan");
    check({"desktop program missing", "./larkspan", 101, IsEmpty(),
        "Could not start Larkspan: cannot run " + (dir / "larkspan-desktop").string() + ": No such file or directory\n"});
}

// The libraries a program asks the loader for, as readelf lists them.
std::string needed_libraries(const fs::path& binary)
{
    std::string libraries;
    std::FILE* pipe = ::popen(("readelf -d '" + binary.string() + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return libraries;
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
        if (std::string_view(line).find("(NEEDED)") != std::string_view::npos) libraries += line;
    ::pclose(pipe);
    return libraries;
}

TEST(CliProgram, LoadsNoGuiLibrary)
{
    if (std::system("command -v readelf >/dev/null 2>&1") != 0) GTEST_SKIP() << "readelf is not installed";
    // The desktop program shows what the check looks for, so a change in readelf's output cannot pass unseen.
    auto desktop = needed_libraries(desktop_program);
    ASSERT_THAT(desktop, HasSubstr("libgtk-3"));
    ASSERT_THAT(desktop, HasSubstr("libwebkit2gtk"));
    auto cli = needed_libraries(program);
    ASSERT_THAT(cli, HasSubstr("libc.so"));
    for (auto const* gui : {"gtk", "gdk", "webkit", "javascriptcore", "soup", "glib", "gobject", "keybinder", "X11"})
        EXPECT_THAT(cli, Not(HasSubstr(gui))) << gui;
}

}
