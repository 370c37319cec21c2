/*
 * Exercises the "diff" operation through ops::call with left and right texts and a mode, and
 * checks the returned array of pieces, each an object with added, removed, count and value.
 * run_diff wraps the call, layout flattens pieces into sign, count and value strings that compare
 * easily, and side rebuilds one of the two texts from the pieces. The cases cover the modes,
 * arguments that are not strings, the edit length limit and agreement with a reference corpus read
 * from a JSON file.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ops/operation.h"

namespace larkspan::ops {
namespace {

// A failed call records a failure but still returns a default Json, so the caller's own comparison
// goes on and fails as well instead of the test stopping.
Json run_diff(std::string_view left, std::string_view right, std::string_view mode)
{
    auto result = call("diff", Json(JsonObject{{"left", Json(left)}, {"right", Json(right)}, {"mode", Json(mode)}}));
    EXPECT_TRUE(result.has_value());
    return result ? *result : Json();
}

// Compact form of the pieces: "=text", "-text" or "+text" with the token count.
std::vector<std::string> layout(const Json& pieces)
{
    std::vector<std::string> out;
    for (auto const& piece : pieces.as_array()) {
        // A piece marked added gets '+', otherwise one marked removed gets '-', and a piece with
        // neither flag is kept text; every piece must carry all four members, since each get()
        // result is dereferenced unchecked.
        char sign = piece.get("added")->as_bool() ? '+' : piece.get("removed")->as_bool() ? '-' : '=';
        // The count goes through json::number_to_string, so a word piece that keeps three tokens
        // reads "=3:foo bar baz".
        out.push_back(sign + json::number_to_string(piece.get("count")->as_number()) + ":" + piece.get("value")->as_string());
    }
    return out;
}

// Joins the values of every piece whose flag named by skip is false: for =a, -b, +B, =c, skipping
// "removed" gives the right text "aBc" and skipping "added" gives the left text "abc".
std::string side(const Json& pieces, std::string_view skip)
{
    std::string out;
    for (auto const& piece : pieces.as_array())
        if (!piece.get(skip)->as_bool()) out += piece.get("value")->as_string();
    return out;
}

TEST(Diff, Cases)
{
    struct Case {
        const char* name;
        std::string left;
        std::string right;
        const char* mode;
        std::vector<std::string> expected;
    };
    // The "sentences" case shows that an unknown mode is compared character by character, and the
    // emoji case shows that one piece of count 1 holds a whole code point.
    const Case cases[] = {
        {"empty texts", "", "", "characters", {}},
        {"identical texts", "same\n", "same\n", "lines", {"=1:same\n"}},
        {"one changed line", "a\nb\nc\n", "a\nB\nc\n", "lines", {"=1:a\n", "-1:b\n", "+1:B\n", "=1:c\n"}},
        {"carriage return stays with its line", "x\r\ny", "x\r\nz", "lines", {"=1:x\r\n", "-1:y", "+1:z"}},
        {"last line without terminator differs", "a\nb\n", "a\nb", "lines", {"=1:a\n", "-1:b\n", "+1:b"}},
        {"lines for an unknown mode fall back to characters", "ab", "ac", "sentences", {"=1:a", "-1:b", "+1:c"}},
        {"code points, not UTF-16 units", "a😀", "a😁", "characters", {"=1:a", "-1:😀", "+1:😁"}},
        {"spacing alone is no difference", "foo  bar\tbaz", "foo bar baz", "words", {"=3:foo bar baz"}},
        {"word replaced", "foo bar baz", "foo qux baz", "words", {"=1:foo ", "-1:bar", "+1:qux", "=1: baz"}},
        {"word removed", "foo bar baz", "foo baz", "words", {"=1:foo ", "-1:bar ", "=1:baz"}},
        {"word inserted", "foo baz", "foo bar baz", "words", {"=1:foo ", "+1:bar ", "=1:baz"}},
        {"accented letters are word characters", "café noir", "cafe noir", "words", {"-1:café", "+1:cafe", "=1: noir"}},
        {"punctuation is its own token", "a,b", "a;b", "words", {"=1:a", "-1:,", "+1:;", "=1:b"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout(run_diff(c.left, c.right, c.mode)), c.expected);
    }
}

TEST(Diff, ArgumentsAreTakenAsStrings)
{
    // Mode is left out, 12 is taken as the text "12" and null as an empty right text; the expected
    // count of 2 gives one token per character.
    auto result = call("diff", Json(JsonObject{{"left", Json(12)}, {"right", Json(nullptr)}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(layout(*result), std::vector<std::string>{"-2:12"});
}

TEST(Diff, EditLengthLimit)
{
    // Removing every line of a text is an edit script as long as the text.
    std::string lines;
    // Each of the 100,000 "l\n" lines is one removal, so the edit script is exactly 100,000 long
    // and still answered.
    for (int i = 0; i < 100'000; ++i)
        lines += "l\n";
    auto at_limit = run_diff(lines, "", "lines");
    EXPECT_EQ(layout(at_limit), std::vector<std::string>{"-100000:" + lines});
    // One line over the limit still succeeds, but with an empty array of pieces rather than an
    // error.
    EXPECT_EQ(run_diff(lines + "l\n", "", "lines"), Json::array());
}

// The `diff` npm package's pieces for a seeded corpus (tests/testdata/time/make_diff_expected.mjs).
TEST(Diff, AgreesWithReference)
{
    // The macro path and the literal join into one string; rdbuf copies the whole file into the
    // buffer, and a text that does not parse stops the test at the ASSERT.
    std::ifstream file(LARKSPAN_SOURCE_DIR "/tests/testdata/time/diff_expected.json");
    std::stringstream buffer;
    buffer << file.rdbuf();
    auto corpus = Json::parse(buffer.str());
    ASSERT_TRUE(corpus);
    int compared = 0;
    for (auto const& entry : corpus->as_array()) {
        auto const& left = entry.get("left")->as_string();
        auto const& right = entry.get("right")->as_string();
        auto const& mode = entry.get("mode")->as_string();
        auto const& expected = *entry.get("pieces");
        // stringify escapes line breaks and quotes, so the trace stays on one readable line.
        SCOPED_TRACE(mode + ": " + Json(left).stringify() + " -> " + Json(right).stringify());
        auto actual = run_diff(left, right, mode);
        // New text is always whole; for words, kept pieces carry the new text's spacing.
        EXPECT_EQ(side(actual, "removed"), right);
        // In words mode, kept pieces carry the right text's spacing, so joining them with the
        // removed pieces need not give back the left text's whitespace.
        if (mode != "words") {
            EXPECT_EQ(side(actual, "added"), left);
        }
        // Only entries marked unique are compared piece by piece with the reference; the rest are
        // checked only by rebuilding their texts.
        if (entry.get("unique")->as_bool()) {
            EXPECT_EQ(layout(actual), layout(expected));
            ++compared;
        }
    }
    // Guards against a corpus that loads but holds too few unique entries for the comparison to
    // mean anything.
    EXPECT_GT(compared, 100);
}

}
}
