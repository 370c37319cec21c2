#include "runtime/sandbox.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <unordered_map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quickjs.h>

#include "common/text.h"
#include "ops/operation.h"
#include "packages/package.h"

namespace larkspan::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one JSValue of a context and frees it on every path.
class Value {
public:
    Value() = default;
    Value(JSContext* ctx, JSValue value)
        : ctx_(ctx)
        , value_(value)
    {
    }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    Value(Value&& other) noexcept
        : ctx_(std::exchange(other.ctx_, nullptr))
        , value_(other.value_)
    {
    }
    Value& operator=(Value&& other) noexcept
    {
        if (this != &other) {
            reset();
            ctx_ = std::exchange(other.ctx_, nullptr);
            value_ = other.value_;
        }
        return *this;
    }
    ~Value() { reset(); }

    JSValue get() const { return value_; }
    bool is_exception() const { return JS_IsException(value_); }
    // Hands the value to the engine, which frees it from now on.
    JSValue take()
    {
        ctx_ = nullptr;
        return value_;
    }
    void reset()
    {
        if (ctx_) JS_FreeValue(ctx_, value_);
        ctx_ = nullptr;
        value_ = JS_UNDEFINED;
    }

private:
    JSContext* ctx_ = nullptr;
    JSValue value_ = JS_UNDEFINED;
};

// A started `sdk.call`: what to dispatch and how to settle the script's promise.
struct SdkCall {
    std::string name;
    Json args;
    JSValue resolve;
    JSValue reject;
};

// The host side of one run, created fresh and thrown away with it.
struct RunState {
    const Limits& limits;
    const Dispatcher& dispatch;
    Clock::time_point deadline {};
    bool interrupted = false; // the interrupt handler fired: script code ran past the deadline
    bool finished = false;
    bool alive = true;
    std::string output;
    std::optional<Json> output_value; // the output already as a host value, when it crossed without text
    CheckedText* result_text = nullptr; // where the checked result goes as text, when the caller wants it so
    bool output_too_long = false;
    std::string failure;
    int calls = 0;
    int in_flight = 0;
    // The native JSON.parse and JSON.stringify as installed (held, or undefined when the engine's own are
    // used): while the script's global JSON still has them, the bridge and the result skip the text.
    JSValue native_parse = JS_UNDEFINED;
    JSValue native_stringify = JS_UNDEFINED;
    // The engine's own String.prototype.substring, taken before the script runs: the native writer reads
    // long strings piece by piece with it.
    JSValue substring = JS_UNDEFINED;
    // Calls that have started and not settled; they complete on the job loop's next turn.
    std::deque<SdkCall> pending;
};

constexpr uint64_t byte_ones = 0x0101010101010101, byte_highs = 0x8080808080808080;

// The UTF-16 units that eight bytes of UTF-8 (or WTF-8) add: one per lead byte, two for a four-byte one.
int chunk_units(uint64_t x)
{
    uint64_t continuation = x & ~(x << 1) & byte_highs;
    uint64_t four_byte_lead = x & (x << 1) & (x << 2) & (x << 3) & byte_highs;
    // Bytes flagged in their top bit, summed by a multiply (without a popcount instruction in the baseline
    // instruction set, std::popcount is a library call).
    auto flagged = [](uint64_t flags) { return static_cast<int>(((flags >> 7) * byte_ones) >> 56); };
    return 8 - flagged(continuation) + flagged(four_byte_lead);
}

// The text's length in UTF-16 units, eight bytes at a time: the output limit is tested on texts of up to 20 MiB.
size_t units_of_text(std::string_view s)
{
    size_t units = 0, i = 0;
    for (; s.size() - i >= 8; i += 8) {
        uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        units += static_cast<size_t>(chunk_units(x));
    }
    return units + text::utf16_length(s.substr(i));
}

// What a byte's JSON escape adds to its own unit: one for the short escapes, five for \u00XX, and five for a
// lone surrogate (WTF-8, one unit), which is written as a six-unit escape.
size_t escape_units(std::string_view s, size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 1;
    if (c < 0x20) return 5;
    if (c == 0xED && s.size() - i > 2 && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return 5;
    return 0;
}

// The length in UTF-16 units of the compact JSON text of a quoted string, as json::append_quoted writes it.
size_t quoted_units(std::string_view s)
{
    auto has_zero_byte = [](uint64_t v) { return (v - byte_ones) & ~v & byte_highs; };
    size_t units = 2, i = 0;
    for (; s.size() - i >= 8; i += 8) {
        uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        units += static_cast<size_t>(chunk_units(x));
        // Only eight bytes holding a control character, a quote, a backslash or 0xED are looked at one by one.
        uint64_t special = ((x - byte_ones * 0x20) & ~x & byte_highs) | has_zero_byte(x ^ (byte_ones * '"'))
            | has_zero_byte(x ^ (byte_ones * '\\')) | has_zero_byte(x ^ (byte_ones * 0xED));
        if (special)
            for (size_t j = i; j < i + 8; ++j)
                units += escape_units(s, j);
    }
    for (; i < s.size(); ++i)
        units += text::utf16_length(s.substr(i, 1)) + escape_units(s, i);
    return units;
}

// The length in UTF-16 units of `value.stringify()`, without making the text: the input limit is tested on
// states of up to 20 MiB. Order does not matter to a sum, so a plain stack of values will do, however deep.
size_t text_units(const Json& value)
{
    size_t units = 0;
    std::string number;
    std::vector<const Json*> stack {&value};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        switch (v->type()) {
        case Json::Type::Null: units += 4; break;
        case Json::Type::Bool: units += v->as_bool() ? 4 : 5; break;
        case Json::Type::Number:
            number.clear();
            if (std::isfinite(v->as_number()))
                json::append_number(number, v->as_number());
            else
                number = "null";
            units += number.size();
            break;
        case Json::Type::String: units += quoted_units(v->as_string()); break;
        case Json::Type::Array: {
            auto const& items = v->as_array();
            units += 2 + (items.empty() ? 0 : items.size() - 1);
            for (auto const& item : items)
                stack.push_back(&item);
            break;
        }
        case Json::Type::Object: {
            auto const& members = v->as_object();
            units += 2 + (members.empty() ? 0 : members.size() - 1);
            for (auto const& [key, member] : members) {
                units += quoted_units(key) + 1;
                stack.push_back(&member);
            }
            break;
        }
        }
    }
    return units;
}

