#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>
#include <libfyaml.h>

#include "common/text.h"
#include "ops/data/formats.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"
#include "ops/support/decimal.h"
#include "ops/support/text.h"

namespace larkspan::ops {

namespace {

constexpr int alias_limit = 50;
constexpr char alias_message[] = "Excessive alias count indicates a resource exhaustion attack";

// Core-schema resolution of a plain scalar. Returns false when the text is a string.
bool resolve_core(std::string_view s, Json& out)
{
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        out = Json(nullptr);
        return true;
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        out = Json(s[0] == 't' || s[0] == 'T');
        return true;
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        int base = s[1] == 'o' ? 8 : 16;
        double value = 0;
        for (char c : s.substr(2)) {
            int d = ascii::hex_value(static_cast<unsigned char>(c));
            if (d < 0 || d >= base) return false;
            value = value * base + d;
        }
        out = Json(value);
        return true;
    }
    std::string_view rest = s;
    bool negative = ascii::take_sign(rest);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        out = Json(negative ? -INFINITY : INFINITY);
        return true;
    }
    if (rest.size() == s.size() && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) {
        out = Json(static_cast<double>(NAN));
        return true;
    }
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
    out = Json(decimal_value(s));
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

// A position in the text, counted from 0 as libfyaml counts (lines, and code points within a line);
// line -1 when unknown (an empty node has no token to take it from).
struct Mark {
    int line = -1;
    int column = 0;
    bool known() const { return line >= 0; }
};

struct Anchor {
    Json value;
    int uses = 1; // the anchored node itself counts as its first use
    int cost = 0; // computed at the first alias use
    std::vector<int> refs;
};

struct Frame {
    bool mapping = false;
    Json value;
    std::string anchor;
    std::vector<int> refs; // anchors whose aliases occur inside this node
    // Mappings: the pending key.
    bool have_key = false;
    std::string key;
    KeyKind key_kind = KeyKind::String;
    Mark key_mark;
    Mark start;
    // A single pair inside a flow sequence ("[ a: b ]"): the line of its ":", which its key may not leave.
    int pair_line = -1;
    std::unique_ptr<KeyIndex> keys;
};

std::string flow_text(const Json& value);

// The string form a non-string key takes in JSON.
std::string key_string(const Json& key, KeyKind& kind)
{
    switch (key.type()) {
    case Json::Type::String: kind = KeyKind::String; return key.as_string();
    case Json::Type::Number:
        kind = std::isnan(key.as_number()) ? KeyKind::Never : KeyKind::Number;
        return json::number_to_string(key.as_number());
    case Json::Type::Bool: kind = KeyKind::Bool; return key.as_bool() ? "true" : "false";
    case Json::Type::Null: kind = KeyKind::Null; return "null";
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
    return key_string(value, kind);
}

// Values that JSON cannot carry become what JSON serialisation makes of them.
void to_json_value(Json& value)
{
    if (value.is_number() && !std::isfinite(value.as_number())) value = Json(nullptr);
}

std::string at_mark(Mark mark)
{
    return " at line " + std::to_string(std::max(mark.line, 0) + 1) + ", column " + std::to_string(mark.column + 1);
}

Mark mark_of(const fy_mark* mark, int back = 0)
{
    if (!mark) return {};
    return { mark->line, std::max(0, mark->column - back) };
}

// libfyaml marks an anchor, an alias and a quoted scalar after its indicator character; messages point at
// the indicator, where the node starts.
Mark node_start(fy_event* event)
{
    const fy_mark* best = nullptr;
    int back = 0;
    auto consider = [&](fy_token* token, int indicator) {
        const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
        if (mark && (!best || mark->input_pos - indicator < best->input_pos - back)) {
            best = mark;
            back = indicator;
        }
    };
    consider(fy_event_get_anchor_token(event), 1);
    consider(fy_event_get_tag_token(event), 0);
    fy_token* token = fy_event_get_token(event);
    int quote = 0;
    if (event->type == FYET_SCALAR) {
        auto style = fy_token_scalar_style(token);
        quote = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED ? 1 : 0;
    }
    consider(token, event->type == FYET_ALIAS ? 1 : quote);
    if (!best) return mark_of(fy_event_start_mark(event));
    return mark_of(best, back);
}

// A pair inside a flow sequence starts a mapping without a "{": libfyaml gives it an empty token at the ":".
bool is_flow_pair(fy_event* event)
{
    fy_token* token = event->mapping_start.mapping_start;
    if (!token || fy_token_get_type(token) != FYTT_FLOW_MAPPING_START) return false;
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    return start && end && start->input_pos == end->input_pos;
}

std::string_view token_text(fy_token* token)
{
    size_t length = 0;
    const char* text = token ? fy_token_get_text(token, &length) : nullptr;
    return text ? std::string_view(text, length) : std::string_view();
}

struct ParserDeleter {
    void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};
struct DiagDeleter {
    void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};

// Each event goes back to its parser on every path.
class Event {
public:
    Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) { }
    ~Event() { fy_parser_event_free(parser_, event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    fy_event* get() const { return event_; }

private:
    fy_parser* parser_;
    fy_event* event_;
};

class Composer {
public:
    explicit Composer(std::string_view text) : text_(text)
    {
        // Diagnostics are collected, never printed: the first error becomes the operation's message.
        // Warnings (a newer %YAML 1.x, a reserved directive) have no place in the result and are dropped.
        fy_diag_cfg diag_cfg;
        fy_diag_cfg_default(&diag_cfg);
        diag_cfg.fp = nullptr;
        diag_cfg.output_fn = &Composer::diagnostic;
        diag_cfg.user = this;
        diag_cfg.level = FYET_ERROR;
        diag_cfg.colorize = false;
        diag_cfg.show_source = diag_cfg.show_position = diag_cfg.show_type = diag_cfg.show_module = false;
        diag_.reset(fy_diag_create(&diag_cfg));
        if (!diag_) return;
        fy_diag_set_collect_errors(diag_.get(), true);
        fy_parse_cfg cfg {};
        // Duplicate keys and nesting depth are the composer's to judge, with its own messages.
        cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE
                                                    | FYPCF_ALLOW_DUPLICATE_KEYS | FYPCF_DISABLE_DEPTH_LIMIT);
        cfg.diag = diag_.get();
        parser_.reset(fy_parser_create(&cfg));
        if (parser_ && fy_parser_set_string(parser_.get(), text_.data(), text_.size()) != 0) parser_.reset();
    }

    Result<Json> run()
    {
        if (!parser_) return fail("YAML parser could not be created");
        int documents = 0;
        bool implicit_start = false; // the first document began without "---": no directive may precede it
        bool several = false;        // a second document began without a "---" to point at
        Json result;
        while (fy_event* raw = fy_parser_parse(parser_.get())) {
            Event event(parser_.get(), raw);
            fy_event* e = event.get();
            if (const fy_mark* mark = fy_event_start_mark(e)) {
                last_ = mark_of(mark);
                if (several) return several_documents(last_);
                if (implicit_start) {
                    implicit_start = false;
                    if (Mark directive = directive_before(mark->input_pos); directive.known())
                        return fail("Directives must be followed by a document start \"---\"" + at_mark(last_));
                }
            }
            switch (e->type) {
            case FYET_DOCUMENT_START:
                if (++documents > 1) {
                    if (const fy_mark* mark = fy_event_start_mark(e)) return several_documents(mark_of(mark));
                    several = true;
                } else {
                    implicit_start = !e->document_start.document_start;
                }
                break;
            case FYET_ALIAS:
                TRY(alias(token_text(e->alias.anchor), node_start(e), result));
                break;
            case FYET_SCALAR: {
                Json value = TRY(scalar(e));
                if (e->scalar.anchor) define_anchor(token_text(e->scalar.anchor), value, {});
                TRY(add(std::move(value), {}, { e, {} }, result));
                break;
            }
            case FYET_SEQUENCE_START:
            case FYET_MAPPING_START: {
                if (stack_.size() >= static_cast<size_t>(max_nesting)) return fail("Nesting is too deep" + at_mark(node_start(e)));
                Frame frame;
                frame.mapping = e->type == FYET_MAPPING_START;
                frame.value = frame.mapping ? Json::object() : Json::array();
                if (fy_token* anchor = fy_event_get_anchor_token(e)) frame.anchor = token_text(anchor);
                if (frame.mapping) frame.keys = std::make_unique<KeyIndex>();
                frame.start = node_start(e);
                if (frame.mapping && is_flow_pair(e)) frame.pair_line = frame.start.line;
                stack_.push_back(std::move(frame));
                break;
            }
            case FYET_SEQUENCE_END:
            case FYET_MAPPING_END: {
                Frame frame = std::move(stack_.back());
                stack_.pop_back();
                std::sort(frame.refs.begin(), frame.refs.end());
                frame.refs.erase(std::unique(frame.refs.begin(), frame.refs.end()), frame.refs.end());
                if (!frame.anchor.empty()) define_anchor(frame.anchor, frame.value, frame.refs);
                TRY(add(std::move(frame.value), frame.refs, { nullptr, frame.start }, result));
                break;
            }
            default:
                break;
            }
        }
        if (fy_parser_get_stream_error(parser_.get()) || fy_diag_got_error(diag_.get()) || !printed_.empty())
            return syntax_error();
        if (several) return several_documents(end_of_text());
        if (documents == 0)
            if (Mark directive = directive_before(text_.size()); directive.known())
                return fail("Directives must be followed by a document" + at_mark(directive));
        return result;
    }

private:
    // Errors libfyaml prints instead of collecting (an unsupported %YAML version): the first one is kept.
    static void diagnostic(fy_diag*, void* user, const char* text, size_t length)
    {
        auto* self = static_cast<Composer*>(user);
        if (self->printed_done_) return;
        self->printed_.append(text, length);
        if (self->printed_.find('\n') != std::string::npos) self->printed_done_ = true;
    }

    static std::unexpected<Error> several_documents(Mark mark)
    {
        return fail("Source contains multiple documents; expected a single document" + at_mark(mark));
    }

    Mark position(size_t end) const
    {
        Mark mark { 0, 0 };
        for (size_t i = 0; i < end && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++mark.line;
                mark.column = 0;
            } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                ++mark.column;
            }
        }
        return mark;
    }

