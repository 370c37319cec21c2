#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ops/data/formats.h"
#include "ops/data/jsonpath_scan.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

using json_path::Selector;
using json_path::Step;

namespace {

constexpr std::string_view filter_message = "Eval [?(expr)] prevented in JSONPath expression.";
constexpr std::string_view script_message = "Eval [(expr)] prevented in JSONPath expression.";

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::is_xml_space); }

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
    if (m.size() >= 2 && (m.front() == '\'' || m.front() == '"') && m.back() == m.front()) {
        std::string name;
        for (size_t i = 1; i + 1 < m.size(); ++i) {
            if (m[i] == '\\' && i + 2 < m.size()) ++i;
            name += m[i];
        }
        selector.name = std::move(name);
        return selector;
    }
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

// The first filter or script expression anywhere in the path: a member of a bracket (alone or in a
// union) that starts with "?" or "(", or a dot member that starts with "?(" or "(". Found before
// anything else is read, so such a path is refused whatever else it holds.
std::optional<std::string_view> refused_expression(std::string_view path)
{
    bool in_bracket = false;
    char quote = 0;
    char before = 0; // the last character outside quotes that is not white space
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        bool member_start = (in_bracket && (before == '[' || before == ',')) || (!in_bracket && before == '.');
        if (member_start && c == '?' && (in_bracket || (i + 1 < path.size() && path[i + 1] == '(')))
            return filter_message;
        if (member_start && c == '(') return script_message;
        if (in_bracket && (c == '\'' || c == '"')) quote = c;
        else if (c == '[') in_bracket = true;
        else if (c == ']') in_bracket = false;
        before = c;
    }
    return std::nullopt;
}

