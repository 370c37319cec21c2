/*
 * Evaluates a JSONPath expression against a JSON5 document and returns all matches as an array.
 * parse_path turns the path into Steps, each a list of Selectors plus a flag for "..", and refuses
 * filter and script brackets up front. query_jsonpath then walks the steps breadth first, passing
 * each node pointer through apply and select into a new list. The pointers refer into the
 * document, and matches are copied out only at the end, by through_json.
 */
#include <cmath>
#include <optional>
#include <vector>

#include "ops/data_formats.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

// One bracket or dot selector. Unions hold several.
struct Selector {
    // Which fields count depends on kind: name for Name, index for Index (which also keeps its
    // text as name), and start, end and step for Slice, where an empty part stays unset.
    enum class Kind { Name, Index, Wildcard, Slice } kind = Kind::Name;
    std::string name;
    int64_t index = 0;
    std::optional<int64_t> start, end, step;
};

// All selectors run on each node and their results are concatenated in selector order, so "[1,0]"
// yields element 1 before element 0.
struct Step {
    bool descendant = false; // reached through ".."
    std::vector<Selector> selectors;
};

constexpr std::string_view filter_message = "Eval [?(expr)] prevented in JSONPath expression.";
constexpr std::string_view script_message = "Eval [(expr)] prevented in JSONPath expression.";

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The 18-character cap keeps the accumulation inside int64: the largest accepted value,
// 999999999999999999, is below 9.22e18. Longer digit runs give nullopt, so in a bracket they
// become names rather than indices.
std::optional<int64_t> parse_int(std::string_view s)
{
    s = trim(s);
    if (s.empty() || s.size() > 18) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return negative ? -value : value;
}

// at is where the step or bracket starts in the path, not the exact faulty character.
std::unexpected<Error> invalid(size_t at) { return fail("Invalid JSONPath expression at " + std::to_string(at)); }

// Reads one member of a bracket: a quoted name, "*", a slice, an index or a bare name.
Result<Selector> parse_member(std::string_view member, size_t at)
{
    std::string_view m = trim(member);
    Selector selector;
    if (m == "*") {
        selector.kind = Selector::Kind::Wildcard;
        return selector;
    }
    // A backslash makes the next character literal, so 'it\'s' gives it's. Quoted text is always a
    // name, even '*' or '0'.
    if (m.size() >= 2 && (m.front() == '\'' || m.front() == '"') && m.back() == m.front()) {
        std::string name;
        for (size_t i = 1; i + 1 < m.size(); ++i) {
            if (m[i] == '\\' && i + 2 < m.size()) ++i;
            name += m[i];
        }
        selector.name = std::move(name);
        return selector;
    }
    // "1:5:2" fills start, end and step; an empty part, as in "::2", leaves that bound unset. A
    // fourth part or a non-integer part is invalid.
    if (m.find(':') != std::string_view::npos) {
        selector.kind = Selector::Kind::Slice;
        std::string_view parts[3];
        size_t count = 0, from = 0;
        for (size_t i = 0; i <= m.size(); ++i) {
            if (i == m.size() || m[i] == ':') {
                if (count == 3) return invalid(at);
                parts[count++] = m.substr(from, i - from);
                from = i + 1;
            }
        }
        std::optional<int64_t>* targets[3] = { &selector.start, &selector.end, &selector.step };
        for (size_t i = 0; i < count; ++i) {
            if (trim(parts[i]).empty()) continue;
            auto n = parse_int(parts[i]);
            if (!n) return invalid(at);
            *targets[i] = *n;
        }
        return selector;
    }
    // An Index keeps its text as well, so an object key such as "0" can still match it.
    if (auto n = parse_int(m)) {
        selector.kind = Selector::Kind::Index;
        selector.index = *n;
        selector.name = std::string(m);
        return selector;
    }
    selector.name = std::string(m);
    return selector;
}

