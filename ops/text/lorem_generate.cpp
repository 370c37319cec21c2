/*
 * Produces placeholder Latin text. It yields a number of words cycled from a fixed paragraph,
 * repeats of its first sentence joined by spaces, or repeats of the whole paragraph separated by
 * blank lines.
 */
#include <vector>

#include "ops/operation.h"

namespace larkspan::ops {

namespace {

constexpr std::string_view sentence = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.";
constexpr std::string_view paragraph_rest
    = " Sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
      "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.";

std::string join_repeated(std::string_view piece, int64_t count, std::string_view separator)
{
    std::string out;
    // The reserve counts one separator per piece, one more than is written.
    out.reserve((piece.size() + separator.size()) * count);
    for (int64_t i = 0; i < count; ++i) {
        if (i) out += separator;
        out += piece;
    }
    return out;
}

}

Result<Json> lorem_generate(const Args& args)
{
    int64_t count = TRY(args.integer("count", 1, 1000, 3));
    std::string paragraph = std::string(sentence) + std::string(paragraph_rest);
    auto unit = args.choice("unit");
    if (unit == "Words") {
        // The paragraph without full stops and commas, as single-space separated words.
        std::vector<std::string> words(1);
        for (char c : paragraph) {
            if (c == '.' || c == ',') continue;
            if (c == ' ') words.emplace_back();
            else words.back() += c;
        }
        std::string out;
        for (int64_t i = 0; i < count; ++i) {
            if (i) out += ' ';
            // Counting past the last word wraps round: index words.size() gives "Lorem" again.
            out += words[i % words.size()];
        }
        return Json(std::move(out));
    }
    if (unit == "Sentences") return Json(join_repeated(sentence, count, " "));
    // Any unit other than Words and Sentences yields paragraphs.
    return Json(join_repeated(paragraph, count, "\n\n"));
}

}
