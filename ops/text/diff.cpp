/*
 * Compares two texts as sequences of characters, lines or words, and returns the kept, removed and
 * added pieces as JSON objects. diff tokenizes both texts and reduces each token to an id.
 * ShortestEdit then finds the matched token pairs with a linear-space middle-snake search, bounded
 * by an edit count and a deadline. The matches are grouped into pieces, with removals before
 * insertions in each gap, and word pieces are tidied so that shared whitespace appears only once.
 * Going past either bound returns an empty array rather than an error.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { Characters, Words, Lines };

// The comparison gives up beyond this many insertions and deletions, or after this long.
constexpr int64_t max_edit_length = 100'000;
constexpr auto time_limit = std::chrono::milliseconds(1000);

// A token is a byte range of its text plus an id; equal ids mean equal tokens.
// Word tokens include the whitespace around them, which neighbouring tokens share.
struct Token {
    // Byte offsets into the text the token came from. For word tokens, neighbouring ranges overlap
    // in their whitespace.
    size_t start;
    size_t end;
    // Holds the code point in character mode and an Interner id otherwise. Only one kind is used
    // in a given comparison.
    uint32_t id;
};

// Counts ASCII letters, digits and underscore, plus several Latin ranges above U+007F. Any other
// character that is not whitespace becomes a one-character token.
bool is_word_char(uint32_t cp)
{
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    return cp == 0xAD || (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2C6)
        || (cp >= 0x2C8 && cp <= 0x2D7) || (cp >= 0x2DE && cp <= 0x2FF) || (cp >= 0x1E00 && cp <= 0x1EFF);
}

// Gives each distinct text an id in order of first appearance. The same interner serves both
// texts, so equal tokens get equal ids. Keys are views, so the texts must outlive the interner.
class Interner {
public:
    uint32_t id(std::string_view key)
    {
        // try_emplace leaves an existing key alone, so a repeat returns its first id: "x", "y",
        // "x" get 0, 1, 0.
        auto [it, inserted] = ids_.try_emplace(key, static_cast<uint32_t>(ids_.size()));
        return it->second;
    }

private:
    std::unordered_map<std::string_view, uint32_t> ids_;
};

std::vector<Token> character_tokens(std::string_view s)
{
    std::vector<Token> tokens;
    tokens.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        size_t start = pos;
        uint32_t cp = text::next_code_point(s, pos);
        tokens.push_back({start, pos, cp});
    }
    return tokens;
}

std::vector<Token> line_tokens(std::string_view s, Interner& interner)
{
    std::vector<Token> tokens;
    for (size_t start = 0; start < s.size();) {
        size_t newline = s.find('\n', start);
        // Each line keeps its newline. A last line without one is a token of its own, so "a\n" and
        // "a" differ.
        size_t end = newline == std::string_view::npos ? s.size() : newline + 1;
        tokens.push_back({start, end, interner.id(s.substr(start, end - start))});
        start = end;
    }
    return tokens;
}

// Words, single other characters and whitespace runs; whitespace joins the tokens on both
// sides of it (or stands alone when it is the whole text), and tokens compare trimmed.
std::vector<Token> word_tokens(std::string_view s, Interner& interner)
{
    enum class Kind { Word, Space, Other };
    std::vector<Token> tokens;
    bool have_previous = false;
    Kind previous = Kind::Other;
    size_t previous_start = 0;
    for (size_t pos = 0; pos < s.size();) {
        size_t start = pos;
        uint32_t cp = text::next_code_point(s, pos);
        Kind kind = is_js_space(cp) ? Kind::Space : is_word_char(cp) ? Kind::Word : Kind::Other;
        if (kind != Kind::Other) {
            // Extends a word run or a space run one code point at a time; an Other character stays
            // a single code point.
            for (size_t next = pos; next < s.size(); pos = next) {
                uint32_t more = text::next_code_point(s, next);
                if ((kind == Kind::Space) != is_js_space(more) || (kind == Kind::Word && !is_word_char(more))) break;
            }
        }
        // Worked example: in "a b", "a" is [0,1) and the space extends it to [0,2). Then "b"
        // starts a new token at the space, [1,3). The tokens are "a " and " b", compared as "a"
        // and "b".
        if (kind == Kind::Space) {
            if (!have_previous)
                tokens.push_back({start, pos, 0});
            else
                tokens.back().end = pos;
        } else if (have_previous && previous == Kind::Space) {
            // Leading whitespace with no token before it is still the back token, so the word
            // joins it: " a" becomes one token [0,2).
            if (tokens.back().start == previous_start)
                tokens.back().end = pos;
            else
                tokens.push_back({previous_start, pos, 0});
        } else {
            tokens.push_back({start, pos, 0});
        }
        have_previous = true;
        previous = kind;
        previous_start = start;
    }
    for (auto& token : tokens)
        token.id = interner.id(trim_js_space(s.substr(token.start, token.end - token.start)));
    return tokens;
}

enum class Outcome { Done, TooLong, TimedOut };

// Myers' O(ND) algorithm in linear space: find the middle snake of the edit graph from both
// ends at once, then solve the two halves on either side of it. Produces the matched pairs.
class ShortestEdit {
public:
    ShortestEdit(std::span<const uint32_t> a, std::span<const uint32_t> b, Clock::time_point deadline)
        : a_(a)
        , b_(b)
        , deadline_(deadline)
    {
    }

    Outcome run(int64_t max_edit)
    {
        size_t n = a_.size(), m = b_.size();
        size_t larger = n > m ? n - m : m - n;
        // At least the length difference must be inserted or removed, so a larger difference fails
        // at once.
        if (static_cast<int64_t>(larger) > max_edit) return Outcome::TooLong;
        // Both arrays are sized once for the whole input and reused by every bisect; a bisect
        // range never exceeds that size.
        size_t size = n + m + 4;
        forward_.assign(size, -1);
        backward_.assign(size, -1);
        return solve(0, n, 0, m, max_edit);
    }

    // Pairs (index in a, index in b) of tokens kept, in order.
    const std::vector<std::pair<uint32_t, uint32_t>>& matches() const { return matches_; }

private:
    Outcome solve(size_t a0, size_t a1, size_t b0, size_t b1, int64_t max_edit)
    {
        // The common prefix is recorded at once and the common suffix only after the middle, so
        // matches stay in increasing order.
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0])
            matches_.emplace_back(a0++, b0++);
        size_t suffix = 0;
        while (a0 < a1 - suffix && b0 < b1 - suffix && a_[a1 - 1 - suffix] == b_[b1 - 1 - suffix])
            ++suffix;
        Outcome outcome = Outcome::Done;
        if (a0 < a1 - suffix && b0 < b1 - suffix) {
            if (max_edit >= 0 && static_cast<int64_t>((a1 - suffix - a0) + (b1 - suffix - b0)) <= max_edit)
                max_edit = -1; // no path can be longer than this, so the bound cannot trip below
            outcome = bisect(a0, a1 - suffix, b0, b1 - suffix, max_edit);
            if (outcome != Outcome::Done) return outcome;
        } else if (max_edit >= 0 && static_cast<int64_t>((a1 - suffix - a0) + (b1 - suffix - b0)) > max_edit) {
            return Outcome::TooLong;
        }
        for (size_t i = 0; i < suffix; ++i)
            matches_.emplace_back(a1 - suffix + i, b1 - suffix + i);
        return outcome;
    }

    // Both ranges are non-empty and differ in their first and last tokens. `max_edit` < 0 means unbounded.
    Outcome bisect(size_t a0, size_t a1, size_t b0, size_t b1, int64_t max_edit)
    {
        // vf and vb hold, for each diagonal k = x - y shifted by `offset`, the furthest x reached
        // from the top-left corner. vb counts it in reversed coordinates, from the bottom-right
        // corner.
        const int64_t n = static_cast<int64_t>(a1 - a0), m = static_cast<int64_t>(b1 - b0);
        const int64_t max_d = (n + m + 1) / 2;
        const int64_t offset = max_d;
        const int64_t delta = n - m;
        // When the length difference is odd, the two fronts can meet only after a forward step;
        // when it is even, only after a backward step. So only the matching loop tests for
        // overlap.
        const bool odd = (delta & 1) != 0;
        auto* vf = forward_.data();
        auto* vb = backward_.data();
        const int64_t length = 2 * max_d + 2;
        for (int64_t i = 0; i < length; ++i)
            vf[i] = vb[i] = -1;
        // Seeding diagonal 1 with 0 lets round 0 start at x 0 on diagonal 0.
        vf[offset + 1] = 0;
        vb[offset + 1] = 0;
        const uint32_t* a = a_.data() + a0;
        const uint32_t* b = b_.data() + b0;
        int64_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
        for (int64_t d = 0; d < max_d; ++d) {
            // The clock is read once per round, so the deadline can be passed by at most one
            // round's work.
            if (Clock::now() > deadline_) return Outcome::TimedOut;
            // A meeting found in this round's forward pass costs 2d - 1 edits, and one found in
            // its backward pass costs 2d. Each pass therefore stops when its cost would pass the
            // bound.
            if (max_edit >= 0 && 2 * d - 1 > max_edit) return Outcome::TooLong;
            for (int64_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
                int64_t k1_offset = offset + k1;
                // Steps down from diagonal k + 1 (an insertion) or right from k - 1 (a deletion),
                // whichever reached further, then follows the diagonal while tokens match.
                int64_t x1 = (k1 == -d || (k1 != d && vf[k1_offset - 1] < vf[k1_offset + 1])) ? vf[k1_offset + 1]
                                                                                                  : vf[k1_offset - 1] + 1;
                int64_t y1 = x1 - k1;
                while (x1 < n && y1 < m && a[x1] == b[y1])
                    ++x1, ++y1;
                vf[k1_offset] = x1;
                // Paths that leave the grid narrow the band of diagonals searched in later rounds.
                if (x1 > n) {
                    k1_end += 2;
                } else if (y1 > m) {
                    k1_start += 2;
                } else if (odd) {
                    int64_t k2_offset = offset + delta - k1;
                    // Forward diagonal k1 faces backward diagonal delta - k1. The two overlap once
                    // the forward x reaches n minus the backward x.
                    if (k2_offset >= 0 && k2_offset < length && vb[k2_offset] != -1 && x1 >= n - vb[k2_offset])
                        return split(a0, a1, b0, b1, x1, y1);
                }
            }
            if (max_edit >= 0 && 2 * d > max_edit) return Outcome::TooLong;
            for (int64_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
                int64_t k2_offset = offset + k2;
                int64_t x2 = (k2 == -d || (k2 != d && vb[k2_offset - 1] < vb[k2_offset + 1])) ? vb[k2_offset + 1]
                                                                                                  : vb[k2_offset - 1] + 1;
                int64_t y2 = x2 - k2;
                while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1])
                    ++x2, ++y2;
                vb[k2_offset] = x2;
                if (x2 > n) {
                    k2_end += 2;
                } else if (y2 > m) {
                    k2_start += 2;
                } else if (!odd) {
                    int64_t k1_offset = offset + delta - k2;
                    if (k1_offset >= 0 && k1_offset < length && vf[k1_offset] != -1) {
                        int64_t x1 = vf[k1_offset];
                        // Recovers the forward y from the stored x and the diagonal, since only x
                        // is kept.
                        int64_t y1 = offset + x1 - k1_offset;
                        if (x1 >= n - x2) return split(a0, a1, b0, b1, x1, y1);
                    }
                }
            }
        }
        // Nothing in common: every token is removed and every token added.
        if (max_edit >= 0 && n + m > max_edit) return Outcome::TooLong;
        return Outcome::Done;
    }

    Outcome split(size_t a0, size_t a1, size_t b0, size_t b1, int64_t x, int64_t y)
    {
        // Each half is shorter than the whole, so the recursion ends; its depth grows with log D.
        if ((x == 0 && y == 0) || (a0 + x == a1 && b0 + y == b1)) return Outcome::Done;
        // The halves run unbounded, since only the top-level call checks the edit bound. The first
        // half is solved before the second so that matches come out in order.
        Outcome first = solve(a0, a0 + x, b0, b0 + y, -1);
        if (first != Outcome::Done) return first;
        return solve(a0 + x, a1, b0 + y, b1, -1);
    }

    std::span<const uint32_t> a_;
    std::span<const uint32_t> b_;
    Clock::time_point deadline_;
    // Scratch space for bisect, one slot per diagonal. Each bisect clears them, and it recurses
    // through split only after its last read.
    std::vector<int64_t> forward_;
    std::vector<int64_t> backward_;
    std::vector<std::pair<uint32_t, uint32_t>> matches_;
};

// One output entry. `count` is the number of tokens, and diff sets at most one of `added` and
// `removed`.
struct Piece {
    size_t count;
    bool added;
    bool removed;
    std::string value;
};

// Text of tokens [first, last): word tokens overlap in their whitespace, so this is one slice.
std::string slice(std::string_view s, const std::vector<Token>& tokens, size_t first, size_t last)
{
    // Requires first < last. Spanning from the first token's start to the last token's end counts
    // shared whitespace only once.
    return std::string(s.substr(tokens[first].start, tokens[last - 1].end - tokens[first].start));
}

// Longest common prefix and suffix of two whitespace texts, in whole code points (byte lengths).
size_t common_prefix(std::string_view a, std::string_view b)
{
    size_t pos = 0;
    while (pos < a.size() && pos < b.size()) {
        size_t na = pos, nb = pos;
        // Both the code point and its byte length must agree, and the count returned is in bytes.
        if (text::next_code_point(a, na) != text::next_code_point(b, nb) || na != nb) break;
        pos = na;
    }
    return pos;
}

size_t common_suffix(std::string_view a, std::string_view b)
{
    size_t length = 0;
    while (length < a.size() && length < b.size()) {
        // Steps back from each end one piece at a time, as previous_boundary marks it, and stops
        // at the first pair that differs in length or bytes.
        size_t ba = previous_boundary(a, a.size() - length);
        size_t bb = previous_boundary(b, b.size() - length);
        if (a.size() - ba != b.size() - bb || a.substr(ba, a.size() - length - ba) != b.substr(bb, b.size() - length - bb))
            break;
        length = a.size() - ba;
    }
    return length;
}

// Longest suffix of `a` that is also a prefix of `b`, starting on a code point boundary of `a`.
size_t overlap(std::string_view a, std::string_view b)
{
    for (size_t length = std::min(a.size(), b.size()); length > 0; --length) {
        size_t start = a.size() - length;
        // Skips starts on UTF-8 continuation bytes so no code point is split: "x " against " y"
        // fails at length 2 and matches at 1.
        if ((static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) continue;
        if (a.substr(start) == b.substr(0, length)) return length;
    }
    return 0;
}

std::string_view head(std::string_view s, size_t n) { return s.substr(0, n); }
std::string_view tail(std::string_view s, size_t n) { return s.substr(s.size() - n); }

// Replaces the last `old_length` bytes of `s` with `replacement`.
void replace_tail(std::string& s, size_t old_length, std::string_view replacement)
{
    s.replace(s.size() - old_length, old_length, replacement);
}

void replace_head(std::string& s, size_t old_length, std::string_view replacement)
{
    s.replace(0, old_length, replacement);
}

// Word pieces carry the whitespace around them, so a change and its neighbours would show the
// same whitespace twice. Give each shared run of whitespace to one piece only.
void tidy_whitespace(Piece* before, Piece* removed, Piece* added, Piece* after)
{
    // A replacement: "a b c" to "a x c" gives "a ", " b ", " x ", " c". The shared lead and trail
    // spaces go to the neighbours, leaving "a ", "b", "x", " c".
    if (removed && added) {
        std::string old_lead(head(removed->value, js_space_prefix(removed->value)));
        std::string old_trail(tail(removed->value, js_space_suffix(removed->value)));
        std::string new_lead(head(added->value, js_space_prefix(added->value)));
        std::string new_trail(tail(added->value, js_space_suffix(added->value)));
        if (before) {
            size_t common = common_prefix(old_lead, new_lead);
            // The neighbour keeps only the part of the new lead that the old lead shares, and both
            // changed pieces drop that part.
            if (before->value.ends_with(new_lead)) replace_tail(before->value, new_lead.size(), head(new_lead, common));
            removed->value.erase(0, common);
            added->value.erase(0, common);
        }
        if (after) {
            size_t common = common_suffix(old_trail, new_trail);
            if (after->value.starts_with(new_trail)) replace_head(after->value, new_trail.size(), tail(new_trail, common));
            removed->value.erase(removed->value.size() - std::min(common, removed->value.size()));
            added->value.erase(added->value.size() - std::min(common, added->value.size()));
        }
    } else if (added) {
        // Both neighbours already hold the whitespace of the new text around the insertion.
        if (before) added->value.erase(0, js_space_prefix(added->value));
        // Worked example: "a c" to "a b c" gives "a ", " b ", " c", which becomes "a ", "b ", "c".
        if (after) after->value.erase(0, js_space_prefix(after->value));
    } else if (before && after) {
        // A deletion between kept pieces: the new text's whitespace there, read from `after`, is
        // split between `before` and `after`, and the deleted piece keeps only what is its own.
        // Worked example: "a b c" to "a c" gives "a ", " b ", " c", which becomes "a ", "b ", "c".
        std::string new_space(head(after->value, js_space_prefix(after->value)));
        std::string_view deleted = removed->value;
        size_t to_before = common_prefix(new_space, head(deleted, js_space_prefix(deleted)));
        removed->value.erase(0, to_before);
        std::string_view remaining_new = std::string_view(new_space).substr(to_before);
        std::string_view deleted_trail = tail(removed->value, js_space_suffix(removed->value));
        size_t to_after = common_suffix(remaining_new, deleted_trail);
        removed->value.erase(removed->value.size() - to_after);
        // Once the deleted piece's lead and trail are trimmed, `after` keeps only the part matched
        // by the deleted trail, and `before` keeps the rest.
        replace_head(after->value, new_space.size(), tail(new_space, to_after));
        if (before->value.ends_with(new_space))
            replace_tail(before->value, new_space.size(), head(new_space, new_space.size() - to_after));
    } else if (after) {
        // At the start of the text: keep the following piece's whitespace whole.
        std::string_view after_lead = head(after->value, js_space_prefix(after->value));
        std::string_view deleted_trail = tail(removed->value, js_space_suffix(removed->value));
        removed->value.erase(removed->value.size() - overlap(deleted_trail, after_lead));
    } else if (before) {
        // At the end of the text: keep the preceding piece's whitespace whole.
        std::string_view before_trail = tail(before->value, js_space_suffix(before->value));
        std::string_view deleted_lead = head(removed->value, js_space_prefix(removed->value));
        removed->value.erase(0, overlap(before_trail, deleted_lead));
    }
}

void tidy_word_pieces(std::vector<Piece>& pieces)
{
    // Pointers into `pieces` stay valid because the vector is not resized here. As diff builds the
    // pieces, each gap between kept pieces holds at most one removed piece and one added piece.
    Piece* kept = nullptr;
    Piece* removed = nullptr;
    Piece* added = nullptr;
    for (auto& piece : pieces) {
        if (piece.added) {
            added = &piece;
        } else if (piece.removed) {
            removed = &piece;
        } else {
            if (removed || added) tidy_whitespace(kept, removed, added, &piece);
            kept = &piece;
            removed = added = nullptr;
        }
    }
    // A change at the end of the text has no following kept piece.
    if (removed || added) tidy_whitespace(kept, removed, added, nullptr);
}

Json piece_json(const Piece& piece)
{
    JsonObject object;
    object.reserve(4);
    object.append("count", Json(piece.count));
    object.append("added", Json(piece.added));
    object.append("removed", Json(piece.removed));
    object.append("value", Json(piece.value));
    return Json(std::move(object));
}

}

Result<Json> diff(const Args& args)
{
    // The deadline is taken before tokenizing, so tokenizing also counts against the time limit.
    auto const deadline = Clock::now() + time_limit;
    std::string left = args.string("left");
    std::string right = args.string("right");
    auto mode_name = args.choice("mode");
    // Any choice other than "lines" or "words" compares characters.
    Mode mode = mode_name == "lines" ? Mode::Lines : mode_name == "words" ? Mode::Words : Mode::Characters;

    Interner interner;
    std::vector<Token> old_tokens, new_tokens;
    switch (mode) {
    case Mode::Characters:
        old_tokens = character_tokens(left);
        new_tokens = character_tokens(right);
        break;
    case Mode::Lines:
        old_tokens = line_tokens(left, interner);
        new_tokens = line_tokens(right, interner);
        break;
    case Mode::Words:
        old_tokens = word_tokens(left, interner);
        new_tokens = word_tokens(right, interner);
        break;
    }

    std::vector<uint32_t> a(old_tokens.size()), b(new_tokens.size());
    for (size_t i = 0; i < old_tokens.size(); ++i)
        a[i] = old_tokens[i].id;
    for (size_t i = 0; i < new_tokens.size(); ++i)
        b[i] = new_tokens[i].id;
    ShortestEdit edit(a, b, deadline);
    // Too many edits or a timeout gives an empty array, not an error.
    if (edit.run(max_edit_length) != Outcome::Done) return Json::array();

    // Between two runs of kept tokens, removals come before insertions.
    std::vector<Piece> pieces;
    size_t i = 0, j = 0;
    auto const& matches = edit.matches();
    // Emits the removed tokens and then the added ones between the current position and the next
    // match, each group as a single piece.
    auto flush_changes = [&](size_t to_i, size_t to_j) {
        if (i < to_i) pieces.push_back({to_i - i, false, true, slice(left, old_tokens, i, to_i)});
        if (j < to_j) pieces.push_back({to_j - j, true, false, slice(right, new_tokens, j, to_j)});
        i = to_i;
        j = to_j;
    };
    for (size_t k = 0; k < matches.size();) {
        flush_changes(matches[k].first, matches[k].second);
        size_t run = 1;
        // Worked example: matches (0,0), (1,1), (3,2) give a kept piece of count 2, a removed
        // piece for old token 2, and then a kept piece of count 1.
        while (k + run < matches.size() && matches[k + run].first == i + run && matches[k + run].second == j + run)
            ++run;
        // Kept words take the new text's whitespace; kept characters and lines are identical anyway.
        pieces.push_back({run, false, false, slice(right, new_tokens, j, j + run)});
        i += run;
        j += run;
        k += run;
    }
    // Tokens after the last match, or all tokens when nothing matched, become the final changes.
    flush_changes(old_tokens.size(), new_tokens.size());
    if (mode == Mode::Words) tidy_word_pieces(pieces);

    JsonArray out;
    out.reserve(pieces.size());
    for (auto const& piece : pieces)
        out.push_back(piece_json(piece));
    return Json(std::move(out));
}

}
