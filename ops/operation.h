#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::ops {

// What an operation receives: the caller's argument value and the text argument, computed once.
// Every operation reads its arguments through these helpers so the shared conventions hold everywhere.
class Args {
public:
    explicit Args(const Json& value);

    const Json& value() const { return value_; }
    // `text` by ToString; missing or null is "".
    const std::string& text() const { return text_source_ ? *text_source_ : text_; }

    // A member, or nullptr when missing (or when the arguments are not an object).
    const Json* get(std::string_view key) const { return value_.get(key); }
    // Truthiness: missing, null, false, 0, NaN and "" are false.
    bool flag(std::string_view key) const;
    // Exact choice strings: a string member as is, anything else as "" (the default branch).
    std::string_view choice(std::string_view key) const;
    // ToString of a member; `fallback` when it is missing or null.
    std::string string(std::string_view key, std::string_view fallback = {}) const;
    // The integer-range check: missing takes `fallback`; else ToNumber, which must be an
    // integer in [low, high], else "Expected an integer from <low> to <high>".
    Result<int64_t> integer(std::string_view key, int64_t low, int64_t high, int64_t fallback) const;

private:
    const Json& value_;
    const std::string* text_source_ = nullptr; // a string argument, read in place rather than copied
    std::string text_;
};

using Operation = Result<Json> (*)(const Args&);

// Runs the named operation; a name outside the catalogue fails with "SDK operation is not allowed: " + name.
Result<Json> call(std::string_view name, const Json& args);

// The operation's function, or nullptr.
Operation find(std::string_view name);

// ECMAScript conversions used by the conventions.
std::string to_string(const Json& value);
double to_number(const Json& value);
double string_to_number(std::string_view text);
bool truthy(const Json& value);
// ECMAScript white space and line terminators, and String.prototype.trim over them.
bool is_js_space(uint32_t cp);
std::string_view trim_js_space(std::string_view text);
// The lengths in bytes of the white space that starts and that ends a text.
size_t js_space_prefix(std::string_view text);
size_t js_space_suffix(std::string_view text);
// The start of the code point that ends just before `end` (end > 0).
size_t previous_boundary(std::string_view text, size_t end);

// JSON text as operations write it for people: two-space indentation, ECMAScript member order.
inline std::string json_text(const Json& value) { return value.stringify("  "); }

// Strict UTF-8 decoding of bytes; an invalid sequence fails with the decoder's message.
Result<std::string> decode_utf8(std::string_view bytes);

// Operation declarations, one per entry of the family lists.
#define LARKSPAN_OP(name, function) Result<Json> function(const Args&);
#include "ops/list_text.def"
#include "ops/list_data.def"
#include "ops/list_crypto.def"
#include "ops/list_time.def"
#include "ops/list_image.def"
#include "ops/list_code.def"
#undef LARKSPAN_OP

}