    Mark end_of_text() const { return position(text_.size()); }

    // The first line before `end` that is a directive ("%" at the start of a line, after a byte order mark
    // on the first). Before the first document's content nothing else can start with "%".
    Mark directive_before(size_t end) const
    {
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        size_t first = text_.starts_with(bom) ? bom.size() : 0;
        for (size_t i = first; i < end && i < text_.size(); ++i)
            if (text_[i] == '%' && (i == first || text_[i - 1] == '\n')) return position(i);
        return {};
    }

    // The first error libfyaml reported; its diagnostics count lines and columns from 1.
    std::unexpected<Error> syntax_error() const
    {
        void* iterator = nullptr;
        while (fy_diag_error* error = fy_diag_errors_iterate(diag_.get(), &iterator)) {
            if (error->type < FYET_ERROR) continue;
            std::string message = error->msg && *error->msg ? error->msg : "invalid YAML";
            if (error->line > 0) return fail(message + at_mark({ error->line - 1, std::max(0, error->column - 1) }));
            if (error->fyt) return fail(message + at_mark(mark_of(fy_token_start_mark(error->fyt))));
            return fail(message + at_mark(last_.known() ? last_ : end_of_text()));
        }
        std::string_view printed = printed_;
        if (printed.starts_with("[ERR]: ")) printed.remove_prefix(7);
        while (!printed.empty() && (printed.back() == '\n' || printed.back() == ' ')) printed.remove_suffix(1);
        return fail((printed.empty() ? std::string("invalid YAML") : std::string(printed)) + at_mark(last_.known() ? last_ : Mark { 0, 0 }));
    }

