#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <memory>

#include "common/text.h"
#include "ops/operation.h"
#include "ops/support/text.h"

namespace larkspan::ops {

namespace {

constexpr size_t listed_characters = 4096;

size_t next_non_ascii(std::string_view s, size_t i)
{
    while (i + 8 <= s.size()) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Extended grapheme clusters. Between two ASCII characters other than CR LF there is always a
// boundary, so ASCII stretches are counted directly and only the pieces around non-ASCII text
// go through ICU's segmenter.
class GraphemeCounter {
public:
    Result<size_t> count(std::string_view s)
    {
        size_t total = 0;
        size_t i = 0;
        while (i < s.size()) {
            size_t k = next_non_ascii(s, i);
            size_t ascii_end = k;
            if (k < s.size() && k > i) {
                // The last ASCII character may combine with what follows; keep CR LF together too.
                ascii_end = k - 1;
                if (ascii_end > i && s[ascii_end - 1] == '\r' && s[ascii_end] == '\n') --ascii_end;
            }
            total += ascii_clusters(s.substr(i, ascii_end - i));
            if (k == s.size()) break;
            size_t j = k;
            size_t piece_end = s.size();
            while (j + 1 < s.size()) {
                if (is_ascii(s[j]) && is_ascii(s[j + 1]) && !(s[j] == '\r' && s[j + 1] == '\n')) {
                    piece_end = j + 1;
                    break;
                }
                ++j;
            }
            total += TRY(icu_clusters(s.substr(ascii_end, piece_end - ascii_end)));
            i = piece_end;
        }
        return total;
    }

private:
    static size_t ascii_clusters(std::string_view s)
    {
        size_t n = s.size();
        for (size_t p = s.find("\r\n"); p != std::string_view::npos; p = s.find("\r\n", p + 2))
            --n;
        return n;
    }

    Result<size_t> icu_clusters(std::string_view piece)
    {
        // Letters, ideographs and lone emoji are each a cluster of their own: only the break
        // classes that join code points need the segmenter.
        size_t simple = 0;
        for (size_t pos = 0; pos < piece.size(); ++simple) {
            uint32_t cp = text::next_code_point(piece, pos);
            if (cp < 0x80 ? cp < 0x20 || cp == 0x7F : u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER) {
                simple = 0;
                break;
            }
        }
        if (simple) return simple;

        if (!iterator_) {
            UErrorCode status = U_ZERO_ERROR;
            iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !iterator_) return fail("Grapheme segmentation is unavailable");
        }
        buffer_ = textutil::to_utf16(piece);
        icu::UnicodeString units(false, reinterpret_cast<const UChar*>(buffer_.data()), static_cast<int32_t>(buffer_.size()));
        iterator_->setText(units);
        size_t n = 0;
        iterator_->first();
        while (iterator_->next() != icu::BreakIterator::DONE)
            ++n;
        return n;
    }

    std::unique_ptr<icu::BreakIterator> iterator_;
    std::u16string buffer_;
};

Json describe(uint32_t cp)
{
    std::string character;
    text::append_code_point(character, cp);
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", cp);
    // A lone surrogate has no UTF-8 form of its own; it encodes as U+FFFD.
    std::string bytes = (cp >= 0xD800 && cp <= 0xDFFF) ? std::string("\xEF\xBF\xBD") : character;
    std::string utf8;
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        if (!utf8.empty()) utf8 += ' ';
        utf8 += hex[b >> 4];
        utf8 += hex[b & 15];
    }
    JsonObject entry;
    entry.append("character", Json(std::move(character)));
    entry.append("codePoint", Json(std::string(code)));
    entry.append("utf8", Json(std::move(utf8)));
    return Json(std::move(entry));
}

}

Result<Json> string_inspect(const Args& args)
{
    std::string_view s = args.text();
    size_t code_points = 0, words = 0, line_breaks = 0;
    bool in_word = false;
    JsonArray characters;
    for (size_t pos = 0; pos < s.size();) {
        auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            // ASCII needs no decoding; this loop is the hot path on large texts.
            bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
            if (c == '\n' || (c == '\r' && (pos + 1 == s.size() || s[pos + 1] != '\n'))) ++line_breaks;
            words += !space && !in_word;
            in_word = !space;
            if (code_points < listed_characters) characters.push_back(describe(c));
            ++code_points;
            ++pos;
            continue;
        }
        uint32_t cp = text::next_code_point(s, pos);
        bool space = is_js_space(cp);
        words += !space && !in_word;
        in_word = !space;
        if (code_points < listed_characters) characters.push_back(describe(cp));
        ++code_points;
    }
    GraphemeCounter graphemes;
    size_t clusters = TRY(graphemes.count(s));

    JsonObject out;
    out.append("codePoints", Json(code_points));
    out.append("utf16Units", Json(text::utf16_length(s)));
    out.append("utf8Bytes", Json(s.size()));
    out.append("graphemes", Json(clusters));
    out.append("words", Json(words));
    out.append("lines", Json(line_breaks + 1));
    out.append("characters", Json(std::move(characters)));
    out.append("truncated", Json(code_points > listed_characters));
    return Json(std::move(out));
}

}
