// The one-pass route of "jsonpath": the text is checked against the strict JSON grammar as it is read, each
// container carries the set of path steps that apply to it, and only the matches are turned into values.
// Whatever this route cannot answer exactly as the whole-document walk does, it declines.
#include "ops/data/jsonpath_scan.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>

#include "common/json_scan.h"
#include "ops/data/formats.h"

namespace larkspan::ops::json_path {

namespace {

// Step sets are bit masks with one more bit for "matched".
constexpr size_t max_steps = 62;

// Matches whose texts add up to more than this are left to the walk, which refuses a result past the
// output limit before copying anything.
constexpr size_t max_matched_bytes = 32u << 20;

constexpr uint32_t no_index = UINT32_MAX;

// What one step needs to decide, for a child, whether it selects it.
struct Test {
    Selector::Kind kind;
    bool descendant;
    std::string name;     // the key it selects in an object
    uint32_t array_index; // the element it selects in an array, or no_index
    uint32_t start, step; // slices: from `start` up to `end`, every `step`th (step 0 selects nothing)
    uint64_t end;
};

// Paths with one selector per step and at most one descent, and slices without negative bounds (those
// need the array's length before its elements can be told apart). The walk takes these paths directly
// too, and in its order every value is reached at most once. The bare "$" is the whole document, which the
// walk reads anyway.
std::optional<std::vector<Test>> plan(const std::vector<Step>& steps, int& descent)
{
    if (steps.empty() || steps.size() > max_steps) return std::nullopt;
    std::vector<Test> tests;
    descent = -1;
    for (size_t s = 0; s < steps.size(); ++s) {
        auto const& step = steps[s];
        if (step.selectors.size() != 1) return std::nullopt;
        if (step.descendant) {
            if (descent >= 0) return std::nullopt;
            descent = static_cast<int>(s);
        }
        auto const& selector = step.selectors.front();
        Test test { selector.kind, step.descendant, selector.name, no_index, 0, 1, UINT64_MAX };
        switch (selector.kind) {
        case Selector::Kind::Name:
            if (json::is_array_index(selector.name)) test.array_index = static_cast<uint32_t>(std::stoull(selector.name));
            break;
        case Selector::Kind::Index:
            if (selector.index >= 0 && selector.index < no_index) test.array_index = static_cast<uint32_t>(selector.index);
            break;
        case Selector::Kind::Wildcard: break;
        case Selector::Kind::Slice: {
            int64_t start = selector.start.value_or(0), step_by = selector.step.value_or(1);
            if (start < 0 || (selector.end && *selector.end < 0)) return std::nullopt;
            if (start >= no_index) start = no_index;
            test.start = static_cast<uint32_t>(start);
            test.step = step_by <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(step_by, no_index));
            if (selector.end) test.end = static_cast<uint64_t>(*selector.end);
            break;
        }
        }
        tests.push_back(std::move(test));
    }
    return tests;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Keys are short and mostly differ in length or at an end, which saves most calls to memcmp.
bool same_text(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a.back() == b.back() && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// True when two keys of one object are the same text; may reorder the keys.
bool has_repeated_key(std::span<std::string_view> keys)
{
    if (keys.size() <= 16) {
        for (size_t i = 1; i < keys.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (same_text(keys[i], keys[j])) return true;
        return false;
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

class Scanner {
public:
    Scanner(std::string_view text, std::vector<Test> tests, int descent)
        : text_(text)
        , p_(text.data())
        , end_(text.data() + text.size())
        , tests_(std::move(tests))
        , matched_bit_(uint64_t(1) << tests_.size())
        // Below a descent every match lies a fixed number of levels under the value the descent
        // reached it from; without a descent the matches are in document order already.
        , levels_below_descent_(descent < 0 ? 0 : tests_.size() - static_cast<size_t>(descent))
    {
    }

    std::optional<JsonArray> run()
    {
        if (!read()) return std::nullopt;
        return build();
    }

private:
    struct Frame {
        const char* open;
        uint64_t steps;       // the steps applied to this container's children
        uint32_t index = 0;   // the element being read, or the number of members read so far
        uint32_t keys = 0;    // where this object's keys start in keys_
        size_t match = SIZE_MAX; // its entry in matches_ when it is a match itself
        bool is_object = false;
        bool holds_match = false; // some match lies inside
    };

    // A match's place in the walk's order: the value its descent reached it from, then the text. A scalar's
    // value is read at once, while its text is still in the cache; a container's once the size of all
    // matches is known, so that no time goes into reading matches the walk will have to take over.
    struct Match {
        size_t order;
        size_t begin;
        size_t end = 0; // of a container, until its value is read
        Json value;
    };

    std::string_view text_;
    const char* p_;
    const char* end_;
    std::vector<Test> tests_;
    uint64_t matched_bit_;
    size_t levels_below_descent_;
    std::vector<Frame> frames_;
    std::vector<std::string_view> keys_; // keys of the open objects that steps apply to
    std::deque<std::string> decoded_;    // keys that held escapes, decoded
    std::vector<Match> matches_;
    size_t matched_bytes_ = 0; // text of the complete matches
    size_t open_matches_ = 0;  // containers that are matches and still open

    size_t offset(const char* at) const { return static_cast<size_t>(at - text_.data()); }

    void skip_whitespace() { p_ = json::skip_white_space(p_, end_); }

    // A string literal at p_, checked as the strict reader checks it.
    bool skip_string(bool& escaped)
    {
        ++p_;
        escaped = false;
        while (true) {
            p_ = json::find_string_special(p_, end_);
            if (p_ >= end_) return false;
            char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c != '\\' || ++p_ >= end_) return false;
            escaped = true;
            switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': ++p_; break;
            case 'u':
                if (end_ - p_ < 5 || !is_hex(p_[1]) || !is_hex(p_[2]) || !is_hex(p_[3]) || !is_hex(p_[4])) return false;
                p_ += 5;
                break;
            default: return false;
            }
        }
    }

    bool skip_digits()
    {
        if (p_ >= end_ || !is_digit(*p_)) return false;
        while (++p_ < end_ && is_digit(*p_)) { }
        return true;
    }

    bool skip_number()
    {
        if (*p_ == '-') ++p_;
        if (p_ >= end_) return false;
        if (*p_ == '0') ++p_;
        else if (!skip_digits()) return false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!skip_digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!skip_digits()) return false;
        }
        return true;
    }

    bool skip_word(std::string_view word)
    {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }

    bool skip_scalar(bool& escaped)
    {
        switch (*p_) {
        case '"': return skip_string(escaped);
        case 't': return skip_word("true");
        case 'f': return skip_word("false");
        case 'n': return skip_word("null");
        default: return skip_number();
        }
    }

    bool selects(const Test& test, const Frame& frame, std::string_view key) const
    {
        switch (test.kind) {
        case Selector::Kind::Wildcard: return true;
        case Selector::Kind::Name:
        case Selector::Kind::Index: return frame.is_object ? same_text(key, test.name) : frame.index == test.array_index;
        case Selector::Kind::Slice:
            return !frame.is_object && test.step && frame.index >= test.start && frame.index < test.end
                && (frame.index - test.start) % test.step == 0;
        }
        return false;
    }

    // The steps that apply to the child being read: a descent goes on into it, and each step that
    // selects it hands it to the next step (past the last one, it is a match).
    uint64_t child_steps(const Frame& frame, std::string_view key) const
    {
        uint64_t out = 0;
        for (uint64_t steps = frame.steps; steps; steps &= steps - 1) {
            auto s = static_cast<size_t>(__builtin_ctzll(steps));
            auto const& test = tests_[s];
            if (test.descendant) out |= uint64_t(1) << s;
            if (selects(test, frame, key)) out |= uint64_t(1) << (s + 1);
        }
        return out;
    }

    // `"key" :` at p_, whitespace skipped after it; the steps for the member's value in `steps`.
    bool read_member(Frame& frame, uint64_t& steps)
    {
        if (p_ >= end_ || *p_ != '"') return false;
        const char* open = p_;
        bool escaped;
        if (!skip_string(escaped)) return false;
        steps = 0;
        if (frame.steps) {
            std::string_view key(open + 1, static_cast<size_t>(p_ - open) - 2);
            if (escaped) {
                // Rare: the reader decodes the key so the comparison and the repeat check see its text.
                auto decoded = Json::parse(std::string_view(open, static_cast<size_t>(p_ - open)));
                if (!decoded) return false;
                key = decoded_.emplace_back(std::move(decoded->as_string()));
            }
            keys_.push_back(key);
            steps = child_steps(frame, key);
        }
        ++frame.index;
        skip_whitespace();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip_whitespace();
        return true;
    }

    // False for a match inside another: the walk copies it out of the outer match's value, while reading
    // each one from the text again would cost the square of the nesting (every value of "$..*").
    bool add_match(const char* begin)
    {
        if (open_matches_) return false;
        size_t order = 0;
        if (levels_below_descent_) order = offset(frames_[frames_.size() - levels_below_descent_].open);
        matches_.push_back({ order, offset(begin), 0, Json() });
        if (!frames_.empty()) frames_.back().holds_match = true;
        return true;
    }

    // Counts the text of the match that ends at p_; false past the limit.
    bool end_match(const Match& match)
    {
        matched_bytes_ += offset(p_) - match.begin;
        return matched_bytes_ <= max_matched_bytes;
    }

    // The value of a match, as the strict reader reads it.
    bool read_match(Match& match, size_t end, bool plain_string)
    {
        std::string_view source = text_.substr(match.begin, end - match.begin);
        if (plain_string) {
            match.value = Json(source.substr(1, source.size() - 2));
            return true;
        }
        auto value = Json::parse(source);
        if (!value) return false;
        match.value = std::move(*value);
        return true;
    }

    // Closes the innermost container at p_ (its closing bracket already passed).
    bool close()
    {
        Frame& frame = frames_.back();
        if (frame.is_object && frame.steps) {
            if (frame.holds_match && frame.index > 1) {
                // The walk sees one member per key, at the first key's place with the last value; matches
                // around a repeated key would have to be dropped or moved, which the walk does instead.
                if (has_repeated_key(std::span(keys_).subspan(frame.keys))) return false;
            }
            keys_.resize(frame.keys);
        }
        if (frame.match != SIZE_MAX) {
            Match& match = matches_[frame.match];
            match.end = offset(p_);
            --open_matches_;
            if (!end_match(match)) return false;
        }
        bool holds_match = frame.holds_match;
        frames_.pop_back();
        if (holds_match && !frames_.empty()) frames_.back().holds_match = true;
        return true;
    }

    bool read()
    {
        uint64_t steps = 1; // the first step applies to the root
        skip_whitespace();
        while (true) {
            // At the start of a value, whitespace skipped, with the steps that apply to it.
            if (p_ >= end_) return false;
            const char* begin = p_;
            bool matched = steps & matched_bit_;
            char c = *p_;
            if (c == '[' || c == '{') {
                if (frames_.size() >= static_cast<size_t>(max_nesting)) return false;
                if (matched) {
                    if (!add_match(begin)) return false;
                    ++open_matches_;
                }
                Frame& frame = frames_.emplace_back();
                frame.open = begin;
                frame.steps = steps & (matched_bit_ - 1);
                frame.is_object = c == '{';
                frame.keys = static_cast<uint32_t>(keys_.size());
                if (matched) frame.match = matches_.size() - 1;
                ++p_;
                skip_whitespace();
                if (p_ < end_ && *p_ == (c == '[' ? ']' : '}')) {
                    ++p_;
                    if (!close()) return false;
                } else if (c == '[') {
                    steps = frame.steps ? child_steps(frame, {}) : 0;
                    continue;
                } else {
                    if (!read_member(frame, steps)) return false;
                    continue;
                }
            } else {
                bool escaped = false;
                if (!skip_scalar(escaped)) return false;
                if (matched) {
                    if (!add_match(begin) || !end_match(matches_.back())) return false;
                    if (!read_match(matches_.back(), offset(p_), c == '"' && !escaped)) return false;
                }
            }

            // A value is complete: go on to the next one, closing every container that ends here.
            while (true) {
                skip_whitespace();
                if (frames_.empty()) return p_ == end_;
                if (p_ >= end_) return false;
                Frame& frame = frames_.back();
                if (*p_ == ',') {
                    ++p_;
                    skip_whitespace();
                    if (frame.is_object) {
                        if (!read_member(frame, steps)) return false;
                    } else {
                        ++frame.index;
                        steps = frame.steps ? child_steps(frame, {}) : 0;
                    }
                    break;
                }
                if (*p_ != (frame.is_object ? '}' : ']')) return false;
                ++p_;
                if (!close()) return false;
            }
        }
    }

    std::optional<JsonArray> build()
    {
        for (auto& match : matches_)
            if (match.end && !read_match(match, match.end, false)) return std::nullopt;
        JsonArray values;
        values.reserve(matches_.size());
        auto earlier = [](const Match& a, const Match& b) { return a.order != b.order ? a.order < b.order : a.begin < b.begin; };
        if (std::is_sorted(matches_.begin(), matches_.end(), earlier)) {
            for (auto& match : matches_)
                values.push_back(std::move(match.value));
            return values;
        }
        std::vector<uint32_t> sorted(matches_.size());
        for (uint32_t i = 0; i < sorted.size(); ++i)
            sorted[i] = i;
        std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return earlier(matches_[a], matches_[b]); });
        for (uint32_t i : sorted)
            values.push_back(std::move(matches_[i].value));
        return values;
    }
};

}

std::optional<JsonArray> scan(std::string_view text, const std::vector<Step>& steps)
{
    int descent = -1;
    auto tests = plan(steps, descent);
    if (!tests) return std::nullopt;
    return Scanner(text, std::move(*tests), descent).run();
}

}