    Result<Json> scalar(fy_event* e)
    {
        std::string_view value = token_text(e->scalar.value);
        Json out;
        if (!e->scalar.tag) {
            if (fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN && resolve_core(value, out)) return out;
            return Json(value);
        }
        std::string_view tag = token_text(e->scalar.tag);
        constexpr std::string_view prefix = "tag:yaml.org,2002:";
        if (!tag.starts_with(prefix)) return Json(value);
        auto name = tag.substr(prefix.size());
        if (name == "null" || name == "bool" || name == "int" || name == "float") {
            bool ok = resolve_core(value, out);
            bool matches = ok && ((name == "null" && out.is_null()) || (name == "bool" && out.is_bool())
                                  || ((name == "int" || name == "float") && out.is_number()));
            if (!matches) return fail("Invalid value for tag !!" + std::string(name) + at_mark(node_start(e)));
            return out;
        }
        return Json(value);
    }

    void define_anchor(std::string_view name, const Json& value, std::vector<int> refs)
    {
        anchors_.push_back(Anchor { value, 1, 0, std::move(refs) });
        anchor_ids_[std::string(name)] = static_cast<int>(anchors_.size() - 1);
    }

    Result<void> alias(std::string_view name, Mark mark, Json& result)
    {
        auto it = anchor_ids_.find(std::string(name));
        if (it == anchor_ids_.end()) return fail("Aliased anchor not found: " + std::string(name) + at_mark(mark));
        int id = it->second;
        Anchor& anchor = anchors_[static_cast<size_t>(id)];
        anchor.uses += 1;
        if (anchor.cost == 0) {
            int cost = 0;
            for (int ref : anchor.refs) {
                auto const& inner = anchors_[static_cast<size_t>(ref)];
                cost = std::max(cost, inner.uses * inner.cost);
            }
            anchor.cost = anchor.refs.empty() ? 1 : std::max(cost, 1);
        }
        if (static_cast<long>(anchor.uses) * anchor.cost > alias_limit) return fail(alias_message);
        Json copy = anchor.value;
        return add(std::move(copy), { id }, { nullptr, mark }, result);
    }