// Splits a bracket's content on commas outside quotes.
Result<std::vector<Selector>> parse_bracket(std::string_view content, size_t at)
{
    std::vector<Selector> selectors;
    size_t from = 0;
    char quote = 0;
    for (size_t i = 0; i <= content.size(); ++i) {
        // A virtual comma past the end flushes the last member, so "a,b" yields two selectors.
        char c = i < content.size() ? content[i] : ',';
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == ',') {
            selectors.push_back(TRY(parse_member(content.substr(from, i - from), at)));
            from = i + 1;
        }
    }
    if (quote) return invalid(at);
    return selectors;
}

// A leading "$" is optional; "$" alone gives no steps, which selects the document itself.
Result<std::vector<Step>> parse_path(std::string_view path)
{
    std::vector<Step> steps;
    size_t i = 0;
    if (!path.empty() && path[0] == '$') i = 1;
    while (i < path.size()) {
        Step step;
        char c = path[i];
        if (c == '.') {
            if (i + 1 < path.size() && path[i + 1] == '.') {
                step.descendant = true;
                i += 2;
                if (i < path.size() && path[i] == '[') {
                    c = '[';
                } else {
                    c = 0;
                }
            } else {
                ++i;
                c = 0;
            }
            // A dot step reads a name up to the next "." or "[", so "a." and "a.[0]" are invalid
            // while "a..b" reads b as a descendant name.
            if (c == 0) {
                size_t from = i;
                while (i < path.size() && path[i] != '.' && path[i] != '[')
                    ++i;
                if (i == from) return invalid(from);
                step.selectors.push_back(TRY(parse_member(path.substr(from, i - from), from)));
                steps.push_back(std::move(step));
                continue;
            }
        }
        if (c == '[') {
            size_t open = i;
            // A bracket opening directly with "?" or "(" is refused before its end is searched
            // for, so even an unclosed filter reports the filter message.
            if (i + 1 < path.size() && path[i + 1] == '?') return fail(std::string(filter_message));
            if (i + 1 < path.size() && path[i + 1] == '(') return fail(std::string(script_message));
            ++i;
            char quote = 0;
            size_t from = i;
            // Quoted names may contain "]", so "['a]b']" is one member.
            while (i < path.size()) {
                char d = path[i];
                if (quote) {
                    if (d == '\\') ++i;
                    else if (d == quote) quote = 0;
                } else if (d == '\'' || d == '"') {
                    quote = d;
                } else if (d == ']') {
                    break;
                }
                ++i;
            }
            if (i >= path.size()) return invalid(open);
            std::string_view content = path.substr(from, i - from);
            auto trimmed = trim(content);
            // Checked again after trimming, so "[ ?(@.x)]" is refused too.
            if (!trimmed.empty() && trimmed[0] == '?') return fail(std::string(filter_message));
            if (!trimmed.empty() && trimmed[0] == '(') return fail(std::string(script_message));
            if (trimmed.empty()) return invalid(open);
            step.selectors = TRY(parse_bracket(content, open));
            ++i;
            steps.push_back(std::move(step));
            continue;
        }
        // A bare name right after "$" or at the start ("store.book").
        size_t from = i;
        while (i < path.size() && path[i] != '.' && path[i] != '[')
            ++i;
        step.selectors.push_back(TRY(parse_member(path.substr(from, i - from), from)));
        steps.push_back(std::move(step));
    }
    return steps;
}

