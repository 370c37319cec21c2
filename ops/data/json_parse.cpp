/*
 * Parses JSON5 text into a Json value by recursive descent. parse_value looks at the byte under
 * the cursor and hands off to the object, array, string, literal or number reader, and objects and
 * arrays call back into parse_value one level deeper. The only state is the input view and the
 * byte cursor pos_, which every reader leaves just past what it consumed; peek and advance step by
 * whole UTF-8 code points. Errors name the character under the cursor, with a 1-based line and
 * column from where. json_parse uses this parser only when format is JSON5, and the standard
 * Json::parse otherwise.
 */
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unicode/uchar.h>

#include "common/text.h"
#include "ops/data/formats.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

// Besides the listed code points, any non-ASCII code point that ICU classes as a space separator
// counts as whitespace.
bool is_json5_space(uint32_t cp)
{
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x2028: case 0x2029: case 0xFEFF:
        return true;
    default:
        return cp > 0x7F && u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
    }
}

// Identifier starts are $, _, ASCII letters, non-ASCII letters of any case class and letter
// numbers. ASCII digits are refused here, so an unquoted key cannot begin with one.
bool is_id_start(uint32_t cp)
{
    if (cp == '$' || cp == '_' || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return true;
    if (cp < 0x80) return false;
    switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_LETTER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool is_id_part(uint32_t cp)
{
    // Identifier parts add ASCII digits, U+200C, U+200D, combining marks, decimal digits and
    // connector punctuation.
    if (is_id_start(cp) || (cp >= '0' && cp <= '9') || cp == 0x200C || cp == 0x200D) return true;
    if (cp < 0x80) return false;
    switch (u_charType(static_cast<UChar32>(cp))) {
    case U_NON_SPACING_MARK: case U_COMBINING_SPACING_MARK: case U_DECIMAL_DIGIT_NUMBER: case U_CONNECTOR_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

using ascii::hex_value;

class Json5Parser {
public:
    explicit Json5Parser(std::string_view text) : s_(text) { }

    Result<Json> parse_document()
    {
        TRY(skip_space());
        auto value = TRY(parse_value(0));
        TRY(skip_space());
        // Anything left after the value, other than space and comments, is refused.
        if (pos_ < s_.size()) return invalid_here();
        return value;
    }

private:
    // peek returns 0 at the end and never moves the cursor; advance moves past one whole code
    // point.
    uint32_t peek() const
    {
        size_t p = pos_;
        return p < s_.size() ? text::next_code_point(s_, p) : 0;
    }
    uint32_t advance()
    {
        uint32_t cp = text::next_code_point(s_, pos_);
        return cp;
    }
    bool at_end() const { return pos_ >= s_.size(); }

    // Line and column (1-based, in code points) of a byte offset.
    std::string where(size_t offset) const
    {
        size_t line = 1, column = 1, p = 0;
        while (p < offset && p < s_.size()) {
            uint32_t cp = text::next_code_point(s_, p);
            // A CR followed by LF counts once, on the LF; a lone CR, an LF, U+2028 and U+2029 each
            // start a new line. So in a\r\nb the b is at 2:1.
            if (cp == '\n' || cp == 0x2028 || cp == 0x2029 || (cp == '\r' && (p >= s_.size() || s_[p] != '\n'))) {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::to_string(line) + ":" + std::to_string(column);
    }

    std::unexpected<Error> invalid_here() const
    {
        // Errors name the character under the cursor, so callers move the cursor first when the
        // fault lies elsewhere.
        if (at_end()) return fail("JSON5: invalid end of input at " + where(pos_));
        std::string shown;
        text::append_code_point(shown, peek());
        return fail("JSON5: invalid character '" + shown + "' at " + where(pos_));
    }

    Result<void> skip_space()
    {
        while (!at_end()) {
            uint32_t cp = peek();
            if (is_json5_space(cp)) {
                advance();
                continue;
            }
            if (cp != '/') return {};
            // A lone / at the end is stepped over, so the error reports the end of input.
            if (pos_ + 1 >= s_.size()) {
                ++pos_;
                return invalid_here();
            }
            char next = s_[pos_ + 1];
            if (next == '/') {
                pos_ += 2;
                while (!at_end()) {
                    uint32_t c = peek();
                    // A line comment stops before its line break, which the next pass skips as
                    // space.
                    if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) break;
                    advance();
                }
            } else if (next == '*') {
                pos_ += 2;
                auto close = s_.find("*/", pos_);
                // An unclosed block comment is reported at the end of input.
                if (close == std::string_view::npos) {
                    pos_ = s_.size();
                    return invalid_here();
                }
                pos_ = close + 2;
            } else {
                // Any other character after / is refused, and the error shows that character.
                ++pos_;
                return invalid_here();
            }
        }
        return {};
    }

    bool consume_word(std::string_view word)
    {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Result<Json> parse_value(int depth)
    {
        // Any byte that starts no other kind of value falls to parse_number, which produces the
        // error for unexpected characters.
        if (at_end()) return invalid_here();
        char c = s_[pos_];
        switch (c) {
        case '{': return parse_object(depth);
        case '[': return parse_array(depth);
        case '"': case '\'': return Json(TRY(parse_string()));
        case 'n': return expect_word("null", Json(nullptr));
        case 't': return expect_word("true", Json(true));
        case 'f': return expect_word("false", Json(false));
        default: return parse_number();
        }
    }

    Result<Json> expect_word(std::string_view word, Json value)
    {
        for (char expected : word) {
            // The first differing byte is reported, so nil fails on its i. Trailing letters, as in
            // nullx, are refused by whatever reads next.
            if (at_end() || s_[pos_] != expected) return invalid_here();
            ++pos_;
        }
        return value;
    }

    Result<Json> parse_number()
    {
        bool negative = false;
        // One sign is taken. It applies to Infinity and to hexadecimal numbers, while NaN ignores
        // it.
        if (s_[pos_] == '+' || s_[pos_] == '-') {
            negative = s_[pos_] == '-';
            ++pos_;
        }
        double sign = negative ? -1 : 1;
        if (at_end()) return invalid_here();
        if (s_[pos_] == 'I') return expect_word("Infinity", Json(sign * INFINITY));
        if (s_[pos_] == 'N') return expect_word("NaN", Json(static_cast<double>(NAN)));
        size_t start = pos_;
        auto digit_at = [&](size_t p) { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; };
        // Hexadecimal needs at least one digit after 0x, and the digits are summed into a double
        // one by one.
        if (s_[pos_] == '0' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
            pos_ += 2;
            if (at_end() || hex_value(static_cast<unsigned char>(s_[pos_])) < 0) return invalid_here();
            double value = 0;
            while (!at_end() && hex_value(static_cast<unsigned char>(s_[pos_])) >= 0)
                value = value * 16 + hex_value(static_cast<unsigned char>(s_[pos_++]));
            return Json(sign * value);
        }
        bool int_digits = false;
        // A leading zero may not be followed by another digit, so 01 is refused.
        if (s_[pos_] == '0') {
            ++pos_;
            int_digits = true;
            if (digit_at(pos_)) return invalid_here();
        } else {
            while (digit_at(pos_))
                ++pos_, int_digits = true;
        }
        bool frac_digits = false;
        if (!at_end() && s_[pos_] == '.') {
            ++pos_;
            while (digit_at(pos_))
                ++pos_, frac_digits = true;
        }
        // A point needs a digit on at least one side: .5 and 5. are numbers. A lone . is refused,
        // and the cursor is stepped back onto it for the message.
        if (!int_digits && !frac_digits) {
            if (pos_ > start) --pos_;
            return invalid_here();
        }
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digit_at(pos_)) return invalid_here();
            while (digit_at(pos_))
                ++pos_;
        }
        // start lies after the sign, so strtod sees only the unsigned text and the sign is
        // multiplied in afterwards; -0 therefore gives negative zero.
        std::string digits(s_.substr(start, pos_ - start));
        return Json(sign * std::strtod(digits.c_str(), nullptr));
    }

    Result<std::string> parse_string()
    {
        // Either quote character may open a string; the other one is then ordinary text.
        char quote = s_[pos_++];
        std::string out;
        uint32_t pending_high = 0; // an escaped high surrogate waiting for its partner
        auto flush = [&] {
            if (pending_high) text::append_code_point(out, pending_high);
            pending_high = 0;
        };
        while (true) {
            if (at_end()) return invalid_here();
            char c = s_[pos_];
            if (c == quote) {
                ++pos_;
                flush();
                return out;
            }
            // A raw CR or LF inside a string is an error, while U+2028 and U+2029 may appear
            // unescaped.
            if (c == '\n' || c == '\r') return invalid_here();
            if (c != '\\') {
                flush();
                size_t from = pos_;
                advance();
                out.append(s_.substr(from, pos_ - from));
                continue;
            }
            ++pos_;
            if (at_end()) return invalid_here();
            uint32_t e = peek();
            uint32_t unit = 0;
            bool is_unit = false;
            switch (e) {
            case 'b': unit = 8; break;
            case 'f': unit = 12; break;
            case 'n': unit = 10; break;
            case 'r': unit = 13; break;
            case 't': unit = 9; break;
            case 'v': unit = 11; break;
            // \0 stands for NUL only when no digit follows it; \01 is refused with the cursor on
            // the digit.
            case '0':
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
                    ++pos_;
                    return invalid_here();
                }
                unit = 0;
                break;
            // \x gives the code point of its two hex digits directly and never pairs with a
            // surrogate.
            case 'x': {
                ++pos_;
                auto v = read_hex(2);
                if (!v) return invalid_here();
                flush();
                text::append_code_point(out, *v);
                continue;
            }
            case 'u': {
                ++pos_;
                auto v = read_hex(4);
                if (!v) return invalid_here();
                unit = *v;
                is_unit = true;
                break;
            }
            // A backslash before a line break drops both, and CR LF counts as one break.
            case '\r':
                ++pos_;
                if (!at_end() && s_[pos_] == '\n') ++pos_;
                continue;
            case '\n': case 0x2028: case 0x2029:
                advance();
                continue;
            // \1 to \9 are refused. Any other escaped character stands for itself, so \q gives q.
            default:
                if (e >= '1' && e <= '9') return invalid_here();
                flush();
                {
                    size_t from = pos_;
                    advance();
                    out.append(s_.substr(from, pos_ - from));
                }
                continue;
            }
            if (!is_unit) ++pos_;
            if (is_unit && unit >= 0xDC00 && unit <= 0xDFFF && pending_high) {
                text::append_code_point(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
                pending_high = 0;
                continue;
            }
            // A high surrogate not followed by a low one is flushed and written alone, and so is a
            // low surrogate with no high one pending.
            flush();
            if (is_unit && unit >= 0xD800 && unit <= 0xDBFF) {
                pending_high = unit;
                continue;
            }
            text::append_code_point(out, unit);
        }
    }

    // `count` hexadecimal digits at the cursor; nullopt leaves the cursor on the digit that is missing.
    std::optional<uint32_t> read_hex(int count)
    {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            int h = at_end() ? -1 : hex_value(static_cast<unsigned char>(s_[pos_]));
            if (h < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(h);
            ++pos_;
        }
        return v;
    }

    // Before a member or element: true (and past it) at the closing bracket.
    Result<bool> at_close(char close)
    {
        // Spaces and comments are skipped first. Finding the close bracket here right after a
        // comma is what accepts a trailing comma, as in [1,].
        TRY(skip_space());
        if (at_end()) return invalid_here();
        if (s_[pos_] != close) return false;
        ++pos_;
        return true;
    }

    // After a member or element: past a ",", or left at the closing bracket; anything else is refused.
    Result<void> after_item(char close)
    {
        TRY(skip_space());
        if (at_end()) return invalid_here();
        // A comma is consumed, while a close bracket is left for at_close; [1 2] is refused here.
        if (s_[pos_] == ',') ++pos_;
        else if (s_[pos_] != close) return invalid_here();
        return {};
    }

    Result<std::string> parse_identifier()
    {
        std::string out;
        bool first = true;
        while (!at_end()) {
            uint32_t cp = peek();
            size_t before = pos_;
            // A Unicode escape in an identifier must still give a valid identifier character, and
            // a bad one is reported at its backslash.
            if (cp == '\\') {
                ++pos_;
                if (at_end() || s_[pos_] != 'u') return invalid_here();
                ++pos_;
                auto escaped = read_hex(4);
                if (!escaped) return invalid_here();
                uint32_t v = *escaped;
                if (first ? !is_id_start(v) : !is_id_part(v)) {
                    pos_ = before;
                    return invalid_here();
                }
                text::append_code_point(out, v);
            } else if (first ? is_id_start(cp) : is_id_part(cp)) {
                advance();
                out.append(s_.substr(before, pos_ - before));
            } else {
                break;
            }
            first = false;
        }
        // An identifier needs at least one character, so a key such as 1 or - is refused here.
        if (first) return invalid_here();
        return out;
    }

    Result<Json> parse_object(int depth)
    {
        // Depth counts enclosing containers and the outermost is at 0, so 1000 nested levels parse
        // and the 1001st fails.
        if (depth >= max_nesting) return fail("JSON5: nesting too deep at " + where(pos_));
        ++pos_;
        JsonObject object;
        while (true) {
            if (TRY(at_close('}'))) return Json(std::move(object));
            // A key is either a quoted string or an identifier.
            std::string key = s_[pos_] == '"' || s_[pos_] == '\'' ? TRY(parse_string()) : TRY(parse_identifier());
            TRY(skip_space());
            if (at_end() || s_[pos_] != ':') return invalid_here();
            ++pos_;
            TRY(skip_space());
            object.set(std::move(key), TRY(parse_value(depth + 1)));
            TRY(after_item('}'));
        }
    }

    Result<Json> parse_array(int depth)
    {
        if (depth >= max_nesting) return fail("JSON5: nesting too deep at " + where(pos_));
        ++pos_;
        JsonArray array;
        while (true) {
            if (TRY(at_close(']'))) return Json(std::move(array));
            array.push_back(TRY(parse_value(depth + 1)));
            TRY(after_item(']'));
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}

Result<Json> parse_json5(std::string_view text) { return Json5Parser(text).parse_document(); }

Result<Json> json_parse(const Args& args)
{
    // Any format other than JSON5 goes to the standard JSON reader.
    if (args.choice("format") == "JSON5") return parse_json5(args.text());
    return Json::parse(args.text());
}

}