    // Where a node starts: read from its scalar event only when needed (for a key), else already known.
    struct Start {
        fy_event* event;
        Mark mark;
        Mark get() const { return event ? node_start(event) : mark; }
    };

    // Places a finished node into its parent (or makes it the document).
    Result<void> add(Json value, const std::vector<int>& refs, Start start, Json& result)
    {
        if (stack_.empty()) {
            to_json_value(value);
            result = std::move(value);
            return {};
        }
        Frame& parent = stack_.back();
        parent.refs.insert(parent.refs.end(), refs.begin(), refs.end());
        if (!parent.mapping) {
            to_json_value(value);
            parent.value.as_array().push_back(std::move(value));
            return {};
        }
        if (!parent.have_key) {
            parent.key = key_string(value, parent.key_kind);
            parent.key_mark = start.get();
            if (parent.pair_line >= 0 && parent.key_mark.known() && parent.key_mark.line != parent.pair_line)
                return fail("Implicit keys of flow sequence pairs must be on a single line" + at_mark(parent.key_mark));
            parent.have_key = true;
            return {};
        }
        parent.have_key = false;
        to_json_value(value);
        auto& members = parent.value.as_object();
        auto [position, kind] = parent.keys->find_or_add(parent.key, parent.key_kind, members.size());
        if (position < 0) {
            members.append(std::move(parent.key), std::move(value));
            return {};
        }
        if (kind == parent.key_kind && kind != KeyKind::Never) {
            // An empty key has no token: point at its value, or at the last place known.
            Mark mark = parent.key_mark.known() ? parent.key_mark : start.get();
            return fail("Map keys must be unique" + at_mark(mark.known() ? mark : last_));
        }
        (members.begin() + position)->second = std::move(value);
        return {};
    }

