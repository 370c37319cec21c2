/*
 * Converts text between case styles. lowercase and UPPERCASE convert the whole text. The other
 * styles split it into lower-cased words, first at acronym and camel-case boundaries, then at each
 * character that is not a letter or number. The words are then rebuilt with a separator and
 * per-word capitals. For example, "XMLParser" gives "xmlParser", "XmlParser", "xml_parser",
 * "XML_PARSER", "Xml Parser" or "Xml parser".
 */
#include <unicode/uchar.h>

#include <vector>

#include "common/text.h"
#include "ops/operation.h"
#include "ops/support/text.h"

namespace larkspan::ops {

namespace {

bool is_ascii_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(uint32_t c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool is_letter_or_number(uint32_t c)
{
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

std::vector<uint32_t> code_points(std::string_view s)
{
    std::vector<uint32_t> out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();)
        out.push_back(text::next_code_point(s, pos));
    return out;
}

// The words of the text, lower-cased.
std::vector<std::string> split_words(std::string_view input)
{
    auto cps = code_points(input);

    // An acronym is split from a capitalised word after it: "XMLParser" -> "XML Parser".
    std::vector<uint32_t> step1;
    step1.reserve(cps.size() + 8);
    for (size_t i = 0; i < cps.size();) {
        if (!is_ascii_upper(cps[i])) {
            step1.push_back(cps[i++]);
            continue;
        }
        size_t end = i;
        while (end < cps.size() && is_ascii_upper(cps[end]))
            ++end;
        // Only a run of at least two capitals followed by a lower-case letter is split. A single
        // capital, or a run at the end as in "HTML", is kept whole.
        if (end - i >= 2 && end < cps.size() && is_ascii_lower(cps[end])) {
            step1.insert(step1.end(), cps.begin() + i, cps.begin() + end - 1);
            step1.push_back(' ');
            step1.push_back(cps[end - 1]);
            step1.push_back(cps[end]);
            // The lower-case letter has already been pushed, so scanning resumes after it.
            i = end + 1;
        } else {
            step1.insert(step1.end(), cps.begin() + i, cps.begin() + end);
            i = end;
        }
    }

    // A camel-case word is split at each capital: "helloWorld" -> "hello World".
    std::vector<uint32_t> step2;
    step2.reserve(step1.size() + 8);
    for (size_t i = 0; i < step1.size(); ++i) {
        step2.push_back(step1[i]);
        // Any Unicode upper-case letter can follow a split, but only an ASCII digit or a Unicode
        // lower-case letter can precede one: "v2Beta" becomes "v2 Beta".
        if (i + 1 < step1.size() && u_charType(static_cast<UChar32>(step1[i + 1])) == U_UPPERCASE_LETTER
            && (is_ascii_digit(step1[i]) || u_charType(static_cast<UChar32>(step1[i])) == U_LOWERCASE_LETTER))
            step2.push_back(' ');
    }

    std::vector<std::string> words;
    std::string word;
    for (uint32_t cp : step2) {
        // Anything else ends the current word and is dropped, so spaces, punctuation and the
        // inserted spaces all separate words.
        if (is_letter_or_number(cp)) {
            text::append_code_point(word, cp);
        } else if (!word.empty()) {
            words.push_back(textutil::to_lower(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(textutil::to_lower(word));
    return words;
}

// Upper-cases only the first UTF-16 code unit; a word starting with a surrogate pair is unchanged.
std::string capitalise(std::string_view word)
{
    if (word.empty()) return {};
    size_t pos = 0;
    uint32_t first = text::next_code_point(word, pos);
    // 0xD800 to 0xDFFF covers lone surrogates decoded from the input.
    if (first >= 0x10000 || (first >= 0xD800 && first <= 0xDFFF)) return std::string(word);
    // Only the bytes of the first code point go through to_upper; the rest is copied unchanged.
    return textutil::to_upper(word.substr(0, pos)) + std::string(word.substr(pos));
}

std::string join(const std::vector<std::string>& words, std::string_view separator)
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += separator;
        out += words[i];
    }
    return out;
}

}

Result<Json> string_case(const Args& args)
{
    auto style = args.choice("style");
    const std::string& text = args.text();
    if (style == "lowercase") return Json(textutil::to_lower(text));
    if (style == "UPPERCASE") return Json(textutil::to_upper(text));
    bool known = style == "camelCase" || style == "PascalCase" || style == "snake_case" || style == "kebab-case"
        || style == "CONSTANT_CASE" || style == "Title Case" || style == "Sentence case";
    // The style check comes after lowercase and UPPERCASE, which never split the text.
    if (!known) return fail("Unsupported case style");

    auto words = split_words(text);
    if (style == "snake_case") return Json(join(words, "_"));
    if (style == "kebab-case") return Json(join(words, "-"));
    if (style == "CONSTANT_CASE") return Json(textutil::to_upper(join(words, "_")));
    // Sentence case capitalises only the start of the joined text.
    if (style == "Sentence case") return Json(capitalise(join(words, " ")));
    // camelCase skips the first word, which stays lower-case; PascalCase and Title Case capitalise
    // every word.
    for (size_t i = style == "camelCase" ? 1 : 0; i < words.size(); ++i)
        words[i] = capitalise(words[i]);
    // Only Title Case keeps spaces between words; camelCase and PascalCase join them with nothing.
    return Json(join(words, style == "Title Case" ? " " : ""));
}

}
