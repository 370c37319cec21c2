/*
 * Converts between YAML text and Json in both directions. Parsing feeds libyaml's event stream to
 * Composer, which keeps a stack of open sequences and mappings, hands each finished node to its
 * parent through add, and records anchors so aliases are copied in while a cost check bounds how
 * much they multiply the output. Plain scalars are typed by resolve_core, and mapping keys become
 * JSON strings, with KeyIndex spotting repeats. write_yaml rejects values that are too deep or
 * hold lone surrogates, then Writer emits block YAML, picking for each string a plain, literal or
 * quoted form that reads back as the same text.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>
#include <yaml.h>

#include "common/text.h"
#include "ops/data_formats.h"
#include "ops/operation.h"
#include "ops/text_util.h"

namespace larkspan::ops {

namespace {

// Bound on uses times cost for any aliased anchor. A scalar anchor has cost 1 and uses starting at
// 1, so its 49th alias brings uses to 50 and passes, while the 50th reaches 51 and fails.
constexpr int alias_limit = 50;
constexpr char alias_message[] = "Excessive alias count indicates a resource exhaustion attack";

std::string at_mark(const yaml_mark_t& mark)
{
    return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Core-schema resolution of a plain scalar. Returns false when the text is a string.
bool resolve_core(std::string_view s, Json& out)
{
    // An empty plain scalar therefore becomes null.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        out = Json(nullptr);
        return true;
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        out = Json(s[0] == 't' || s[0] == 'T');
        return true;
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Only unsigned lowercase "0o" and "0x" prefixes are read here. Any digit at or above the
    // base, including every letter in base 8, rejects the text: "0o17" gives 15, "0o19" stays a
    // string.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        int base = s[1] == 'o' ? 8 : 16;
        double value = 0;
        for (char c : s.substr(2)) {
            int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
            if (d >= base) return false;
            value = value * base + d;
        }
        out = Json(value);
        return true;
    }
    size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    std::string_view rest = s.substr(i);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        out = Json(negative ? -INFINITY : INFINITY);
        return true;
    }
    // .nan takes no sign, so "-.nan" falls through to the decimal check and stays a string.
    if (i == 0 && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) {
        out = Json(static_cast<double>(NAN));
        return true;
    }
    // A digit is needed on at least one side of the point, and an exponent needs digits. "5.",
    // ".5" and "+1.5e3" are numbers; "." and "1e" stay strings.
    size_t j = 0, int_digits = 0, frac_digits = 0;
    while (j < rest.size() && is_digit(rest[j]))
        ++j, ++int_digits;
    if (j < rest.size() && rest[j] == '.') {
        ++j;
        while (j < rest.size() && is_digit(rest[j]))
            ++j, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
        size_t k = j + 1;
        if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
        size_t digits = k;
        while (k < rest.size() && is_digit(rest[k]))
            ++k;
        if (k == digits) return false;
        j = k;
    }
    if (j != rest.size()) return false;
    // strtod needs a terminated string; it reads the sign and text just validated.
    std::string copy(s);
    out = Json(std::strtod(copy.c_str(), nullptr));
    return true;
}

// What a mapping key becomes in JSON, and whether two keys are the same YAML key.
enum class KeyKind : char { String, Number, Bool, Null, Never };

// Member positions by JSON key; a linear scan while the mapping is small.
class KeyIndex {
public:
    // The position of an existing key, or -1 after recording `position` for it.
    std::pair<long, KeyKind> find_or_add(const std::string& key, KeyKind kind, size_t position)
    {
        // Up to 16 keys are scanned in small_; the 17th moves them all into map_, which every
        // later call uses. On a hit the stored kind is returned, otherwise the given one.
        if (!map_) {
            for (auto const& entry : small_)
                if (entry.key == key) return { static_cast<long>(entry.position), entry.kind };
            small_.push_back({ key, kind, position });
            if (small_.size() > 16) {
                map_ = std::make_unique<std::unordered_map<std::string, std::pair<size_t, KeyKind>>>();
                for (auto& entry : small_) map_->emplace(std::move(entry.key), std::pair { entry.position, entry.kind });
                small_.clear();
            }
            return { -1, kind };
        }
        auto [it, inserted] = map_->try_emplace(key, position, kind);
        if (inserted) return { -1, kind };
        return { static_cast<long>(it->second.first), it->second.second };
    }

private:
    struct Entry {
        std::string key;
        KeyKind kind;
        size_t position;
    };
    std::vector<Entry> small_;
    std::unique_ptr<std::unordered_map<std::string, std::pair<size_t, KeyKind>>> map_;
};

struct Anchor {
    Json value;
    int uses = 1; // the anchored node itself counts as its first use
    int cost = 0; // computed at the first alias use
    // Ids of anchors aliased anywhere inside this anchor's node, without duplicates; their uses
    // and costs set this anchor's cost.
    std::vector<int> refs;
};

// One open sequence or mapping. Children are appended to value as they finish; in a mapping
// have_key flips between waiting for a key and waiting for its value.
struct Frame {
    bool mapping = false;
    Json value;
    std::string anchor;
    std::vector<int> refs; // anchors whose aliases occur inside this node
    // Mappings: the pending key.
    bool have_key = false;
    std::string key;
    KeyKind key_kind = KeyKind::String;
    yaml_mark_t key_mark {};
    std::unique_ptr<KeyIndex> keys;
};

std::string flow_text(const Json& value);

// The string form a non-string key takes in JSON.
std::string key_string(const Json& key, KeyKind& kind)
{
    switch (key.type()) {
    case Json::Type::String: kind = KeyKind::String; return key.as_string();
    case Json::Type::Number:
        // NaN keys get Never, so two NaN keys never count as duplicates.
        kind = std::isnan(key.as_number()) ? KeyKind::Never : KeyKind::Number;
        return json::number_to_string(key.as_number());
    case Json::Type::Bool: kind = KeyKind::Bool; return key.as_bool() ? "true" : "false";
    // A null key becomes the empty string, so "~" and "''" share a JSON key but differ in kind.
    case Json::Type::Null: kind = KeyKind::Null; return "";
    default: kind = KeyKind::Never; return flow_text(key);
    }
}

// A collection used as a key is named by its flow form.
std::string flow_text(const Json& value)
{
    if (value.is_array()) {
        if (value.as_array().empty()) return "[]";
        std::string out = "[ ";
        bool first = true;
        for (auto const& item : value.as_array()) {
            if (!first) out += ", ";
            first = false;
            out += flow_text(item);
        }
        return out + " ]";
    }
    if (value.is_object()) {
        if (value.as_object().empty()) return "{}";
        std::string out = "{ ";
        bool first = true;
        for (auto const& [k, v] : value.as_object()) {
            if (!first) out += ", ";
            first = false;
            out += k + ": " + flow_text(v);
        }
        return out + " }";
    }
    if (value.is_null()) return "null";
    KeyKind kind;
    // Scalars inside keep their key spelling, so the sequence [1, true, a] becomes "[ 1, true, a
    // ]".
    return key_string(value, kind);
}

// Values that JSON cannot carry become what JSON serialisation makes of them.
void to_json_value(Json& value)
{
    if (value.is_number() && !std::isfinite(value.as_number())) value = Json(nullptr);
}

// Owns one libyaml parser reading the text in place, so the text must outlive the Composer.
// Copying is deleted because the destructor frees the parser state.
class Composer {
public:
    explicit Composer(std::string_view text)
    {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Composer() { yaml_parser_delete(&parser_); }
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    // Scalars and aliases are added at once; a collection start pushes a Frame, and its end pops
    // it and adds the finished value to the new top, or makes it the result when the stack is
    // empty.
    Result<Json> run()
    {
        int documents = 0;
        Json result;
        while (true) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event)) return syntax_error();
            // Frees each event when the iteration ends, including on early returns from TRY.
            struct Guard {
                yaml_event_t* e;
                ~Guard() { yaml_event_delete(e); }
            } guard { &event };
            switch (event.type) {
            case YAML_STREAM_END_EVENT:
                return result;
            case YAML_DOCUMENT_START_EVENT:
                // The second document start fails, so one document or none is accepted; with none,
                // result stays as constructed.
                if (++documents > 1)
                    return fail("Source contains multiple documents; expected a single document" + at_mark(event.start_mark));
                break;
            case YAML_ALIAS_EVENT:
                TRY(alias(reinterpret_cast<const char*>(event.data.alias.anchor), event.start_mark, result));
                break;
            case YAML_SCALAR_EVENT: {
                auto const& s = event.data.scalar;
                Json value = TRY(scalar(event, event.start_mark));
                // A scalar holds no aliases, so its anchor gets no refs.
                if (s.anchor) define_anchor(reinterpret_cast<const char*>(s.anchor), value, {});
                TRY(add(std::move(value), {}, event.start_mark, result));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Depth is checked when a collection opens, against the count already open.
                if (stack_.size() >= static_cast<size_t>(max_nesting))
                    return fail("Nesting is too deep" + at_mark(event.start_mark));
                Frame frame;
                frame.mapping = event.type == YAML_MAPPING_START_EVENT;
                frame.value = frame.mapping ? Json::object() : Json::array();
                auto const* anchor = frame.mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
                if (anchor) frame.anchor = reinterpret_cast<const char*>(anchor);
                if (frame.mapping) frame.keys = std::make_unique<KeyIndex>();
                stack_.push_back(std::move(frame));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                Frame frame = std::move(stack_.back());
                stack_.pop_back();
                // Repeated aliases of one anchor are merged so it counts once in the enclosing
                // anchor's cost.
                std::sort(frame.refs.begin(), frame.refs.end());
                frame.refs.erase(std::unique(frame.refs.begin(), frame.refs.end()), frame.refs.end());
                // The anchor is defined only when its node closes, so an alias inside its own node
                // finds no anchor of that name, or an earlier one. The refs then pass to the
                // parent through add.
                if (!frame.anchor.empty()) define_anchor(frame.anchor, frame.value, frame.refs);
                TRY(add(std::move(frame.value), frame.refs, event.start_mark, result));
                break;
            }
            default:
                break;
            }
        }
    }

private:
    // libyaml's context and problem texts, with the problem position made 1-based by at_mark.
    std::unexpected<Error> syntax_error() const
    {
        std::string message = parser_.problem ? parser_.problem : "invalid YAML";
        if (parser_.context) message = std::string(parser_.context) + ": " + message;
        return fail(message + at_mark(parser_.problem_mark));
    }

    Result<Json> scalar(const yaml_event_t& event, const yaml_mark_t& mark)
    {
        auto const& s = event.data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
        Json out;
        // Only plain scalars are typed, so a quoted '12' or a block scalar stays a string.
        if (tag.empty()) {
            if (s.style == YAML_PLAIN_SCALAR_STYLE && resolve_core(value, out)) return out;
            return Json(value);
        }
        constexpr std::string_view prefix = "tag:yaml.org,2002:";
        // Tags outside the yaml.org namespace keep the text as a string, as do !!str and every
        // standard tag except the four below.
        if (!tag.starts_with(prefix)) return Json(value);
        auto name = tag.substr(prefix.size());
        if (name == "null" || name == "bool" || name == "int" || name == "float") {
            bool ok = resolve_core(value, out);
            // The tag must agree with what the text resolves to: "!!int 1.5" passes because int
            // and float both accept any number, while "!!bool yes" fails.
            bool matches = ok && ((name == "null" && out.is_null()) || (name == "bool" && out.is_bool())
                                  || ((name == "int" || name == "float") && out.is_number()));
            if (!matches) return fail("Invalid value for tag !!" + std::string(name) + at_mark(mark));
            return out;
        }
        return Json(value);
    }

    // Each definition gets a new id; redefining a name points it at the new id, while the old
    // Anchor stays for refs that name it.
    void define_anchor(const std::string& name, const Json& value, std::vector<int> refs)
    {
        anchors_.push_back(Anchor { value, 1, 0, std::move(refs) });
        anchor_ids_[name] = static_cast<int>(anchors_.size() - 1);
    }

    Result<void> alias(const char* name, const yaml_mark_t& mark, Json& result)
    {
        auto it = anchor_ids_.find(name);
        if (it == anchor_ids_.end()) return fail("Aliased anchor not found: " + std::string(name) + at_mark(mark));
        int id = it->second;
        Anchor& anchor = anchors_[static_cast<size_t>(id)];
        anchor.uses += 1;
        // Cost is worked out once, at the first alias, from inner anchors' uses at that moment. A
        // sequence anchor holding 10 aliases of a scalar anchor (uses 11, cost 1) gets cost 11;
        // its aliases reach 22, 33 and 44, and the fourth, at 55, fails.
        if (anchor.cost == 0) {
            int cost = 0;
            for (int ref : anchor.refs) {
                auto const& inner = anchors_[static_cast<size_t>(ref)];
                cost = std::max(cost, inner.uses * inner.cost);
            }
            anchor.cost = anchor.refs.empty() ? 1 : std::max(cost, 1);
        }
        if (static_cast<long>(anchor.uses) * anchor.cost > alias_limit) return fail(alias_message);
        // The alias becomes a full copy of the anchored value; passing its id as a ref lets
        // enclosing anchors count it.
        Json copy = anchor.value;
        return add(std::move(copy), { id }, mark, result);
    }

    // Places a finished node into its parent (or makes it the document).
    Result<void> add(Json value, const std::vector<int>& refs, const yaml_mark_t& mark, Json& result)
    {
        if (stack_.empty()) {
            to_json_value(value);
            result = std::move(value);
            return {};
        }
        Frame& parent = stack_.back();
        // The child's refs join the parent's so an anchor enclosing both accounts for them.
        parent.refs.insert(parent.refs.end(), refs.begin(), refs.end());
        if (!parent.mapping) {
            to_json_value(value);
            parent.value.as_array().push_back(std::move(value));
            return {};
        }
        // A key is held as its JSON string and kind until its value arrives; keys skip
        // to_json_value since key_string has already made them text.
        if (!parent.have_key) {
            parent.key = key_string(value, parent.key_kind);
            parent.key_mark = mark;
            parent.have_key = true;
            return {};
        }
        parent.have_key = false;
        to_json_value(value);
        auto& members = parent.value.as_object();
        // Positions follow insertion order, so a repeated key can replace its earlier member in
        // place.
        auto [position, kind] = parent.keys->find_or_add(parent.key, parent.key_kind, members.size());
        if (position < 0) {
            members.append(std::move(parent.key), std::move(value));
            return {};
        }
        // Same key and same kind, as in "a: 1" then "a: 2", is an error. Keys that only share a
        // spelling, such as 1 and "1", or any Never key, let the later value replace the earlier
        // one at the first position.
        if (kind == parent.key_kind && kind != KeyKind::Never)
            return fail("Map keys must be unique" + at_mark(parent.key_mark));
        (members.begin() + position)->second = std::move(value);
        return {};
    }

    yaml_parser_t parser_;
    std::vector<Frame> stack_;
    std::vector<Anchor> anchors_;
    std::unordered_map<std::string, int> anchor_ids_;
};

// ---- Writer ----

constexpr size_t line_width = 80;
// Implicit keys longer than this are written as explicit "? " keys, which have no length limit.
constexpr size_t implicit_key_limit = 1000;

// Characters that only a double-quoted scalar can carry (as escapes).
bool needs_escape(uint32_t cp)
{
    if (cp == '\t' || cp == '\n') return false;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return true;
    return cp >= 0xD800 && cp <= 0xDFFF;
}

bool has_escapes(std::string_view s)
{
    // Printable ASCII is skipped byte by byte; anything else is decoded as one code point, which
    // moves i past it.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        if (needs_escape(text::next_code_point(s, i))) return true;
    }
    return false;
}

bool can_be_plain(std::string_view s)
{
    if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
    if (s.find_first_of("\n\t") != std::string_view::npos) return false;
    // ": " or " #" inside, or a final ":", would read as a mapping or a comment.
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos || s.back() == ':') return false;
    if (s.starts_with("---") || s.starts_with("...")) return false;
    char first = s.front();
    if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
    // A leading "-", "?" or ":" is an indicator only before a space or the end, so "-x" stays
    // plain but "- x" and "-" do not.
    if ((first == '-' || first == '?' || first == ':') && (s.size() == 1 || s[1] == ' ')) return false;
    if (has_escapes(s)) return false;
    // Text core resolution would type, such as "true", "12", "null" or "~", is quoted so it reads
    // back as a string.
    Json resolved;
    return !resolve_core(s, resolved);
}

std::string double_quoted(std::string_view s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t from = i;
        uint32_t cp = text::next_code_point(s, i);
        char buffer[16];
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case 0: out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case 0x1B: out += "\\e"; continue;
        case 0x85: out += "\\N"; continue;
        case 0x2028: out += "\\L"; continue;
        case 0x2029: out += "\\P"; continue;
        default: break;
        }
        if (!needs_escape(cp)) {
            out.append(s.substr(from, i - from));
            continue;
        }
        if (cp < 0x100) snprintf(buffer, sizeof buffer, "\\x%02X", cp);
        else snprintf(buffer, sizeof buffer, "\\u%04X", cp);
        out += buffer;
    }
    return out + "\"";
}

std::string quoted(std::string_view s)
{
    // Single quotes are used only for text with a double quote, no single quote and nothing to
    // escape, so say "hi" becomes 'say "hi"'.
    if (has_escapes(s) || s.find('\n') != std::string_view::npos) return double_quoted(s);
    if (s.find('"') != std::string_view::npos && s.find('\'') == std::string_view::npos) return "'" + std::string(s) + "'";
    return double_quoted(s);
}

// Breaks a one-line scalar at single spaces so lines stay within the width; each break reads back as a space.
std::string fold(const std::string& written, size_t start_column, size_t indent)
{
    if (start_column + written.size() <= line_width) return written;
    std::string out;
    size_t line_start = 0, column = start_column, last_break = std::string::npos;
    // A break point is a lone space between non-spaces, not after a backslash, and not before a
    // character that could open an indicator, comment or quote on the continuation line.
    auto can_break = [&](size_t i) {
        if (written[i] != ' ' || i == 0 || i + 1 >= written.size()) return false;
        char before = written[i - 1], after = written[i + 1];
        if (before == ' ' || after == ' ' || before == '\\') return false;
        return std::string_view("#-?:'\"").find(after) == std::string_view::npos;
    };
    for (size_t i = 0; i < written.size(); ++i) {
        if (can_break(i)) {
            // last_break is the latest break point that still fits. When a break point would
            // overflow, the line is cut at last_break and the current point becomes the next
            // candidate if it fits the new line. Without an earlier break point the line stays
            // overlong.
            if (column + (i - line_start) > line_width && last_break != std::string::npos) {
                out.append(written, line_start, last_break - line_start);
                out += '\n';
                out.append(indent, ' ');
                line_start = last_break + 1;
                column = indent;
                last_break = std::string::npos;
                if (column + (i - line_start) <= line_width) last_break = i;
                continue;
            }
            last_break = i;
        }
    }
    // The text after the last candidate is checked the same way once the scan ends.
    if (column + (written.size() - line_start) > line_width && last_break != std::string::npos) {
        out.append(written, line_start, last_break - line_start);
        out += '\n';
        out.append(indent, ' ');
        line_start = last_break + 1;
    }
    out.append(written, line_start, std::string::npos);
    return out;
}

bool can_be_literal(std::string_view s)
{
    // Only multi-line text with nothing to escape and something besides whitespace becomes a
    // literal block.
    if (s.find('\n') == std::string_view::npos || has_escapes(s)) return false;
    return s.find_first_not_of(" \n\t") != std::string_view::npos;
}

std::string literal(std::string_view s, size_t content_column)
{
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n')
        ++trailing;
    std::string out = "|";
    // A leading space or blank line would mislead the reader's indentation detection, so indicator
    // 2 states that content sits two columns past the enclosing indentation.
    if (s.front() == ' ' || s.front() == '\n') out += '2';
    // Chomping follows the trailing line feeds: none gives "|-", one gives "|", more give "|+".
    // For "a\nb\n" at content column 2 the result is "|", "  a", "  b"; the caller adds the final
    // line feed.
    out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
    std::string_view body = s.substr(0, s.size() - (trailing ? 1 : 0));
    size_t from = 0;
    while (true) {
        size_t end = body.find('\n', from);
        std::string_view line = body.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        out += '\n';
        // Empty lines get no indentation, so no trailing spaces are written.
        if (!line.empty()) {
            out.append(content_column, ' ');
            out.append(line);
        }
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return out;
}

// A scalar as written after its indicator; `column` is where it starts, `content_column` where
// continuation lines go. No final line feed.
std::string scalar_text(const Json& value, size_t column, size_t content_column)
{
    switch (value.type()) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return value.as_bool() ? "true" : "false";
    case Json::Type::Number: {
        double n = value.as_number();
        if (std::isnan(n)) return ".nan";
        if (std::isinf(n)) return n > 0 ? ".inf" : "-.inf";
        return json::number_to_string(n);
    }
    default: break;
    }
    auto const& s = value.as_string();
    // Plain and quoted forms are folded to the width; a literal block keeps its own lines.
    if (can_be_plain(s)) return fold(s, column, content_column);
    if (can_be_literal(s)) return literal(s, content_column);
    return fold(quoted(s), column, content_column);
}

std::string key_text(const std::string& key)
{
    // Keys are never folded or written as blocks; a key with a line feed fails can_be_plain and is
    // double-quoted.
    if (can_be_plain(key)) return key;
    return quoted(key);
}

// Builds the text in out. column is the current collection's indentation; inline_first means the
// first entry continues a line already holding "- " and takes no indentation.
class Writer {
public:
    std::string out;

    void document(const Json& value)
    {
        if (value.is_object() && !value.as_object().empty()) mapping(value.as_object(), 0, false);
        else if (value.is_array() && !value.as_array().empty()) sequence(value.as_array(), 0, false);
        else if (value.is_object()) out += "{}\n";
        else if (value.is_array()) out += "[]\n";
        else out += scalar_text(value, 0, 2) + "\n";
    }

private:
    void mapping(const JsonObject& object, size_t column, bool inline_first)
    {
        bool first = true;
        auto write_member = [&](const std::string& key, const Json& value) {
            if (!(first && inline_first)) out.append(column, ' ');
            first = false;
            std::string k = key_text(key);
            // The explicit form puts ":" on the next line at the mapping's column.
            if (k.size() > implicit_key_limit) {
                out += "? " + k + "\n";
                out.append(column, ' ');
                out += ':';
                after_indicator(value, column, column + 1);
            } else {
                out += k;
                out += ':';
                after_indicator(value, column, column + k.size() + 1);
            }
        };
        // Members in the order a JavaScript object enumerates them: array indices first.
        std::vector<std::pair<uint64_t, const JsonMember*>> indices;
        for (auto const& member : object)
            if (json::is_array_index(member.first)) indices.emplace_back(std::stoull(member.first), &member);
        // Keys b, 10, a, 2 are written as 2, 10, b, a.
        std::sort(indices.begin(), indices.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        for (auto const& [index, member] : indices) write_member(member->first, member->second);
        for (auto const& member : object)
            if (!json::is_array_index(member.first)) write_member(member.first, member.second);
    }

    void sequence(const JsonArray& items, size_t column, bool inline_first)
    {
        bool first = true;
        for (auto const& item : items) {
            if (!(first && inline_first)) out.append(column, ' ');
            first = false;
            out += '-';
            // A non-empty nested collection starts on the dash's line with entries two columns in;
            // scalars and empty collections follow the dash, with used = column + 1.
            if (item.is_object() && !item.as_object().empty()) {
                out += ' ';
                mapping(item.as_object(), column + 2, true);
            } else if (item.is_array() && !item.as_array().empty()) {
                out += ' ';
                sequence(item.as_array(), column + 2, true);
            } else {
                scalar_or_empty(item, column, column + 1);
            }
        }
    }

    // What follows "key:" (at the mapping's `column`); `used` is the width of the line so far.
    void after_indicator(const Json& value, size_t column, size_t used)
    {
        // Non-empty collections go on the following lines, indented two past the key.
        if (value.is_object() && !value.as_object().empty()) {
            out += '\n';
            mapping(value.as_object(), column + 2, false);
        } else if (value.is_array() && !value.as_array().empty()) {
            out += '\n';
            sequence(value.as_array(), column + 2, false);
        } else {
            scalar_or_empty(value, column, used);
        }
    }

    void scalar_or_empty(const Json& value, size_t column, size_t used)
    {
        // Empty collections use flow form, as block style has no empty spelling; a scalar starts
        // one space after used and continues two columns past column.
        if (value.is_object()) out += " {}\n";
        else if (value.is_array()) out += " []\n";
        else out += ' ' + scalar_text(value, used + 1, column + 2) + '\n';
    }
};

}

Result<Json> parse_yaml(std::string_view text)
{
    Composer composer(text);
    return composer.run();
}

// Counts levels of arrays and objects (a scalar is 0, [[1]] is 2). limit drops per level and
// returns 1 once negative, so the walk stops one level past the limit and reports limit + 2, which
// still exceeds max_nesting.
static int nesting(const Json& value, int limit)
{
    if (limit < 0) return 1;
    int deepest = 0;
    if (value.is_array())
        for (auto const& item : value.as_array()) deepest = std::max(deepest, nesting(item, limit - 1));
    else if (value.is_object())
        for (auto const& [key, item] : value.as_object()) deepest = std::max(deepest, nesting(item, limit - 1));
    else
        return 0;
    return deepest + 1;
}

// YAML text is Unicode: a lone surrogate has no spelling a YAML reader accepts, so writing one would give
// a document that cannot be read back.
bool holds_lone_surrogate(const Json& value)
{
    if (value.is_string()) return textutil::has_lone_surrogate(value.as_string());
    if (value.is_array())
        return std::any_of(value.as_array().begin(), value.as_array().end(), holds_lone_surrogate);
    if (value.is_object())
        return std::any_of(value.as_object().begin(), value.as_object().end(), [](auto const& member) {
            // Keys are written as text too, so they are checked as well.
            return textutil::has_lone_surrogate(member.first) || holds_lone_surrogate(member.second);
        });
    return false;
}

Result<std::string> write_yaml(const Json& value)
{
    // Both checks cover the whole value before writing starts, so a failure yields no partial
    // text.
    if (nesting(value, max_nesting) > max_nesting) return fail("Nesting is too deep for YAML output");
    if (holds_lone_surrogate(value)) return fail("YAML cannot hold a lone surrogate");
    Writer writer;
    writer.document(value);
    return std::move(writer.out);
}

Result<Json> yaml_parse(const Args& args) { return parse_yaml(args.text()); }

// The input is strict JSON; the YAML text comes back as a Json string.
Result<Json> yaml_stringify(const Args& args)
{
    auto value = TRY(Json::parse(args.text()));
    return Json(TRY(write_yaml(value)));
}

}