    std::string_view text_;
    std::unique_ptr<fy_diag, DiagDeleter> diag_;
    std::unique_ptr<fy_parser, ParserDeleter> parser_;
    std::string printed_;
    bool printed_done_ = false;
    Mark last_; // the start of the latest event that has one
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
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos || s.back() == ':') return false;
    if (s.starts_with("---") || s.starts_with("...")) return false;
    char first = s.front();
    if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
    if ((first == '-' || first == '?' || first == ':') && (s.size() == 1 || s[1] == ' ')) return false;
    if (has_escapes(s)) return false;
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
    auto can_break = [&](size_t i) {
        if (written[i] != ' ' || i == 0 || i + 1 >= written.size()) return false;
        char before = written[i - 1], after = written[i + 1];
        if (before == ' ' || after == ' ' || before == '\\') return false;
        return std::string_view("#-?:'\"").find(after) == std::string_view::npos;
    };
    for (size_t i = 0; i < written.size(); ++i) {
        if (can_break(i)) {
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
    if (s.find('\n') == std::string_view::npos || has_escapes(s)) return false;
    return s.find_first_not_of(" \n\t") != std::string_view::npos;
}

std::string literal(std::string_view s, size_t content_column)
{
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n')
        ++trailing;
    std::string out = "|";
    if (s.front() == ' ' || s.front() == '\n') out += '2';
    out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
    std::string_view body = s.substr(0, s.size() - (trailing ? 1 : 0));
    size_t from = 0;
    while (true) {
        size_t end = body.find('\n', from);
        std::string_view line = body.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        out += '\n';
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
    if (can_be_plain(s)) return fold(s, column, content_column);
    if (can_be_literal(s)) return literal(s, content_column);
    return fold(quoted(s), column, content_column);
}

std::string key_text(const std::string& key)
{
    if (can_be_plain(key)) return key;
    return quoted(key);
}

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
        if (value.is_object()) out += " {}\n";
        else if (value.is_array()) out += " []\n";
        else out += ' ' + scalar_text(value, used + 1, column + 2) + '\n';
    }
};

// ---- Shortcut for plain block documents ----

// The block documents YAML writers produce (this one's included): mappings and sequences in block style,
// plain scalars (also over several lines), double-quoted scalars without escapes, "[]" and "{}", and literal
// or folded block scalars with clip or strip chomping. They are read line by line without the event
// parser, which costs most of the time on large input. Anything outside that subset, and anything the
// shortcut is not sure is valid, is left to the full parser, which also words every error: the shortcut
// never refuses input itself.
class BlockReader {
public:
    explicit BlockReader(std::string_view text) : text_(text) { }

    // The value, or nothing when the full parser must decide.
    std::optional<Json> read()
    {
        if (!plain_text()) return {};
        load(0);
        skip_blank_lines();
        if (at_end() || line_.indent != 0) return {};
        Json root;
        if (!node(line_.begin, 0, root)) return {};
        skip_blank_lines();
        if (!at_end()) return {};
        return root;
    }

private:
    struct Line {
        size_t begin = 0;  // first byte of the line
        size_t end = 0;    // its line feed, or the end of the text
        size_t indent = 0; // leading spaces
        bool blank() const { return begin + indent == end; }
    };

