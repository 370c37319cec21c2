// `larkspan check` on good and bad files, and a seeded fuzz of the parser and the package check.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "packages/package.h"
#include "tests/support/files.h"

using namespace larkspan;
namespace fs = std::filesystem;

namespace {

const fs::path testdata = fs::path(LARKSPAN_SOURCE_DIR) / "tests/testdata/packages";
const fs::path program = fs::path(LARKSPAN_BINARY_DIR) / "larkspan";

using Outcome = larkspan::testing::ProgramOutcome;
using larkspan::testing::read_file;
using larkspan::testing::write_file;

class CheckCommand : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(program)) << "build the larkspan program first";
        dir = fs::temp_directory_path() / ("larkspan-check-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::string& arguments)
    {
        return larkspan::testing::run_in_shell("'" + program.string() + "' check " + arguments, dir);
    }

    Outcome run_on(std::string_view bytes)
    {
        write_file(dir / "input.json", bytes);
        return run("'" + (dir / "input.json").string() + "'");
    }
};

// What `larkspan check` should print for these bytes: the checked package or the one message.
Result<Json> check_bytes(std::string_view bytes)
{
    std::string text = text::decode_utf8_lossy(bytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    auto parsed = Json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    return packages::check_package(*parsed);
}

TEST_F(CheckCommand, PrintsTheCheckedPackage)
{
    auto outcome = run("'" + (testdata / "valid.larkspan.json").string() + "'");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, read_file(testdata / "valid.checked.json"));

    // A byte-order mark before the text is not part of it.
    outcome = run_on("\xEF\xBB\xBF" + read_file(testdata / "valid.larkspan.json"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, read_file(testdata / "valid.checked.json"));
}

TEST_F(CheckCommand, BadInputGetsOneMessage)
{
    std::string valid = read_file(testdata / "valid.larkspan.json");
    std::string wrong_version = valid;
    wrong_version.replace(wrong_version.find("\"1.2.0\""), 7, "\"1.2\"");
    struct {
        const char* name;
        std::string bytes;
        std::string message;
    } table[] = {
        {"empty file", "", "Unexpected end of JSON input"},
        {"not JSON", "definition", "Unexpected token 'd' in JSON at position 0 (line 1 column 1)"},
        {"truncated", valid.substr(0, 10), "Unterminated string in JSON at position 4 (line 2 column 3)"},
        {"wrong shape", wrong_version,
            "Invalid package:\n- definition.version: must be three runs of digits joined by dots, like 1.0.0"},
        {"over 1 MiB", "[\"" + std::string(1024 * 1024, 'x') + "\"]", "Package exceeds 1 MiB"},
        // The file dialogs' 10 MiB limit is not the command line's: the package check refuses it.
        {"a 10.5 MB file", "[\"" + std::string(10'500'000, 'x') + "\"]", "Package exceeds 1 MiB"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        auto outcome = run_on(row.bytes);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, row.message + "\n");
    }

    auto missing = run("'" + (dir / "missing.json").string() + "'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Cannot open " + (dir / "missing.json").string() + "\n");

    EXPECT_EQ(run("").status, 2);
}

// Deterministic mutations of a valid package file: truncations, byte flips, inserted JSON
// punctuation and invalid UTF-8, removed and repeated ranges, huge numbers.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : random_(seed) { }

    std::string operator()(std::string text)
    {
        int edits = 1 + below(4);
        for (int i = 0; i < edits && !text.empty(); ++i) {
            size_t at = below(text.size());
            switch (below(7)) {
            case 0: text.resize(at); break;
            case 1: text[at] = static_cast<char>(random_()); break;
            case 2: text.insert(at, 1, pick("{}[]\",:-+.eE0123456789\\u \n\t")); break;
            case 3: text.insert(at, pick_of({"\xC3", "\xED\xA0\x80", "\xFF", "\xF0\x9F\x98", "\\ud800", "1e400", "null"})); break;
            case 4: text.erase(at, below(64)); break;
            case 5: text.insert(at, text.substr(at, below(256))); break;
            case 6: text.insert(at, pick_of({"\"__proto__\":", "{\"type\":\"stack\",\"children\":[", "]}"})); break;
            }
        }
        return text;
    }

private:
    std::mt19937 random_;

    size_t below(size_t n) { return n ? random_() % n : 0; }
    char pick(std::string_view chars) { return chars[below(chars.size())]; }
    std::string pick_of(std::initializer_list<const char*> options) { return *(options.begin() + below(options.size())); }
};

TEST(CheckFuzz, MutatedPackagesNeverCrash)
{
    std::string valid = read_file(testdata / "valid.larkspan.json");
    ASSERT_TRUE(check_bytes(valid));
    Mutator mutate(0x5EED);
    const int iterations = 2000;
    int passed = 0, refused = 0;
    for (int i = 0; i < iterations; ++i) {
        std::string bytes = mutate(valid);
        // The parser alone also meets bytes that are not UTF-8.
        if (auto raw = Json::parse(bytes); !raw) {
            EXPECT_FALSE(raw.error().message.empty());
        }
        auto checked = check_bytes(bytes);
        if (checked) {
            ++passed;
            // Whatever passes is stable: checking the checked package changes nothing.
            auto again = packages::check_package(*checked);
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_EQ(again->stringify(), checked->stringify());
        } else {
            ++refused;
            EXPECT_FALSE(checked.error().message.empty());
        }
    }
    // The mutations must reach both outcomes for the run to mean anything.
    EXPECT_GT(passed, 0);
    EXPECT_GT(refused, iterations / 2);
}

TEST_F(CheckCommand, MutatedFilesGetTheSameMessage)
{
    std::string valid = read_file(testdata / "valid.larkspan.json");
    Mutator mutate(0xC0FFEE);
    for (int i = 0; i < 6; ++i) {
        std::string bytes = mutate(valid);
        SCOPED_TRACE(i);
        auto expected = check_bytes(bytes);
        auto outcome = run_on(bytes);
        if (expected) {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(outcome.out, expected->stringify("  ") + "\n");
        } else {
            // One message and nothing else: a sanitizer report would show up here too.
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, expected.error().message + "\n");
        }
    }
}

}