// A selector that does not fit the node's type picks nothing instead of failing.
void select(const Json& value, const Selector& selector, std::vector<const Json*>& out)
{
    switch (selector.kind) {
    case Selector::Kind::Wildcard:
        if (value.is_array())
            for (auto const& item : value.as_array()) out.push_back(&item);
        else if (value.is_object())
            for (auto const& [key, item] : value.as_object()) out.push_back(&item);
        return;
    case Selector::Kind::Index:
        // A negative index names no element; on an object the index is a key.
        if (value.is_array()) {
            if (selector.index >= 0 && static_cast<uint64_t>(selector.index) < value.as_array().size())
                out.push_back(&value.as_array()[static_cast<size_t>(selector.index)]);
        } else if (value.is_object()) {
            if (auto const* member = value.as_object().find(selector.name)) out.push_back(member);
        }
        return;
    case Selector::Kind::Name:
        if (value.is_object()) {
            if (auto const* member = value.as_object().find(selector.name)) out.push_back(member);
        } else if (value.is_array()) {
            // On an array a name acts as an index only when json::is_array_index accepts it, so
            // ['2'] picks element 2.
            if (json::is_array_index(selector.name)) {
                auto index = std::stoull(selector.name);
                if (index < value.as_array().size()) out.push_back(&value.as_array()[index]);
            }
        }
        return;
    case Selector::Kind::Slice: {
        if (!value.is_array()) return;
        auto const& items = value.as_array();
        int64_t length = static_cast<int64_t>(items.size());
        int64_t step = selector.step.value_or(1);
        if (step <= 0) return;
        // Negative bounds count from the end, and every bound clamps into [0, length]. With 5
        // items, [-2:] gives start 3 and end 5, picking items 3 and 4; [1:10:2] clamps end to 5
        // and picks items 1 and 3.
        auto clamp = [&](int64_t n) { return n < 0 ? std::max<int64_t>(0, n + length) : std::min(length, n); };
        int64_t start = clamp(selector.start.value_or(0));
        int64_t end = clamp(selector.end.value_or(length));
        for (int64_t i = start; i < end; i += step)
            out.push_back(&items[static_cast<size_t>(i)]);
        return;
    }
    }
}

// For a descendant step the selectors run on value first, then on every nested array or object, so
// "..x" lists parents' matches before their children's.
void apply(const Json& value, const Step& step, std::vector<const Json*>& out)
{
    for (auto const& selector : step.selectors)
        select(value, selector, out);
    if (!step.descendant) return;
    if (value.is_array()) {
        for (auto const& item : value.as_array())
            if (item.is_array() || item.is_object()) apply(item, step, out);
    } else if (value.is_object()) {
        for (auto const& [key, item] : value.as_object())
            if (item.is_array() || item.is_object()) apply(item, step, out);
    }
}

// Non-finite numbers become null at any depth, since JSON text has no spelling for them.
Json through_json(const Json& value)
{
    if (value.is_number() && !std::isfinite(value.as_number())) return Json(nullptr);
    if (value.is_array()) {
        JsonArray items;
        items.reserve(value.as_array().size());
        for (auto const& item : value.as_array()) items.push_back(through_json(item));
        return Json(std::move(items));
    }
    if (value.is_object()) {
        JsonObject members;
        members.reserve(value.as_object().size());
        for (auto const& [key, item] : value.as_object()) members.append(key, through_json(item));
        return Json(std::move(members));
    }
    return value;
}

}

// Each step rebuilds next from current, and the two are swapped so their buffers are reused. A
// step that matches nothing ends the walk early; the result is then an empty array.
Result<Json> query_jsonpath(const Json& document, std::string_view path)
{
    auto steps = TRY(parse_path(path));
    std::vector<const Json*> current { &document };
    std::vector<const Json*> next;
    for (auto const& step : steps) {
        next.clear();
        for (auto const* value : current) apply(*value, step, next);
        std::swap(current, next);
        if (current.empty()) break;
    }
    JsonArray matches;
    matches.reserve(current.size());
    for (auto const* value : current) matches.push_back(through_json(*value));
    return Json(std::move(matches));
}

Result<Json> jsonpath(const Args& args)
{
    auto path = args.string("path");
    TRY(parse_path(path)); // a refused path fails before the document is read
    auto document = TRY(parse_json5(args.text()));
    return query_jsonpath(document, path);
}

}