    // Only LF line breaks, no tabs or other controls, no byte order mark, line separators, non-characters
    // or lone surrogates, and well-formed UTF-8: what is left needs no special rules.
    bool plain_text() const
    {
        auto const* p = reinterpret_cast<const unsigned char*>(text_.data());
        size_t n = text_.size();
        for (size_t i = 0; i < n;) {
            unsigned char c = p[i];
            if (c < 0x80) {
                if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
                ++i;
                continue;
            }
            size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (length == 0 || c > 0xF4 || i + length > n) return false;
            for (size_t k = 1; k < length; ++k)
                if ((p[i + k] & 0xC0) != 0x80) return false;
            unsigned char d = p[i + 1];
            if (c == 0xC2 && d < 0xA0) return false;                                   // C1 controls
            if (c == 0xE0 && d < 0xA0) return false;                                   // overlong
            if (c == 0xED && d >= 0xA0) return false;                                  // surrogates
            if (c == 0xF0 && d < 0x90) return false;                                   // overlong
            if (c == 0xF4 && d >= 0x90) return false;                                  // beyond U+10FFFF
            if (c == 0xE2 && d == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return false; // U+2028, U+2029
            if (c == 0xEF && ((d == 0xBB && p[i + 2] == 0xBF) || (d == 0xBF && p[i + 2] >= 0xBE))) return false;
            i += length;
        }
        return true;
    }

    void load(size_t begin)
    {
        line_.begin = begin;
        size_t end = begin < text_.size() ? text_.find('\n', begin) : std::string_view::npos;
        line_.end = end == std::string_view::npos ? text_.size() : end;
        size_t i = begin;
        while (i < line_.end && text_[i] == ' ')
            ++i;
        line_.indent = i - begin;
    }
    bool at_end() const { return line_.begin >= text_.size(); }
    void next_line() { load(line_.end < text_.size() ? line_.end + 1 : text_.size()); }
    void skip_blank_lines()
    {
        while (!at_end() && line_.blank())
            next_line();
    }
    // The rest of the current line from `at`, without trailing spaces.
    std::string_view rest(size_t at) const
    {
        std::string_view s = text_.substr(at, line_.end - at);
        while (!s.empty() && s.back() == ' ')
            s.remove_suffix(1);
        return s;
    }

    static bool indicator(char c) { return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos; }
    static bool entry_at(std::string_view s) { return s.starts_with("- ") || s == "-"; }
    // The length of a "key:" at the start of `s`, or 0 when `s` holds no mapping key.
    static size_t key_length(std::string_view s)
    {
        size_t colon = s.find(':');
        while (colon != std::string_view::npos && colon + 1 < s.size() && s[colon + 1] != ' ')
            colon = s.find(':', colon + 1);
        return colon == std::string_view::npos ? 0 : colon;
    }

    // A block collection whose first entry starts at `at` on the current line; `indent` is its column.
    bool node(size_t at, int depth, Json& out)
    {
        if (depth >= max_nesting) return false;
        std::string_view s = rest(at);
        size_t indent = at - line_.begin;
        if (entry_at(s)) return sequence(at, indent, depth, out);
        if (key_length(s) > 0) return mapping(at, indent, depth, out);
        return false;
    }

    bool sequence(size_t at, size_t indent, int depth, Json& out)
    {
        out = Json::array();
        auto& items = out.as_array();
        items.reserve(std::min<size_t>(last_size(depth, false), 256));
        while (true) {
            std::string_view s = rest(at);
            Json item;
            if (s == "-") {
                next_line();
                if (!nested_value(Holder::Sequence, indent, depth, item)) return false;
            } else {
                if (s.size() > 2 && s[2] == ' ') return false;
                if (!inline_value(at + 2, indent, depth, item)) return false;
            }
            items.push_back(std::move(item));
            skip_blank_lines();
            if (at_end() || line_.indent < indent || (line_.indent == indent && !entry_at(rest(line_.begin + indent)))) {
                last_size(depth, false) = items.size();
                return true;
            }
            if (line_.indent > indent) return false;
            at = line_.begin + indent;
        }
    }

    // Whether `name` is already a key of `members`: a scan while the mapping is small, an index after.
    static bool repeated(const JsonObject& members, const std::string& name, std::unique_ptr<KeyIndex>& index)
    {
        constexpr size_t scan_limit = 16;
        if (!index) {
            for (auto const& member : members)
                if (member.first == name) return true;
            if (members.size() < scan_limit) return false;
            index = std::make_unique<KeyIndex>();
            size_t position = 0;
            for (auto const& member : members) index->find_or_add(member.first, KeyKind::String, position++);
        }
        return index->find_or_add(name, KeyKind::String, members.size()).first >= 0;
    }

    // Collections at the same depth tend to have the same size (every record's "address"), so the size
    // last seen there is reserved up front.
    size_t& last_size(int depth, bool mapping)
    {
        size_t slot = static_cast<size_t>(depth) * 2 + (mapping ? 1 : 0);
        if (slot >= last_sizes_.size()) last_sizes_.resize(slot + 1, 0);
        return last_sizes_[slot];
    }

    bool mapping(size_t at, size_t indent, int depth, Json& out)
    {
        out = Json::object();
        auto& members = out.as_object();
        members.reserve(std::min<size_t>(last_size(depth, true), 256));
        std::unique_ptr<KeyIndex> keys;
        while (true) {
            std::string_view s = rest(at);
            size_t length = key_length(s);
            if (length == 0) return false;
            std::string_view key = s.substr(0, length);
            if (key.size() > implicit_key_limit || key.back() == ' ' || indicator(key.front())
                || key.find(':') != std::string_view::npos || key.find(" #") != std::string_view::npos)
                return false;
            Json resolved;
            KeyKind kind = KeyKind::String;
            std::string name = resolve_core(key, resolved) ? key_string(resolved, kind) : std::string(key);
            // A repeated key is an error the full parser words.
            if (repeated(members, name, keys)) return false;
            Json value;
            size_t value_at = at + length + 1;
            while (value_at < line_.end && text_[value_at] == ' ')
                ++value_at;
            if (value_at >= line_.end) {
                next_line();
                if (!nested_value(Holder::Mapping, indent, depth, value)) return false;
            } else {
                std::string_view v = rest(value_at);
                if (entry_at(v) || key_length(v) > 0) return false;
                if (!inline_value(value_at, indent, depth, value)) return false;
            }
            members.append(std::move(name), std::move(value));
            skip_blank_lines();
            if (at_end() || line_.indent < indent) {
                last_size(depth, true) = members.size();
                return true;
            }
            if (line_.indent > indent) return false;
            at = line_.begin + indent;
            if (entry_at(rest(at))) return false;
        }
    }

    enum class Holder : char { Sequence, Mapping };

    // The value of an entry or key that ends its line: a collection on the following lines, or null.
    bool nested_value(Holder holder, size_t parent, int depth, Json& out)
    {
        skip_blank_lines();
        if (at_end() || line_.indent <= parent) {
            // A sequence at a key's own column belongs to the key; that form is left to the full parser.
            if (holder == Holder::Mapping && !at_end() && line_.indent == parent && entry_at(rest(line_.begin + parent)))
                return false;
            out = Json(nullptr);
            return true;
        }
        return node(line_.begin + line_.indent, depth + 1, out);
    }

    // A value after "- " or "key: " on the current line; `parent` is the column of the collection holding it.
    bool inline_value(size_t at, size_t parent, int depth, Json& out)
    {
        std::string_view s = rest(at);
        if (s.empty()) return false;
        char first = s.front();
        if (first != '"' && (entry_at(s) || key_length(s) > 0)) return node(at, depth + 1, out);
        if (first == '"') {
            size_t close = s.find('"', 1);
            if (close != s.size() - 1 || s.find('\\') != std::string_view::npos) return false;
            out = Json(s.substr(1, close - 1));
            next_line();
            return true;
        }
        if (s == "[]" || s == "{}") {
            out = first == '[' ? Json::array() : Json::object();
            next_line();
            return true;
        }
        if (s == "|" || s == "|-" || s == ">" || s == ">-") return block_scalar(parent, first == '|', s.size() == 2, out);
        if (first == '[') return flow_sequence(s, depth, out);
        if (indicator(first) && first != '-') return false;
        return plain(s, parent, out);
    }

    // A flow sequence of plain scalars that opens and closes on this line ("tags: [a, b, c]", common in
    // records). Anything else inside the brackets (quotes, pairs, comments, nesting, empty entries, other
    // indicators) is left to the full parser.
    bool flow_sequence(std::string_view s, int depth, Json& out)
    {
        if (depth + 1 >= max_nesting || s.size() < 2 || s.back() != ']') return false;
        std::string_view inner = s.substr(1, s.size() - 2);
        if (inner.find_first_of("[]{}:#\"'") != std::string_view::npos) return false;
        out = Json::array();
        auto& items = out.as_array();
        while (true) {
            size_t comma = inner.find(',');
            std::string_view item = inner.substr(0, comma);
            while (!item.empty() && item.front() == ' ')
                item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ')
                item.remove_suffix(1);
            bool last = comma == std::string_view::npos;
            // "[a, b, ]" ends with an empty entry the flow syntax allows; "[a, , b]" and "[ ]" are other cases.
            if (item.empty()) {
                if (!last || items.empty()) return false;
                break;
            }
            if (indicator(item.front()) && !(item.front() == '-' && item.size() > 1 && item[1] != ' ')) return false;
            Json value;
            if (resolve_core(item, value)) to_json_value(value);
            else value = Json(item);
            items.push_back(std::move(value));
            if (last) break;
            inner.remove_prefix(comma + 1);
        }
        next_line();
        return true;
    }

    static bool plain_line(std::string_view s)
    {
        return !s.empty() && s.back() != ':' && s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
    }

    // A plain scalar from `first` on, continued on following lines indented deeper than `parent`.
    bool plain(std::string_view first, size_t parent, Json& out)
    {
        if (!plain_line(first)) return false;
        std::string text(first);
        next_line();
        while (!at_end()) {
            if (line_.blank()) {
                // An empty line inside a plain scalar folds to a line break; left to the full parser.
                size_t keep = line_.begin;
                skip_blank_lines();
                bool continues = !at_end() && line_.indent > parent;
                if (continues) return false;
                load(keep);
                break;
            }
            if (line_.indent <= parent) break;
            std::string_view more = rest(line_.begin + line_.indent);
            if (!plain_line(more) || indicator(more.front())) return false;
            text += ' ';
            text.append(more);
            next_line();
        }
        Json value;
        if (resolve_core(text, value)) {
            to_json_value(value);
            out = std::move(value);
        } else {
            out = Json(std::move(text));
        }
        return true;
    }

    // The lines of a literal or folded block scalar after its header; clip or strip chomping.
    bool block_scalar(size_t parent, bool literal, bool strip, Json& out)
    {
        next_line();
        if (at_end() || line_.blank() || line_.indent <= parent) return false;
        size_t indent = line_.indent;
        std::string text;
        size_t empty = 0; // empty lines since the last content line
        bool any = false;
        while (!at_end()) {
            if (line_.blank()) {
                if (line_.end - line_.begin > indent) return false;
                ++empty;
                next_line();
                continue;
            }
            if (line_.indent < indent) break;
            if (!literal && line_.indent > indent) return false; // more-indented lines keep their breaks
            // Between two lines: a literal keeps every break; folding turns a lone break into a space.
            if (any) {
                if (literal) text.append(empty + 1, '\n');
                else if (empty == 0) text += ' ';
                else text.append(empty, '\n');
            }
            text.append(text_.substr(line_.begin + indent, line_.end - line_.begin - indent));
            any = true;
            empty = 0;
            next_line();
        }
        if (!strip) text += '\n';
        out = Json(std::move(text));
        return true;
    }

    std::string_view text_;
    Line line_;
    std::vector<size_t> last_sizes_;
};

}

Result<Json> parse_yaml(std::string_view text)
{
    if (auto value = BlockReader(text).read()) return std::move(*value);
    return parse_yaml_events(text);
}

Result<Json> parse_yaml_events(std::string_view text)
{
    Composer composer(text);
    return composer.run();
}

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
            return textutil::has_lone_surrogate(member.first) || holds_lone_surrogate(member.second);
        });
    return false;
}

Result<std::string> write_yaml(const Json& value)
{
    if (nesting(value, max_nesting) > max_nesting) return fail("Nesting is too deep for YAML output");
    if (holds_lone_surrogate(value)) return fail("YAML cannot hold a lone surrogate");
    Writer writer;
    writer.document(value);
    return std::move(writer.out);
}

}