// The runtime and context of one run. Disposal order matters: the promise functions still held go before
// the context, the context before the runtime.
class Engine {
public:
    explicit Engine(RunState& run)
        : run_(run)
    {
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() { dispose(); }

    // Ends the run for the engine: whatever it still holds is released now, not when the caller is done.
    void dispose()
    {
        run_.alive = false;
        for (auto& call : run_.pending) {
            JS_FreeValue(ctx, call.resolve);
            JS_FreeValue(ctx, call.reject);
        }
        run_.pending.clear();
        if (ctx) {
            JS_FreeValue(ctx, run_.native_parse);
            JS_FreeValue(ctx, run_.native_stringify);
            JS_FreeValue(ctx, run_.substring);
        }
        run_.native_parse = run_.native_stringify = run_.substring = JS_UNDEFINED;
        if (ctx) JS_FreeContext(ctx);
        if (rt) JS_FreeRuntime(rt);
        ctx = nullptr;
        rt = nullptr;
    }

    JSRuntime* rt = nullptr;
    JSContext* ctx = nullptr;

private:
    RunState& run_;
};

RunState& run_of(JSContext* ctx)
{
    return *static_cast<RunState*>(JS_GetContextOpaque(ctx));
}

void clear_exception(JSContext* ctx)
{
    JS_FreeValue(ctx, JS_GetException(ctx));
}

// ToString of a sandbox value as WTF-8 (lone surrogates kept); nullopt with the exception pending.
std::optional<std::string> to_text(JSContext* ctx, JSValueConst value)
{
    size_t length = 0;
    const char* chars = JS_ToCStringLen(ctx, &length, value);
    if (!chars) return std::nullopt;
    std::string text(chars, length);
    JS_FreeCString(ctx, chars);
    return text;
}

JSValue new_error(JSContext* ctx, std::string_view message)
{
    JSValue error = JS_NewError(ctx);
    if (JS_IsException(error)) return error;
    JS_DefinePropertyValueStr(ctx, error, "message", JS_NewStringLen(ctx, message.data(), message.size()),
        JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
    return error;
}

JSValue throw_error(JSContext* ctx, std::string_view message)
{
    JSValue error = new_error(ctx, message);
    if (JS_IsException(error)) return error;
    return JS_Throw(ctx, error);
}

// A thrown value as the run reports it: its `message` when that is non-empty, else its string form.
std::string exception_message(JSContext* ctx, JSValueConst exception)
{
    if (JS_IsObject(exception)) {
        Value message(ctx, JS_GetPropertyStr(ctx, exception, "message"));
        if (message.is_exception()) {
            clear_exception(ctx);
        } else if (JS_ToBool(ctx, message.get()) > 0) {
            if (auto text = to_text(ctx, message.get())) return *text;
            clear_exception(ctx);
        }
    }
    if (auto text = to_text(ctx, exception)) return *text;
    clear_exception(ctx);
    return "The script threw a value that cannot be shown as text";
}

JSValue host_fail(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv)
{
    auto& run = run_of(ctx);
    auto text = to_text(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
    if (!text) return JS_EXCEPTION;
    run.failure = std::move(*text);
    run.finished = true;
    return JS_UNDEFINED;
}

// The script's JSON.parse and JSON.stringify, done natively for plain data: texts without a reviver, and
// plain objects and arrays without a replacer or toJSON. Everything else, and every text or value whose
// outcome the engine decides in a way worth not copying (errors, cycles, boxed primitives, great depth),
// goes to the engine's own function, so a script sees exactly the engine's results either way.
namespace native_json {

// Deeper documents go to the engine, which reports its own stack overflow where it would.
constexpr int max_depth = 256;

enum class Outcome { Done, Skip, Fallback, Failed };

// The plain-data rule needs the class ids of `{}` and `[]`, which the engine does not publish.
struct Classes {
    JSClassID object = 0;
    JSClassID array = 0;
};

Classes classes_of(JSContext* ctx)
{
    Value object(ctx, JS_NewObject(ctx));
    Value array(ctx, JS_NewArray(ctx));
    return {JS_GetClassID(object.get()), JS_GetClassID(array.get())};
}

// Reads JSON text straight into engine values. Any text it does not accept is handed to the engine.
class Reader {
public:
    Reader(JSContext* ctx, std::string_view text)
        : ctx_(ctx)
        , p_(text.data())
        , end_(text.data() + text.size())
    {
    }

    // The value, JS_EXCEPTION with the engine's exception pending, or nullopt to use the engine's parse.
    std::optional<JSValue> document()
    {
        JSValue value = JS_UNDEFINED;
        Outcome outcome = read(value, 0);
        if (outcome == Outcome::Failed) return JS_EXCEPTION;
        if (outcome != Outcome::Done) return std::nullopt;
        skip_space();
        if (p_ != end_) {
            JS_FreeValue(ctx_, value);
            return std::nullopt;
        }
        return value;
    }

private:
    void skip_space()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    Outcome made(JSValue value, JSValue& out)
    {
        if (JS_IsException(value)) return Outcome::Failed;
        out = value;
        return Outcome::Done;
    }

    Outcome read(JSValue& out, int depth)
    {
        skip_space();
        if (p_ == end_) return Outcome::Fallback;
        switch (*p_) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"': {
            std::string_view text;
            if (!string(text)) return Outcome::Fallback;
            return made(JS_NewStringLen(ctx_, text.data(), text.size()), out);
        }
        case 't': return literal("true") ? made(JS_TRUE, out) : Outcome::Fallback;
        case 'f': return literal("false") ? made(JS_FALSE, out) : Outcome::Fallback;
        case 'n': return literal("null") ? made(JS_NULL, out) : Outcome::Fallback;
        default: return number(out);
        }
    }

    Outcome number(JSValue& out)
    {
        const char* start = p_;
        const char* q = p_;
        if (q != end_ && *q == '-') ++q;
        if (q == end_ || *q < '0' || *q > '9') return Outcome::Fallback;
        if (*q == '0') {
            ++q;
        } else {
            while (q != end_ && *q >= '0' && *q <= '9')
                ++q;
        }
        bool integer = true;
        if (q != end_ && *q == '.') {
            integer = false;
            ++q;
            if (q == end_ || *q < '0' || *q > '9') return Outcome::Fallback;
            while (q != end_ && *q >= '0' && *q <= '9')
                ++q;
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            integer = false;
            ++q;
            if (q != end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || *q < '0' || *q > '9') return Outcome::Fallback;
            while (q != end_ && *q >= '0' && *q <= '9')
                ++q;
        }
        p_ = q;
        size_t digits = static_cast<size_t>(q - start) - (*start == '-');
        // Small integers become the engine's int values, as its own parser makes them; "-0" stays a double.
        if (integer && digits <= 9 && !(digits == 1 && start[*start == '-'] == '0' && *start == '-')) {
            int32_t n = 0;
            std::from_chars(start, q, n);
            return made(JS_NewInt32(ctx_, n), out);
        }
        double d = 0;
        auto [rest, error] = std::from_chars(start, q, d);
        // Out-of-range texts (1e400) are left to the engine's own rounding to infinity or zero.
        if (error != std::errc() || rest != q) return Outcome::Fallback;
        return made(JS_NewFloat64(ctx_, d), out);
    }

    static int hex_digit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool unit(const char* at, uint32_t& value)
    {
        if (end_ - at < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_digit(at[i]);
            if (digit < 0) return false;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        return true;
    }

    static void append_utf8(std::string& out, uint32_t c)
    {
        // Lone surrogates are written as three bytes, which the engine reads back as the same unit.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // A string literal's characters as UTF-8 (WTF-8 for lone surrogates), pointing into the text when it has
    // no escapes and into `scratch_` otherwise.
    bool string(std::string_view& text)
    {
        const char* start = ++p_;
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
            ++p_;
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
        if (*p_ == '"') {
            text = std::string_view(start, static_cast<size_t>(p_ - start));
            ++p_;
            return true;
        }
        scratch_.assign(start, p_);
        while (p_ != end_) {
            char c = *p_;
            if (c == '"') {
                ++p_;
                text = scratch_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                const char* run = p_;
                while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
                    ++p_;
                scratch_.append(run, p_);
                continue;
            }
            if (++p_ == end_) return false;
            switch (*p_++) {
            case '"': scratch_ += '"'; break;
            case '\\': scratch_ += '\\'; break;
            case '/': scratch_ += '/'; break;
            case 'b': scratch_ += '\b'; break;
            case 'f': scratch_ += '\f'; break;
            case 'n': scratch_ += '\n'; break;
            case 'r': scratch_ += '\r'; break;
            case 't': scratch_ += '\t'; break;
            case 'u': {
                uint32_t c1 = 0;
                if (!unit(p_, c1)) return false;
                p_ += 4;
                uint32_t c2 = 0;
                if (c1 >= 0xD800 && c1 < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && unit(p_ + 2, c2)
                    && c2 >= 0xDC00 && c2 < 0xE000) {
                    p_ += 6;
                    c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                }
                append_utf8(scratch_, c1);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    Outcome array(JSValue& out, int depth)
    {
        if (depth > max_depth) return Outcome::Fallback;
        ++p_;
        Value array(ctx_, JS_NewArray(ctx_));
        if (array.is_exception()) return Outcome::Failed;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = array.take();
            return Outcome::Done;
        }
        for (uint32_t index = 0;; ++index) {
            JSValue element = JS_UNDEFINED;
            if (Outcome outcome = read(element, depth); outcome != Outcome::Done) return outcome;
            if (JS_DefinePropertyValueUint32(ctx_, array.get(), index, element, JS_PROP_C_W_E) < 0) return Outcome::Failed;
            skip_space();
            if (p_ == end_) return Outcome::Fallback;
            if (*p_ == ']') {
                ++p_;
                out = array.take();
                return Outcome::Done;
            }
            if (*p_++ != ',') return Outcome::Fallback;
        }
    }

    Outcome object(JSValue& out, int depth)
    {
        if (depth > max_depth) return Outcome::Fallback;
        ++p_;
        Value object(ctx_, JS_NewObject(ctx_));
        if (object.is_exception()) return Outcome::Failed;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out = object.take();
            return Outcome::Done;
        }
        for (;;) {
            skip_space();
            std::string_view key;
            if (p_ == end_ || *p_ != '"' || !string(key)) return Outcome::Fallback;
            // Canonical index keys become the engine's integer atoms here, so they enumerate first.
            JSAtom atom = JS_NewAtomLen(ctx_, key.data(), key.size());
            if (atom == JS_ATOM_NULL) return Outcome::Failed;
            skip_space();
            if (p_ == end_ || *p_++ != ':') {
                JS_FreeAtom(ctx_, atom);
                return Outcome::Fallback;
            }
            JSValue member = JS_UNDEFINED;
            if (Outcome outcome = read(member, depth); outcome != Outcome::Done) {
                JS_FreeAtom(ctx_, atom);
                return outcome;
            }
            // Defining (not setting) keeps "__proto__" an own member; a repeated key keeps its first place.
            int defined = JS_DefinePropertyValue(ctx_, object.get(), atom, member, JS_PROP_C_W_E);
            JS_FreeAtom(ctx_, atom);
            if (defined < 0) return Outcome::Failed;
            skip_space();
            if (p_ == end_) return Outcome::Fallback;
            if (*p_ == '}') {
                ++p_;
                out = object.take();
                return Outcome::Done;
            }
            if (*p_++ != ',') return Outcome::Fallback;
        }
    }

    JSContext* ctx_;
    const char* p_;
    const char* end_;
    std::string scratch_;
};

// Builds engine values straight from a host value, as JSON.parse of its text would. Values whose text the
// engine would read another way (non-finite numbers) or that nest deeper than the reader goes are left to the
// text path.
class Builder {
public:
    explicit Builder(JSContext* ctx)
        : ctx_(ctx)
    {
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder()
    {
        for (auto& slot : strings_)
            JS_FreeValue(ctx_, slot.value);
    }

    Outcome build(const Json& value, JSValue& out, int depth)
    {
        switch (value.type()) {
        case Json::Type::Null: out = JS_NULL; return Outcome::Done;
        case Json::Type::Bool: out = JS_NewBool(ctx_, value.as_bool()); return Outcome::Done;
        case Json::Type::Number: {
            double d = value.as_number();
            if (!std::isfinite(d)) return Outcome::Fallback;
            // Written as text, minus zero loses its sign; integers become the engine's int values.
            if (d == 0) d = 0;
            if (d == std::trunc(d) && std::abs(d) < 2147483648.0)
                out = JS_NewInt32(ctx_, static_cast<int32_t>(d));
            else
                out = JS_NewFloat64(ctx_, d);
            return Outcome::Done;
        }
        case Json::Type::String: out = string(value.as_string()); return JS_IsException(out) ? Outcome::Failed : Outcome::Done;
        case Json::Type::Array: return array(value.as_array(), out, depth + 1);
        case Json::Type::Object: return object(value.as_object(), out, depth + 1);
        }
        return Outcome::Fallback;
    }

private:
    // Short texts repeat (names, tags, enum-like values); an engine string is immutable, so one serves them all.
    // A slot per hash, the latest text in it: one hash and one compare a string, where a hash map's lookups
    // cost more than making the string once the many unique texts (ids, names) have filled it.
    static constexpr size_t shared_bytes = 32;
    static constexpr size_t shared_slots = 4096;
    static constexpr size_t shared_after = 256;

    struct Shared {
        std::string_view text;
        JSValue value = JS_UNDEFINED;
    };

    JSValue string(const std::string& text)
    {
        if (text.size() > shared_bytes) return JS_NewStringLen(ctx_, text.data(), text.size());
        // A small value is not worth the slots' memory.
        if (strings_.empty() && ++unshared_ < shared_after) return JS_NewStringLen(ctx_, text.data(), text.size());
        if (strings_.empty()) strings_.resize(shared_slots);
        uint64_t hash = 0xcbf29ce484222325;
        for (char c : text)
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
        Shared& slot = strings_[(hash ^ hash >> 29) & (shared_slots - 1)];
        if (JS_IsString(slot.value) && slot.text == text) return JS_DupValue(ctx_, slot.value);
        JSValue made = JS_NewStringLen(ctx_, text.data(), text.size());
        if (JS_IsException(made)) return made;
        JS_FreeValue(ctx_, slot.value);
        slot = {text, JS_DupValue(ctx_, made)};
        return made;
    }

    Outcome array(const JsonArray& items, JSValue& out, int depth)
    {
        if (depth > max_depth) return Outcome::Fallback;
        Value array(ctx_, JS_NewArray(ctx_));
        if (array.is_exception()) return Outcome::Failed;
        uint32_t index = 0;
        for (auto const& item : items) {
            JSValue element = JS_UNDEFINED;
            if (Outcome outcome = build(item, element, depth); outcome != Outcome::Done) return outcome;
            if (JS_DefinePropertyValueUint32(ctx_, array.get(), index++, element, JS_PROP_C_W_E) < 0) return Outcome::Failed;
        }
        out = array.take();
        return Outcome::Done;
    }

    Outcome object(const JsonObject& members, JSValue& out, int depth)
    {
        if (depth > max_depth) return Outcome::Fallback;
        Value object(ctx_, JS_NewObject(ctx_));
        if (object.is_exception()) return Outcome::Failed;
        for (auto const& [key, member] : members) {
            JSValue value = JS_UNDEFINED;
            if (Outcome outcome = build(member, value, depth); outcome != Outcome::Done) return outcome;
            // As in the reader: index keys become integer atoms, "__proto__" stays an own member, a repeated
            // key keeps its first place and its last value.
            JSAtom atom = JS_NewAtomLen(ctx_, key.data(), key.size());
            if (atom == JS_ATOM_NULL) {
                JS_FreeValue(ctx_, value);
                return Outcome::Failed;
            }
            int defined = JS_DefinePropertyValue(ctx_, object.get(), atom, value, JS_PROP_C_W_E);
            JS_FreeAtom(ctx_, atom);
            if (defined < 0) return Outcome::Failed;
        }
        out = object.take();
        return Outcome::Done;
    }

    JSContext* ctx_;
    std::vector<Shared> strings_;
    size_t unshared_ = 0;
};

// Writes plain engine values as JSON text, member order and number text as the engine writes them.
class Writer {
public:
    Writer(JSContext* ctx, const Classes& classes, std::string gap)
        : ctx_(ctx)
        , classes_(classes)
        , gap_(std::move(gap))
    {
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer()
    {
        for (auto& [atom, text] : keys_)
            JS_FreeAtom(ctx_, atom);
        for (auto& [atom, text] : names_)
            JS_FreeAtom(ctx_, atom);
        if (to_json_ != JS_ATOM_NULL) JS_FreeAtom(ctx_, to_json_);
        if (length_ != JS_ATOM_NULL) JS_FreeAtom(ctx_, length_);
    }

    // False when a toJSON on the shared prototypes could change any value; the engine then does it all.
    bool prepare()
    {
        to_json_ = JS_NewAtom(ctx_, "toJSON");
        if (to_json_ == JS_ATOM_NULL) return false;
        // Held as an atom: the engine answers a string's or an array's length by atom without a lookup, and
        // reading it by name would look the name up again for every string and array.
        length_ = JS_NewAtom(ctx_, "length");
        if (length_ == JS_ATOM_NULL) return false;
        Value object(ctx_, JS_NewObject(ctx_));
        Value array(ctx_, JS_NewArray(ctx_));
        object_proto_ = Value(ctx_, JS_GetPrototype(ctx_, object.get()));
        array_proto_ = Value(ctx_, JS_GetPrototype(ctx_, array.get()));
        if (!JS_IsObject(object_proto_.get()) || !JS_IsObject(array_proto_.get())) return false;
        Value above_array(ctx_, JS_GetPrototype(ctx_, array_proto_.get()));
        if (JS_VALUE_GET_PTR(above_array.get()) != JS_VALUE_GET_PTR(object_proto_.get())) return false;
        return JS_GetOwnProperty(ctx_, nullptr, object_proto_.get(), to_json_) == 0
            && JS_GetOwnProperty(ctx_, nullptr, array_proto_.get(), to_json_) == 0;
    }

    Outcome write(JSValueConst value, int depth)
    {
        switch (JS_VALUE_GET_NORM_TAG(value)) {
        case JS_TAG_NULL: out += "null"; return Outcome::Done;
        case JS_TAG_BOOL: out += JS_VALUE_GET_BOOL(value) ? "true" : "false"; return Outcome::Done;
        case JS_TAG_INT: {
            char digits[16];
            auto end = std::to_chars(digits, digits + sizeof digits, JS_VALUE_GET_INT(value)).ptr;
            out.append(digits, end);
            return Outcome::Done;
        }
        case JS_TAG_FLOAT64: {
            double d = JS_VALUE_GET_FLOAT64(value);
            if (std::isfinite(d))
                json::append_number(out, d);
            else
                out += "null";
            return Outcome::Done;
        }
        case JS_TAG_STRING:
        case JS_TAG_STRING_ROPE: return string(value) ? Outcome::Done : Outcome::Failed;
        case JS_TAG_UNDEFINED:
        case JS_TAG_SYMBOL: return Outcome::Skip;
        case JS_TAG_OBJECT: break;
        default: return Outcome::Fallback;
        }
        bool is_array = false;
        if (Outcome outcome = plain(value, depth, is_array); outcome != Outcome::Done) return outcome;
        stack_.push_back(JS_VALUE_GET_PTR(value));
        Outcome outcome = is_array ? array(value, depth + 1) : object(value, depth + 1);
        stack_.pop_back();
        return outcome;
    }

    // The host value JSON.parse(JSON.stringify(value)) gives, made without the text: the same plain-data rule
    // as `write`, the same outcomes.
    Outcome copy(JSValueConst value, Json& into, int depth)
    {
        switch (JS_VALUE_GET_NORM_TAG(value)) {
        case JS_TAG_NULL: into = nullptr; return Outcome::Done;
        case JS_TAG_BOOL: into = static_cast<bool>(JS_VALUE_GET_BOOL(value)); return Outcome::Done;
        case JS_TAG_INT: into = static_cast<double>(JS_VALUE_GET_INT(value)); return Outcome::Done;
        case JS_TAG_FLOAT64: {
            double d = JS_VALUE_GET_FLOAT64(value);
            // Through text, minus zero reads back as zero and a non-finite number as null.
            if (!std::isfinite(d))
                into = nullptr;
            else
                into = d == 0 ? 0.0 : d;
            return Outcome::Done;
        }
        case JS_TAG_STRING:
        case JS_TAG_STRING_ROPE: {
            std::string text;
            if (!raw_string(value, text)) return Outcome::Failed;
            into = std::move(text);
            return Outcome::Done;
        }
        case JS_TAG_UNDEFINED:
        case JS_TAG_SYMBOL: return Outcome::Skip;
        case JS_TAG_OBJECT: break;
        default: return Outcome::Fallback;
        }
        bool is_array = false;
        if (Outcome outcome = plain(value, depth, is_array); outcome != Outcome::Done) return outcome;
        stack_.push_back(JS_VALUE_GET_PTR(value));
        Outcome outcome = is_array ? copy_array(value, into, depth + 1) : copy_object(value, into, depth + 1);
        stack_.pop_back();
        return outcome;
    }

    std::string out;

    // Done when `value` is a plain object (not an array) the native path may take.
    Outcome plain_object(JSValueConst value)
    {
        if (!JS_IsObject(value)) return Outcome::Fallback;
        bool is_array = false;
        Outcome outcome = plain(value, 0, is_array);
        return outcome == Outcome::Done && is_array ? Outcome::Fallback : outcome;
    }

    // The length in units of a string, read by atom.
    bool units_of(JSValueConst value, int64_t& units)
    {
        Value length(ctx_, JS_GetProperty(ctx_, value, length_));
        return !length.is_exception() && JS_ToInt64(ctx_, &units, length.get()) >= 0;
    }

private:
    // Done for a plain object or array the native path may take, Skip for a function, otherwise what leaves
    // it to the engine.
    Outcome plain(JSValueConst value, int depth, bool& is_array)
    {
        if (JS_IsFunction(ctx_, value)) return Outcome::Skip;
        JSClassID id = JS_GetClassID(value);
        if (id != classes_.object && id != classes_.array) return Outcome::Fallback;
        if (depth >= max_depth) return Outcome::Fallback;
        void* self = JS_VALUE_GET_PTR(value);
        // A cycle is the engine's TypeError, with its own message.
        if (std::find(stack_.begin(), stack_.end(), self) != stack_.end()) return Outcome::Fallback;
        Value proto(ctx_, JS_GetPrototype(ctx_, value));
        if (proto.is_exception()) return Outcome::Failed;
        void* expected = JS_VALUE_GET_PTR(id == classes_.array ? array_proto_.get() : object_proto_.get());
        bool plain_proto = JS_IsObject(proto.get()) ? JS_VALUE_GET_PTR(proto.get()) == expected
                                                    : id == classes_.object && JS_IsNull(proto.get());
        if (!plain_proto) return Outcome::Fallback;
        int own_to_json = JS_GetOwnProperty(ctx_, nullptr, value, to_json_);
        if (own_to_json < 0) return Outcome::Failed;
        if (own_to_json) return Outcome::Fallback;
        is_array = id == classes_.array;
        return Outcome::Done;
    }

    // The string's WTF-8 text, long strings read in pieces as `string` does.
    bool raw_string(JSValueConst value, std::string& text)
    {
        int64_t units = 0;
        if (!length_of(value, units)) return false;
        if (units <= piece_units) {
            size_t length = 0;
            const char* chars = JS_ToCStringLen(ctx_, &length, value);
            if (!chars) return false;
            text.assign(chars, length);
            JS_FreeCString(ctx_, chars);
            return true;
        }
        text.reserve(static_cast<size_t>(units));
        return pieces(value, units, [&](std::string_view piece) { text += piece; });
    }

    Outcome copy_array(JSValueConst value, Json& into, int depth)
    {
        Value length_value(ctx_, JS_GetProperty(ctx_, value, length_));
        uint32_t length = 0;
        if (length_value.is_exception() || JS_ToUint32(ctx_, &length, length_value.get()) < 0) return Outcome::Failed;
        JsonArray items;
        items.reserve(length);
        for (uint32_t i = 0; i < length; ++i) {
            Value element(ctx_, JS_GetPropertyUint32(ctx_, value, i));
            if (element.is_exception()) return Outcome::Failed;
            Json item;
            Outcome outcome = copy(element.get(), item, depth);
            if (outcome == Outcome::Skip)
                item = nullptr;
            else if (outcome != Outcome::Done)
                return outcome;
            items.push_back(std::move(item));
        }
        into = std::move(items);
        return Outcome::Done;
    }

    Outcome copy_object(JSValueConst value, Json& into, int depth)
    {
        JSPropertyEnum* names = nullptr;
        uint32_t count = 0;
        if (JS_GetOwnPropertyNames(ctx_, &names, &count, value, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
            return Outcome::Failed;
        Names hold {ctx_, names, count};
        JsonObject members;
        members.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            Value member(ctx_, JS_GetProperty(ctx_, value, names[i].atom));
            if (member.is_exception()) return Outcome::Failed;
            Json copied;
            Outcome outcome = copy(member.get(), copied, depth);
            if (outcome == Outcome::Skip) continue;
            if (outcome != Outcome::Done) return outcome;
            const std::string* name = plain_name(names[i].atom);
            if (!name) return Outcome::Failed;
            members.append(*name, std::move(copied));
        }
        into = std::move(members);
        return Outcome::Done;
    }

    struct Names {
        JSContext* ctx;
        JSPropertyEnum* names;
        uint32_t count;
        ~Names()
        {
            for (uint32_t i = 0; i < count; ++i)
                JS_FreeAtom(ctx, names[i].atom);
            js_free(ctx, names);
        }
    };

    void newline(int depth)
    {
        out += '\n';
        for (int i = 0; i < depth; ++i)
            out += gap_;
    }

    // Strings longer than this are read in pieces: the engine's UTF-8 copy of a whole string takes three bytes
    // per unit of the run's memory at once, and a 20 MiB output would not fit beside its value.
    static constexpr int64_t piece_units = 64 * 1024;

    // The string's length in units, or 0 when it cannot be read in pieces (no substring to read them with).
    bool length_of(JSValueConst value, int64_t& units)
    {
        units = 0;
        if (!JS_IsFunction(ctx_, run_of(ctx_).substring)) return true;
        Value length(ctx_, JS_GetProperty(ctx_, value, length_));
        return !length.is_exception() && JS_ToInt64(ctx_, &units, length.get()) >= 0;
    }

    // Hands `each` the WTF-8 text of a string of `units` units, a piece at a time.
    template<typename Each>
    bool pieces(JSValueConst value, int64_t units, Each&& each)
    {
        JSValueConst substring = run_of(ctx_).substring;
        // A rope is made flat once here, not again by every piece.
        Value flat(ctx_, JS_ToString(ctx_, value));
        if (flat.is_exception()) return false;
        for (int64_t start = 0; start < units;) {
            int64_t end = std::min(start + piece_units, units);
            JSValue bounds[2] = {JS_NewInt64(ctx_, start), JS_NewInt64(ctx_, end)};
            Value piece(ctx_, JS_Call(ctx_, substring, flat.get(), 2, bounds));
            if (piece.is_exception()) return false;
            size_t length = 0;
            const char* chars = JS_ToCStringLen(ctx_, &length, piece.get());
            if (!chars) return false;
            std::string_view text(chars, length);
            // A piece that ends inside a surrogate pair gives its high half back to the next piece.
            if (end < units && text.size() >= 3 && static_cast<unsigned char>(text[text.size() - 3]) == 0xED
                && (static_cast<unsigned char>(text[text.size() - 2]) & 0xF0) == 0xA0) {
                text.remove_suffix(3);
                --end;
            }
            each(text);
            JS_FreeCString(ctx_, chars);
            start = end;
        }
        return true;
    }

    bool string(JSValueConst value)
    {
        int64_t units = 0;
        if (!length_of(value, units)) return false;
        if (units <= piece_units) {
            size_t length = 0;
            const char* chars = JS_ToCStringLen(ctx_, &length, value);
            if (!chars) return false;
            json::append_quoted(out, std::string_view(chars, length));
            JS_FreeCString(ctx_, chars);
            return true;
        }
        out += '"';
        bool read = pieces(value, units, [&](std::string_view text) {
            size_t mark = out.size();
            json::append_quoted(out, text);
            out.pop_back();
            out.erase(mark, 1);
        });
        out += '"';
        return read;
    }

    Outcome array(JSValueConst value, int depth)
    {
        Value length_value(ctx_, JS_GetProperty(ctx_, value, length_));
        uint32_t length = 0;
        if (length_value.is_exception() || JS_ToUint32(ctx_, &length, length_value.get()) < 0) return Outcome::Failed;
        out += '[';
        for (uint32_t i = 0; i < length; ++i) {
            if (i) out += ',';
            if (!gap_.empty()) newline(depth);
            Value element(ctx_, JS_GetPropertyUint32(ctx_, value, i));
            if (element.is_exception()) return Outcome::Failed;
            Outcome outcome = write(element.get(), depth);
            if (outcome == Outcome::Skip)
                out += "null";
            else if (outcome != Outcome::Done)
                return outcome;
        }
        if (length && !gap_.empty()) newline(depth - 1);
        out += ']';
        return Outcome::Done;
    }

    // A member name as text; names repeat across the objects of an array, so each is made once.
    const std::string* plain_name(JSAtom atom)
    {
        auto found = names_.find(atom);
        if (found != names_.end()) return &found->second;
        const char* chars = JS_AtomToCString(ctx_, atom);
        if (!chars) return nullptr;
        std::string name(chars);
        JS_FreeCString(ctx_, chars);
        return &names_.emplace(JS_DupAtom(ctx_, atom), std::move(name)).first->second;
    }

    // The quoted form of a member name; names repeat across the objects of an array, so each is made once.
    const std::string* key(JSAtom atom)
    {
        auto found = keys_.find(atom);
        if (found != keys_.end()) return &found->second;
        const char* chars = JS_AtomToCString(ctx_, atom);
        if (!chars) return nullptr;
        std::string quoted;
        json::append_quoted(quoted, chars);
        JS_FreeCString(ctx_, chars);
        return &keys_.emplace(JS_DupAtom(ctx_, atom), std::move(quoted)).first->second;
    }

    Outcome object(JSValueConst value, int depth)
    {
        JSPropertyEnum* names = nullptr;
        uint32_t count = 0;
        if (JS_GetOwnPropertyNames(ctx_, &names, &count, value, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
            return Outcome::Failed;
        Names hold {ctx_, names, count};
        out += '{';
        bool any = false;
        for (uint32_t i = 0; i < count; ++i) {
            Value member(ctx_, JS_GetProperty(ctx_, value, names[i].atom));
            if (member.is_exception()) return Outcome::Failed;
            size_t mark = out.size();
            if (any) out += ',';
            if (!gap_.empty()) newline(depth);
            const std::string* name = key(names[i].atom);
            if (!name) return Outcome::Failed;
            out += *name;
            out += gap_.empty() ? ":" : ": ";
            Outcome outcome = write(member.get(), depth);
            if (outcome == Outcome::Skip) {
                out.resize(mark);
                continue;
            }
            if (outcome != Outcome::Done) return outcome;
            any = true;
        }
        if (any && !gap_.empty()) newline(depth - 1);
        out += '}';
        return Outcome::Done;
    }

    JSContext* ctx_;
    const Classes& classes_;
    std::string gap_;
    JSAtom to_json_ = JS_ATOM_NULL;
    JSAtom length_ = JS_ATOM_NULL;
    Value object_proto_;
    Value array_proto_;
    std::vector<void*> stack_;
    std::unordered_map<JSAtom, std::string> keys_;
    std::unordered_map<JSAtom, std::string> names_;
};

// The indentation JSON.stringify takes from its third argument, or nullopt for the engine to work it out
// (boxed numbers and strings, texts with more than ASCII).
std::optional<std::string> gap_of(JSContext* ctx, JSValueConst space)
{
    switch (JS_VALUE_GET_NORM_TAG(space)) {
    case JS_TAG_INT: return std::string(static_cast<size_t>(std::clamp(JS_VALUE_GET_INT(space), 0, 10)), ' ');
    case JS_TAG_FLOAT64: {
        double d = JS_VALUE_GET_FLOAT64(space);
        double n = std::isnan(d) ? 0 : std::trunc(d);
        return std::string(static_cast<size_t>(std::clamp(n, 0.0, 10.0)), ' ');
    }
    case JS_TAG_STRING:
    case JS_TAG_STRING_ROPE: {
        auto text = to_text(ctx, space);
        if (!text) {
            clear_exception(ctx);
            return std::nullopt;
        }
        if (std::any_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return std::nullopt;
        return text->substr(0, 10);
    }
    case JS_TAG_OBJECT: return std::nullopt;
    default: return std::string();
    }
}

// Data slots of the installed functions: the engine's own function, to fall back on.
enum Slot { engine_function = 0 };

JSValue parse(JSContext* ctx, JSValueConst this_value, int argc, JSValueConst* argv, int, JSValue* data)
{
    JSValueConst text = argc > 0 ? argv[0] : JS_UNDEFINED;
    bool revived = argc > 1 && JS_IsFunction(ctx, argv[1]);
    if (JS_IsString(text) && !revived) {
        size_t length = 0;
        const char* chars = JS_ToCStringLen(ctx, &length, text);
        if (!chars) return JS_EXCEPTION;
        auto value = Reader(ctx, std::string_view(chars, length)).document();
        JS_FreeCString(ctx, chars);
        if (value) return *value;
    }
    return JS_Call(ctx, data[engine_function], this_value, argc, argv);
}

JSValue stringify(JSContext* ctx, JSValueConst this_value, int argc, JSValueConst* argv, int, JSValue* data)
{
    JSValueConst value = argc > 0 ? argv[0] : JS_UNDEFINED;
    bool replaced = argc > 1 && !JS_IsUndefined(argv[1]) && !JS_IsNull(argv[1]);
    auto gap = replaced ? std::nullopt : gap_of(ctx, argc > 2 ? argv[2] : JS_UNDEFINED);
    if (gap) {
        Classes classes = classes_of(ctx);
        Writer writer(ctx, classes, std::move(*gap));
        if (writer.prepare()) {
            switch (writer.write(value, 0)) {
            case Outcome::Done: return JS_NewStringLen(ctx, writer.out.data(), writer.out.size());
            case Outcome::Skip: return JS_UNDEFINED;
            case Outcome::Failed: return JS_EXCEPTION;
            case Outcome::Fallback: break;
            }
        }
    }
    return JS_Call(ctx, data[engine_function], this_value, argc, argv);
}

struct Replacement {
    const char* name;
    JSCFunctionData* function;
    int length;
};

constexpr Replacement replacements[] = {
    {"parse", parse, 2},
    {"stringify", stringify, 3},
};

// Puts the native functions in place of JSON.parse and JSON.stringify, each holding the engine's own, and
// keeps the engine's String.prototype.substring, then them, in `installed`.
bool install(JSContext* ctx, JSValue* installed[3])
{
    Value global(ctx, JS_GetGlobalObject(ctx));
    {
        Value string(ctx, JS_NewString(ctx, ""));
        Value prototype(ctx, JS_GetPrototype(ctx, string.get()));
        if (prototype.is_exception()) return false;
        *installed[0] = JS_GetPropertyStr(ctx, prototype.get(), "substring");
        if (JS_IsException(*installed[0])) return false;
    }
    Value json(ctx, JS_GetPropertyStr(ctx, global.get(), "JSON"));
    if (!JS_IsObject(json.get())) return false;
    for (size_t i = 0; i < std::size(replacements); ++i) {
        auto const& r = replacements[i];
        Value engine(ctx, JS_GetPropertyStr(ctx, json.get(), r.name));
        if (engine.is_exception()) return false;
        JSValue held = engine.get();
        Value function(ctx, JS_NewCFunctionData(ctx, r.function, r.length, 0, 1, &held));
        if (function.is_exception()) return false;
        if (JS_DefinePropertyValueStr(ctx, function.get(), "name", JS_NewString(ctx, r.name), JS_PROP_CONFIGURABLE) < 0)
            return false;
        *installed[i + 1] = JS_DupValue(ctx, function.get());
        if (JS_DefinePropertyValueStr(ctx, json.get(), r.name, function.take(), JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
            return false;
    }
    return true;
}

// A host value as a new engine value, as JSON.parse of its text gives it; JS_EXCEPTION with the exception
// pending when the engine fails (out of memory, or its own parse refusing the text).
JSValue to_engine(JSContext* ctx, const Json& value)
{
    {
        Builder builder(ctx);
        JSValue out = JS_UNDEFINED;
        switch (builder.build(value, out, 0)) {
        case Outcome::Done: return out;
        case Outcome::Failed: return JS_EXCEPTION;
        case Outcome::Skip:
        case Outcome::Fallback: break;
        }
    }
    std::string text = value.stringify();
    return JS_ParseJSON(ctx, text.c_str(), text.size(), "<input>");
}

}

bool same_object(JSValueConst a, JSValueConst b)
{
    return JS_IsObject(a) && JS_IsObject(b) && JS_VALUE_GET_PTR(a) == JS_VALUE_GET_PTR(b);
}

// The global JSON object and its member `name`, as script code would read them at this moment.
std::optional<std::pair<Value, Value>> global_json(JSContext* ctx, const char* name)
{
    Value global(ctx, JS_GetGlobalObject(ctx));
    Value json(ctx, JS_GetPropertyStr(ctx, global.get(), "JSON"));
    if (json.is_exception()) return std::nullopt;
    Value function(ctx, JS_GetPropertyStr(ctx, json.get(), name));
    if (function.is_exception()) return std::nullopt;
    return std::pair {std::move(json), std::move(function)};
}

// The text `String(JSON.stringify(value))` gives in the sandbox, as host text; nullopt with the exception
// pending. While the global JSON.stringify is the native one, plain data is written straight to host text,
// without an engine string in between.
std::optional<std::string> stringify_for_host(JSContext* ctx, JSValueConst value)
{
    auto found = global_json(ctx, "stringify");
    if (!found) return std::nullopt;
    auto& [json, function] = *found;
    if (same_object(function.get(), run_of(ctx).native_stringify)) {
        native_json::Classes classes = native_json::classes_of(ctx);
        native_json::Writer writer(ctx, classes, {});
        if (writer.prepare()) {
            switch (writer.write(value, 0)) {
            case native_json::Outcome::Done: return std::move(writer.out);
            case native_json::Outcome::Skip: return "undefined";
            case native_json::Outcome::Failed: return std::nullopt;
            case native_json::Outcome::Fallback: break;
            }
        }
    }
    JSValue argument = value;
    Value text(ctx, JS_Call(ctx, function.get(), json.get(), 1, &argument));
    if (text.is_exception()) return std::nullopt;
    return to_text(ctx, text.get());
}

// What JSON.parse(JSON.stringify(value)) gives on the host, made without the text while the global
// JSON.stringify is the native one and the value is plain data; nullopt when the text has to decide, or with
// `failed` set and the exception pending.
std::optional<Json> copy_for_host(JSContext* ctx, JSValueConst value, bool& failed)
{
    failed = false;
    auto found = global_json(ctx, "stringify");
    if (!found) {
        failed = true;
        return std::nullopt;
    }
    if (!same_object(found->second.get(), run_of(ctx).native_stringify)) return std::nullopt;
    native_json::Classes classes = native_json::classes_of(ctx);
    native_json::Writer writer(ctx, classes, {});
    if (!writer.prepare()) return std::nullopt;
    Json copied;
    switch (writer.copy(value, copied, 0)) {
    case native_json::Outcome::Done: return copied;
    case native_json::Outcome::Failed: failed = true; return std::nullopt;
    // An undefined result ("undefined" as text) and whatever the engine decides go the text's way.
    case native_json::Outcome::Skip:
    case native_json::Outcome::Fallback: break;
    }
    return std::nullopt;
}

// What `JSON.parse(text of value)` gives in the sandbox. While the global JSON.parse is the native one the
// value is built directly, without the text.
JSValue parse_for_script(JSContext* ctx, const Json& value)
{
    auto found = global_json(ctx, "parse");
    if (!found) return JS_EXCEPTION;
    auto& [json, function] = *found;
    if (same_object(function.get(), run_of(ctx).native_parse)) return native_json::to_engine(ctx, value);
    std::string text = value.stringify();
    Value string(ctx, JS_NewStringLen(ctx, text.data(), text.size()));
    if (string.is_exception()) return JS_EXCEPTION;
    JSValue argument = string.get();
    return JS_Call(ctx, function.get(), json.get(), 1, &argument);
}

// The total length in units of the string members of a plain object (data members only: no getter runs).
int64_t own_string_units(JSContext* ctx, JSValueConst object, native_json::Writer& writer)
{
    JSPropertyEnum* names = nullptr;
    uint32_t count = 0;
    if (JS_GetOwnPropertyNames(ctx, &names, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
        clear_exception(ctx);
        return 0;
    }
    int64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        JSPropertyDescriptor desc;
        if (JS_GetOwnProperty(ctx, &desc, object, names[i].atom) > 0) {
            int64_t units = 0;
            if (!(desc.flags & JS_PROP_GETSET) && JS_IsString(desc.value) && writer.units_of(desc.value, units)) total += units;
            JS_FreeValue(ctx, desc.value);
            JS_FreeValue(ctx, desc.getter);
            JS_FreeValue(ctx, desc.setter);
        } else {
            clear_exception(ctx);
        }
        JS_FreeAtom(ctx, names[i].atom);
    }
    js_free(ctx, names);
    return total;
}

// The checked result's JSON text between the caller's `before` and `after`, written straight from the
// engine's values, when the result is plain data that already has the checked shape: {patch: a plain
// object} and then, if at all, a string `error` within its limit, both plain data members. That text is
// the one the host value would give after the check, with no host value made. Nullopt when the value's way
// has to decide, or with `failed` set and the exception pending.
std::optional<std::string> checked_text(JSContext* ctx, JSValueConst result, const CheckedText& frame, bool& failed)
{
    auto& run = run_of(ctx);
    failed = false;
    auto found = global_json(ctx, "stringify");
    if (!found) {
        failed = true;
        return std::nullopt;
    }
    if (!same_object(found->second.get(), run.native_stringify)) return std::nullopt;
    native_json::Classes classes = native_json::classes_of(ctx);
    native_json::Writer writer(ctx, classes, {});
    if (!writer.prepare()) return std::nullopt;
    auto settled = [&](native_json::Outcome outcome) {
        failed = outcome == native_json::Outcome::Failed;
        return outcome == native_json::Outcome::Done;
    };
    if (!settled(writer.plain_object(result))) return std::nullopt;

    JSPropertyEnum* names = nullptr;
    uint32_t count = 0;
    if (JS_GetOwnPropertyNames(ctx, &names, &count, result, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
        failed = true;
        return std::nullopt;
    }
    // Reads each member as it stands, without running a getter (a getter's member goes the value's way).
    auto member = [&](uint32_t i, const char* name) -> std::optional<Value> {
        const char* chars = JS_AtomToCString(ctx, names[i].atom);
        if (!chars) {
            failed = true;
            return std::nullopt;
        }
        bool named = std::string_view(chars) == name;
        JS_FreeCString(ctx, chars);
        if (!named) return std::nullopt;
        JSPropertyDescriptor desc;
        int own = JS_GetOwnProperty(ctx, &desc, result, names[i].atom);
        if (own < 0) failed = true;
        if (own <= 0) return std::nullopt;
        JS_FreeValue(ctx, desc.getter);
        JS_FreeValue(ctx, desc.setter);
        Value value(ctx, desc.value);
        if (desc.flags & JS_PROP_GETSET) return std::nullopt;
        return value;
    };
    bool shaped = count == 1 || count == 2;
    // The units of the patch's own string members: a large result's text is mostly these, and its room is
    // taken once for them instead of doubling (each doubling a copy, and fresh memory beside the engine's).
    int64_t string_units = 0;
    if (shaped) {
        auto patch = member(0, "patch");
        shaped = patch && settled(writer.plain_object(patch->get()));
        if (shaped) string_units = own_string_units(ctx, patch->get(), writer);
    }
    if (shaped && count == 2) {
        auto error = member(1, "error");
        int64_t units = 0;
        shaped = error && JS_VALUE_GET_TAG(error->get()) == JS_TAG_STRING && writer.units_of(error->get(), units)
            && static_cast<size_t>(units) <= run.limits.error_units;
    }
    for (uint32_t i = 0; i < count; ++i)
        JS_FreeAtom(ctx, names[i].atom);
    js_free(ctx, names);
    if (!shaped || failed) return std::nullopt;

    // Room for every unit written as three bytes, and as much again for the rest; pages never written cost
    // nothing.
    if (string_units >= (int64_t {1} << 20)) writer.out.reserve(frame.before.size() + 4 * static_cast<size_t>(string_units));
    writer.out.assign(frame.before);
    if (!settled(writer.write(result, 0))) return std::nullopt;
    writer.out += frame.after;
    return std::move(writer.out);
}

// Takes the run's result value and keeps it as the output, as a host value when it is plain data, else as its
// JSON text; an oversized output is refused, never kept.
JSValue host_finish(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv)
{
    auto& run = run_of(ctx);
    JSValueConst result = argc > 0 ? argv[0] : JS_UNDEFINED;
    bool failed = false;
    if (run.result_text) {
        auto text = checked_text(ctx, result, *run.result_text, failed);
        if (text) {
            const size_t frame = run.result_text->before.size() + run.result_text->after.size();
            size_t units = units_of_text(std::string_view(*text).substr(run.result_text->before.size(), text->size() - frame));
            run.output_too_long = units > run.limits.output_units;
            if (!run.output_too_long) run.result_text->text = std::move(text);
            run.finished = true;
            return JS_UNDEFINED;
        }
        if (failed) {
            Value exception(ctx, JS_GetException(ctx));
            run.failure = run.interrupted ? std::string("interrupted") : exception_message(ctx, exception.get());
            run.finished = true;
            return JS_UNDEFINED;
        }
    }
    auto copied = copy_for_host(ctx, result, failed);
    std::optional<std::string> text;
    if (!failed && !copied) text = stringify_for_host(ctx, result);
    if (failed || (!copied && !text)) {
        // Nothing would report it otherwise (the run's promise has already resolved): the run fails with it,
        // at once, instead of waiting out its time.
        Value exception(ctx, JS_GetException(ctx));
        run.failure = run.interrupted ? std::string("interrupted") : exception_message(ctx, exception.get());
        run.finished = true;
        return JS_UNDEFINED;
    }
    size_t units = copied ? text_units(*copied) : text::utf16_length(*text);
    run.output.clear();
    run.output_value.reset();
    run.output_too_long = units > run.limits.output_units;
    if (!run.output_too_long) {
        if (copied)
            run.output_value = std::move(copied);
        else
            run.output = std::move(*text);
    }
    run.finished = true;
    return JS_UNDEFINED;
}

// The SDK bridge: takes the arguments as JSON would carry them (copied as a value when they are plain data,
// else through their text), counts the call, and hands back a promise that settles on a later turn of the
// job loop, when the operation has run.
JSValue host_sdk(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv)
{
    auto& run = run_of(ctx);
    JSValueConst argument = argc > 1 ? argv[1] : JS_UNDEFINED;
    bool failed = false;
    auto copied = copy_for_host(ctx, argument, failed);
    if (failed) return JS_EXCEPTION;
    std::optional<std::string> args_text;
    if (!copied) {
        args_text = stringify_for_host(ctx, argument);
        if (!args_text) return JS_EXCEPTION;
    }
    ++run.calls;
    if (run.calls > run.limits.sdk_calls || run.in_flight >= run.limits.sdk_in_flight)
        return throw_error(ctx, "SDK call budget exceeded");

    auto name = to_text(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
    if (!name) return JS_EXCEPTION;
    size_t units = copied ? text_units(*copied) : text::utf16_length(*args_text);
    if (units > run.limits.sdk_argument_units) return throw_error(ctx, "SDK input exceeds runtime limit");
    Result<Json> args = copied ? Result<Json>(std::move(*copied)) : Json::parse(*args_text);
    copied.reset();
    args_text.reset();
    if (!args) return throw_error(ctx, args.error().message);

    JSValue functions[2];
    JSValue promise = JS_NewPromiseCapability(ctx, functions);
    if (JS_IsException(promise)) return promise;
    run.pending.push_back(SdkCall {std::move(*name), std::move(*args), functions[0], functions[1]});
    ++run.in_flight;
    return promise;
}

struct HostFunction {
    const char* name;
    JSCFunction* function;
    int length;
};

// The only globals the sandbox gets beyond the standard built-ins; the wrapper calls them.
constexpr HostFunction host_functions[] = {
    {"__finish", host_finish, 1},
    {"__fail", host_fail, 1},
    {"__sdk", host_sdk, 2},
};

int interrupt_when_late(JSRuntime*, void* opaque)
{
    auto& run = *static_cast<RunState*>(opaque);
    if (Clock::now() <= run.deadline) return 0;
    run.interrupted = true;
    return 1;
}

Result<Json> dispatch(const RunState& run, std::string_view name, const Json& args)
{
    // Operations report failures as values; anything thrown is caught here so it cannot end the worker.
    try {
        return run.dispatch ? run.dispatch(name, args) : ops::call(name, args);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// Settles `function` with `value`, dropping an engine failure (the promise then simply never settles).
void settle(JSContext* ctx, JSValueConst function, Value value)
{
    if (value.is_exception()) {
        clear_exception(ctx);
        return;
    }
    JSValue argument = value.get();
    Value outcome(ctx, JS_Call(ctx, function, JS_UNDEFINED, 1, &argument));
    if (outcome.is_exception()) clear_exception(ctx);
}

// One turn of the host's event loop: runs the calls started so far and settles their promises.
void complete_calls(RunState& run, JSContext* ctx)
{
    while (!run.pending.empty()) {
        // Past the deadline the loop ends the run; calls not yet run are dropped at disposal.
        if (Clock::now() > run.deadline) return;
        SdkCall call = std::move(run.pending.front());
        run.pending.pop_front();
        Value resolve(ctx, call.resolve);
        Value reject(ctx, call.reject);
        auto outcome = dispatch(run, call.name, call.args);
        // The arguments (a large input's text, once or more) are not needed while the result becomes engine
        // values, which is when a large run holds the most.
        call.args = Json();
        --run.in_flight;
        if (!run.alive) continue;
        if (outcome) {
            Value value(ctx, parse_for_script(ctx, *outcome));
            if (value.is_exception() && !run.interrupted) {
                // Where the script's JSON.parse throws, the call rejects with what it threw.
                settle(ctx, reject.get(), Value(ctx, JS_GetException(ctx)));
            } else {
                settle(ctx, resolve.get(), std::move(value));
            }
        } else {
            settle(ctx, reject.get(), Value(ctx, new_error(ctx, outcome.error().message)));
        }
    }
}

// The module: the script, then the call of `run`. The request {action, state} is built as engine values and
// waits on the module's import.meta; the bridge and the result cross as values, their JSON text made on the
// host side.
std::string wrapper_text(std::string_view script)
{
    std::string source;
    source.reserve(script.size() + 256);
    source += "'use strict';\n";
    source += script;
    source += "\nPromise.resolve().then(()=>run(import.meta.request,{call:async(name,args)=>__sdk(name,args)}))"
              ".then(v=>__finish(v),e=>__fail(String(e&&e.message||e)));";
    return source;
}

// The request object {action, state} for `run`, built natively.
JSValue request_value(JSContext* ctx, std::string_view action, const Json& state)
{
    Value request(ctx, JS_NewObject(ctx));
    if (request.is_exception()) return JS_EXCEPTION;
    if (JS_DefinePropertyValueStr(ctx, request.get(), "action", JS_NewStringLen(ctx, action.data(), action.size()), JS_PROP_C_W_E) < 0)
        return JS_EXCEPTION;
    JSValue state_value = native_json::to_engine(ctx, state);
    if (JS_IsException(state_value)) return JS_EXCEPTION;
    if (JS_DefinePropertyValueStr(ctx, request.get(), "state", state_value, JS_PROP_C_W_E) < 0) return JS_EXCEPTION;
    return request.take();
}

}

namespace {

// The run; `owned`, when given, is `state` itself, released once the script has it.
Result<Json> run_script(const Json& package, const Json& state, Json* owned, std::string_view action,
    const Limits& limits, const Dispatcher& dispatcher, CheckedText* result_text = nullptr)
{
    if (limits.package_check == PackageCheck::Check) TRY(packages::check_package(package));
    if (!state.is_object()) return fail("State must be a JSON object");
    if (text_units(state) > limits.input_units) return fail("Input exceeds runtime limit");

    // The package passed the check, so these members exist with their types.
    const std::string& script = package.get("script")->as_string();
    const std::string& id = package.get("definition")->get("id")->as_string();

    RunState run {limits, dispatcher};
    run.result_text = result_text;
    Engine engine(run);
    engine.rt = JS_NewRuntime();
    if (!engine.rt) return fail("out of memory");
    JS_SetMemoryLimit(engine.rt, limits.memory_bytes);
    JS_SetMaxStackSize(engine.rt, limits.stack_bytes);
    run.deadline = Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
    JS_SetInterruptHandler(engine.rt, interrupt_when_late, &run);

    engine.ctx = JS_NewContext(engine.rt);
    if (!engine.ctx) return fail("out of memory");
    JSContext* ctx = engine.ctx;
    JS_SetContextOpaque(ctx, &run);

    auto failure_of = [&](JSValueConst exception) {
        return run.interrupted ? std::string("interrupted") : exception_message(ctx, exception);
    };
    auto pending_failure = [&] {
        Value exception(ctx, JS_GetException(ctx));
        return failure_of(exception.get());
    };

    if (limits.script_json == ScriptJson::Native) {
        JSValue* installed[3] = {&run.substring, &run.native_parse, &run.native_stringify};
        if (!native_json::install(ctx, installed)) return fail(pending_failure());
    }

    {
        Value global(ctx, JS_GetGlobalObject(ctx));
        for (auto const& host : host_functions) {
            if (JS_SetPropertyStr(ctx, global.get(), host.name, JS_NewCFunction(ctx, host.function, host.name, host.length)) < 0)
                return fail(pending_failure());
        }
    }

    {
        std::string source = wrapper_text(script);
        std::string file_name = id + ".js";
        Value module(ctx, JS_Eval(ctx, source.c_str(), source.size(), file_name.c_str(), JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY));
        if (module.is_exception()) return fail(pending_failure());
        {
            Value meta(ctx, JS_GetImportMeta(ctx, static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(module.get()))));
            if (meta.is_exception()) return fail(pending_failure());
            JSValue request = request_value(ctx, action, state);
            if (JS_IsException(request) || JS_DefinePropertyValueStr(ctx, meta.get(), "request", request, JS_PROP_C_W_E) < 0)
                return fail(pending_failure());
            if (owned) *owned = Json();
        }
        Value evaluation(ctx, JS_EvalFunction(ctx, module.take()));
        if (evaluation.is_exception()) return fail(pending_failure());
        // A module's evaluation yields a promise; a top-level throw arrives as its rejection.
        if (JS_PromiseState(ctx, evaluation.get()) == JS_PROMISE_REJECTED) {
            Value reason(ctx, JS_PromiseResult(ctx, evaluation.get()));
            return fail(failure_of(reason.get()));
        }
    }

    while (!run.finished) {
        if (Clock::now() > run.deadline) return fail("Execution timed out");
        for (;;) {
            JSContext* job_context = nullptr;
            int status = JS_ExecutePendingJob(engine.rt, &job_context);
            if (status == 0) break;
            if (status < 0) return fail(pending_failure());
        }
        // The interruption cannot be caught, but the wrapper's own handler may not get to run after it.
        if (run.interrupted) return fail("interrupted");
        if (run.finished) break;
        if (run.pending.empty()) {
            // Nothing can settle any more: wait out the budget instead of spinning on an empty loop.
            std::this_thread::sleep_until(run.deadline + std::chrono::milliseconds(1));
            continue;
        }
        complete_calls(run, ctx);
    }

    // The engine's memory goes before the output becomes a host value, so the two never add up.
    engine.dispose();
    if (!run.failure.empty()) return fail(run.failure);
    if (run.output_too_long) return fail("Output exceeds runtime limit");
    if (result_text && result_text->text) return Json();
    if (run.output_value) return check_run_result(std::move(*run.output_value), limits.error_units);
    auto value = Json::parse(run.output);
    if (!value) return fail(value.error().message);
    run.output = std::string();
    return check_run_result(std::move(*value), limits.error_units);
}

}

Result<Json> run_sandbox(const Json& package, const Json& state, std::string_view action, const Limits& limits,
    const Dispatcher& dispatcher)
{
    return run_script(package, state, nullptr, action, limits, dispatcher);
}

Result<Json> run_sandbox(const Json& package, Json&& state, std::string_view action, const Limits& limits,
    const Dispatcher& dispatcher)
{
    return run_script(package, state, &state, action, limits, dispatcher);
}

Result<Json> run_sandbox(const Json& package, Json&& state, std::string_view action, const Limits& limits,
    const Dispatcher& dispatcher, CheckedText& text)
{
    text.text.reset();
    return run_script(package, state, &state, action, limits, dispatcher, &text);
}

}