Result<std::vector<Step>> parse_path(std::string_view path)
{
    if (auto refused = refused_expression(path)) return fail(std::string(*refused));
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
            ++i;
            char quote = 0;
            size_t from = i;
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
            if (trim(content).empty()) return invalid(open);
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

// Calls `found` with every value the selector picks from `value`, in order.
template<typename Found>
void select(const Json& value, const Selector& selector, Found&& found)
{
    switch (selector.kind) {
    case Selector::Kind::Wildcard:
        if (value.is_array())
            for (auto const& item : value.as_array()) found(item);
        else if (value.is_object())
            for (auto const& [key, item] : value.as_object()) found(item);
        return;
    case Selector::Kind::Index:
        // A negative index names no element; on an object the index is a key.
        if (value.is_array()) {
            if (selector.index >= 0 && static_cast<uint64_t>(selector.index) < value.as_array().size())
                found(value.as_array()[static_cast<size_t>(selector.index)]);
        } else if (value.is_object()) {
            if (auto const* member = value.as_object().find(selector.name)) found(*member);
        }
        return;
    case Selector::Kind::Name:
        if (value.is_object()) {
            if (auto const* member = value.as_object().find(selector.name)) found(*member);
        } else if (value.is_array()) {
            if (json::is_array_index(selector.name)) {
                auto index = std::stoull(selector.name);
                if (index < value.as_array().size()) found(value.as_array()[index]);
            }
        }
        return;
    case Selector::Kind::Slice: {
        if (!value.is_array()) return;
        auto const& items = value.as_array();
        int64_t length = static_cast<int64_t>(items.size());
        int64_t step = selector.step.value_or(1);
        if (step <= 0) return;
        auto clamp = [&](int64_t n) { return n < 0 ? std::max<int64_t>(0, n + length) : std::min(length, n); };
        int64_t start = clamp(selector.start.value_or(0));
        int64_t end = clamp(selector.end.value_or(length));
        for (int64_t i = start; i < end; i += step)
            found(items[static_cast<size_t>(i)]);
        return;
    }
    }
}

bool is_container(const Json& value) { return value.is_array() || value.is_object(); }

template<typename Visit>
void each_child(const Json& value, Visit&& visit)
{
    if (value.is_array())
        for (auto const& item : value.as_array()) visit(item);
    else if (value.is_object())
        for (auto const& [key, item] : value.as_object()) visit(item);
}

// The same limit the runtime puts on a run's output, in UTF-16 units of JSON text.
constexpr double max_output_units = 20.0 * 1024 * 1024;

// What each byte of a string adds to its JSON text, in UTF-16 units.
constexpr auto string_byte_units = [] {
    std::array<uint8_t, 256> units {};
    for (int c = 0; c < 256; ++c) {
        if ((c & 0xC0) == 0x80) units[c] = 0; // continuation byte
        else if (c >= 0xF0) units[c] = 2;     // a surrogate pair
        else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') units[c] = 2;
        else if (c < 0x20) units[c] = 6;
        else units[c] = 1;
    }
    return units;
}();

double string_units(std::string_view s)
{
    size_t units = 2;
    for (unsigned char c : s)
        units += string_byte_units[c];
    return static_cast<double>(units);
}

// The length of a value's compact JSON text; containers are measured once however often they match.
double text_units(const Json& value, std::unordered_map<const Json*, double>& measured)
{
    switch (value.type()) {
    case Json::Type::Null: return 4;
    case Json::Type::Bool: return value.as_bool() ? 4 : 5;
    case Json::Type::Number: return std::isfinite(value.as_number()) ? static_cast<double>(value.stringify().size()) : 4;
    case Json::Type::String: return string_units(value.as_string());
    default: break;
    }
    if (auto known = measured.find(&value); known != measured.end()) return known->second;
    double units = 2;
    size_t count = 0;
    if (value.is_array()) {
        for (auto const& item : value.as_array()) units += text_units(item, measured);
        count = value.as_array().size();
    } else {
        for (auto const& [key, item] : value.as_object()) units += string_units(key) + 1 + text_units(item, measured);
        count = value.as_object().size();
    }
    if (count > 1) units += static_cast<double>(count - 1);
    measured.emplace(&value, units);
    return units;
}

// What applying the rest of the path to one value yields: the number of final matches and the
// length of their JSON text with a separator each.
struct Tally {
    double count = 0;
    double units = 0;
    Tally& operator+=(const Tally& other)
    {
        count += other.count;
        units += other.units;
        return *this;
    }
};

// Matching runs in three passes so that neither repeated descent nor a result past the output limit is
// ever built: forward, the distinct values each step starts from; backward, what each of them yields;
// then the matches themselves, visiting only values that yield something.
class Evaluation {
public:
    Evaluation(const Json& document, const std::vector<Step>& steps)
        : document_(document)
        , steps_(steps)
        , tallies_(steps.size())
    {
    }

    Result<Json> run()
    {
        if (is_linear()) return run_linear();
        if (!reach()) return Json::array();
        for (size_t s = steps_.size(); s-- > 0;)
            tally_step(s);
        Tally total = tally(0, document_);
        if (total.units + 1 > max_output_units) return fail("Output exceeds runtime limit");
        return collect(static_cast<size_t>(total.count));
    }

private:
    // With one selector per step and at most one descent, every plain step goes exactly one level down
    // from values that are all at the same depth, so no value is reached twice and no subtree is walked
    // twice: the matches can be enumerated directly, without the passes that guard against repetition.
    bool is_linear() const
    {
        size_t descents = 0;
        for (auto const& step : steps_) {
            if (step.selectors.size() != 1) return false;
            descents += step.descendant ? 1 : 0;
        }
        return descents <= 1;
    }

    // The same walk as collect(), over every value instead of those the tallies point to, measuring the
    // matches before any of them is copied.
    Result<Json> run_linear()
    {
        std::vector<const Json*> found;
        double units = 0;
        struct Task {
            size_t step;
            const Json* value;
        };
        std::vector<Task> tasks { { 0, &document_ } };
        while (!tasks.empty()) {
            Task task = tasks.back();
            tasks.pop_back();
            if (task.step == steps_.size()) {
                found.push_back(task.value);
                units += text_units(*task.value, measured_) + 1;
                continue;
            }
            size_t first = tasks.size();
            auto const& step = steps_[task.step];
            select(*task.value, step.selectors.front(), [&](const Json& match) { tasks.push_back({ task.step + 1, &match }); });
            if (step.descendant)
                each_child(*task.value, [&](const Json& child) {
                    if (is_container(child)) tasks.push_back({ task.step, &child });
                });
            if (tasks.size() - first > 1) std::reverse(tasks.begin() + static_cast<std::ptrdiff_t>(first), tasks.end());
        }
        if (units + 1 > max_output_units) return fail("Output exceeds runtime limit");
        JsonArray matches;
        matches.reserve(found.size());
        for (auto const* value : found) matches.push_back(through_json(*value));
        return Json(std::move(matches));
    }

    // The distinct values each step starts from; false when some step reaches nothing.
    bool reach()
    {
        std::vector<const Json*> reached { &document_ };
        for (size_t s = 0; s < steps_.size(); ++s) {
            starts_.push_back(reached);
            std::vector<const Json*> next;
            std::unordered_set<const Json*> seen;
            auto add = [&](const Json& found) {
                if (seen.insert(&found).second) next.push_back(&found);
            };
            bool wildcard = std::any_of(steps_[s].selectors.begin(), steps_[s].selectors.end(),
                [](const Selector& selector) { return selector.kind == Selector::Kind::Wildcard; });
            auto apply = [&](const Json& value) {
                // A wildcard picks every child, so the other members of a union add nothing new here.
                if (wildcard) each_child(value, add);
                else
                    for (auto const& selector : steps_[s].selectors) select(value, selector, add);
            };
            if (steps_[s].descendant) {
                std::unordered_set<const Json*> walked;
                std::vector<const Json*> stack(reached.rbegin(), reached.rend());
                while (!stack.empty()) {
                    const Json* value = stack.back();
                    stack.pop_back();
                    if (!walked.insert(value).second) continue;
                    apply(*value);
                    each_child(*value, [&](const Json& child) {
                        if (is_container(child)) stack.push_back(&child);
                    });
                }
            } else {
                for (auto const* value : reached) apply(*value);
            }
            if (next.empty()) return false;
            reached = std::move(next);
        }
        return true;
    }

    Tally tally(size_t step, const Json& value)
    {
        if (step == steps_.size()) return { 1, text_units(value, measured_) + 1 };
        return tallies_[step].at(&value);
    }

    // What the selectors of one step yield at one value, not counting deeper values of a descent.
    Tally direct(size_t s, const Json& value)
    {
        Tally sum;
        std::optional<Tally> children; // one sum over the children serves every wildcard of a union
        for (auto const& selector : steps_[s].selectors) {
            if (selector.kind == Selector::Kind::Wildcard) {
                if (!children) {
                    children.emplace();
                    each_child(value, [&](const Json& child) { *children += tally(s + 1, child); });
                }
                sum += *children;
            } else {
                select(value, selector, [&](const Json& found) { sum += tally(s + 1, found); });
            }
        }
        return sum;
    }

    void tally_step(size_t s)
    {
        auto& tallies = tallies_[s];
        if (!steps_[s].descendant) {
            for (auto const* value : starts_[s]) tallies.emplace(value, direct(s, *value));
            return;
        }
        // A descent yields what the step yields at the value plus what it yields below it: children first.
        for (auto const* start : starts_[s]) {
            std::vector<std::pair<const Json*, bool>> stack { { start, false } };
            while (!stack.empty()) {
                auto [value, expanded] = stack.back();
                if (tallies.contains(value)) {
                    stack.pop_back();
                    continue;
                }
                if (!expanded) {
                    stack.back().second = true;
                    each_child(*value, [&](const Json& child) {
                        if (is_container(child) && !tallies.contains(&child)) stack.emplace_back(&child, false);
                    });
                    continue;
                }
                stack.pop_back();
                Tally sum = direct(s, *value);
                each_child(*value, [&](const Json& child) {
                    if (is_container(child)) sum += tallies.at(&child);
                });
                tallies.emplace(value, sum);
            }
        }
    }

    Json collect(size_t count)
    {
        JsonArray matches;
        matches.reserve(count);
        struct Task {
            size_t step;
            const Json* value;
        };
        std::vector<Task> tasks { { 0, &document_ } };
        while (!tasks.empty()) {
            Task task = tasks.back();
            tasks.pop_back();
            if (task.step == steps_.size()) {
                matches.push_back(through_json(*task.value));
                continue;
            }
            size_t first = tasks.size();
            for (auto const& selector : steps_[task.step].selectors)
                select(*task.value, selector, [&](const Json& found) {
                    if (tally(task.step + 1, found).count > 0) tasks.push_back({ task.step + 1, &found });
                });
            if (steps_[task.step].descendant)
                each_child(*task.value, [&](const Json& child) {
                    if (is_container(child) && tally(task.step, child).count > 0) tasks.push_back({ task.step, &child });
                });
            std::reverse(tasks.begin() + static_cast<std::ptrdiff_t>(first), tasks.end());
        }
        return Json(std::move(matches));
    }

    static Json through_json(const Json& value)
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

    const Json& document_;
    const std::vector<Step>& steps_;
    std::vector<std::vector<const Json*>> starts_;
    std::vector<std::unordered_map<const Json*, Tally>> tallies_;
    std::unordered_map<const Json*, double> measured_;
};

}

Result<Json> query_jsonpath(const Json& document, std::string_view path)
{
    auto steps = TRY(parse_path(path));
    return Evaluation(document, steps).run();
}

namespace {

// Whether the JSON5 reader would refuse the value for its nesting: it takes up to max_nesting levels.
bool deeper_than_json5_takes(const Json& document)
{
    std::vector<std::pair<const Json*, int>> stack { { &document, 1 } };
    while (!stack.empty()) {
        auto [value, depth] = stack.back();
        stack.pop_back();
        if (depth > max_nesting) return true;
        each_child(*value, [&](const Json& child) {
            if (is_container(child)) stack.emplace_back(&child, depth + 1);
        });
    }
    return false;
}

// The document as the JSON5 reader gives it. Strict JSON is a subset with the same values, and the strict
// reader is many times faster, so it goes first; anything it refuses, or nests deeper than the JSON5 reader
// takes, is left to the JSON5 reader and its messages.
Result<Json> read_document(std::string_view text)
{
    if (auto strict = Json::parse(text); strict && !deeper_than_json5_takes(*strict)) return std::move(*strict);
    return parse_json5(text);
}

// What passing a value through JSON does to it here: a number beyond double range becomes null.
void drop_non_finite(Json& root)
{
    std::vector<Json*> stack { &root };
    while (!stack.empty()) {
        Json* value = stack.back();
        stack.pop_back();
        if (value->is_number()) {
            if (!std::isfinite(value->as_number())) *value = Json(nullptr);
        } else if (value->is_array()) {
            for (auto& item : value->as_array()) stack.push_back(&item);
        } else if (value->is_object()) {
            for (auto& [key, item] : value->as_object()) stack.push_back(&item);
        }
    }
}

// The scanned matches as the walk would hand them out, past the same output limit.
Result<Json> finish_scanned(JsonArray matches)
{
    std::unordered_map<const Json*, double> measured;
    double units = 0;
    for (auto const& match : matches)
        units += text_units(match, measured) + 1;
    if (units + 1 > max_output_units) return fail("Output exceeds runtime limit");
    for (auto& match : matches)
        drop_non_finite(match);
    return Json(std::move(matches));
}

}

std::optional<Result<Json>> json_path::answer(std::string_view text, std::string_view path, Route route)
{
    auto steps = parse_path(path);
    if (!steps) return std::unexpected(std::move(steps).error());
    if (route == Route::Scan) {
        auto matches = scan(text, *steps);
        if (!matches) return std::nullopt;
        return finish_scanned(std::move(*matches));
    }
    auto document = read_document(text);
    if (!document) return std::unexpected(std::move(document).error());
    return Evaluation(*document, *steps).run();
}

Result<Json> jsonpath(const Args& args)
{
    auto path = args.string("path");
    auto steps = TRY(parse_path(path)); // a refused path fails before the document is read
    // Most texts and paths are answered from the text itself; the rest from the whole document.
    if (auto matches = json_path::scan(args.text(), steps)) return finish_scanned(std::move(*matches));
    auto document = TRY(read_document(args.text()));
    return Evaluation(document, steps).run();
}

}
