#pragma once
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace larkspan {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;

// Members in insertion order. Output puts array-index keys first (see Json::stringify),
// as a JavaScript object would enumerate them.
class JsonObject {
public:
    JsonObject() = default;
    JsonObject(std::initializer_list<JsonMember> members);

    const Json* find(std::string_view key) const;
    Json* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Replaces the value in place when the key exists, else appends.
    void set(std::string key, Json value);
    bool erase(std::string_view key);

    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }
    auto begin() { return members_.begin(); }
    auto end() { return members_.end(); }
    void reserve(size_t n) { members_.reserve(n); }
    // Appends without looking for an existing key; the caller knows it is new.
    void append(std::string key, Json value);

    bool operator==(const JsonObject& other) const;

private:
    friend class Json;
    friend class JsonReader;
    std::vector<JsonMember> members_;
};

// The value type of the whole system, with JavaScript's JSON semantics. Numbers are doubles;
// a parsed 1e400 stays infinite so checks can refuse it. Strings are WTF-8.
class Json {
public:
    enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

    Json() = default;
    Json(std::nullptr_t) { }
    Json(bool b) : value_(b) { }
    Json(double n) : value_(n) { }
    template<std::integral T>
        requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Json(T n) : value_(static_cast<double>(n)) { }
    Json(const char* s) : value_(std::string(s)) { }
    Json(std::string s) : value_(std::move(s)) { }
    Json(std::string_view s) : value_(std::string(s)) { }
    Json(JsonArray a) : value_(std::move(a)) { }
    Json(JsonObject o) : value_(std::move(o)) { }

    // Copying, comparing and destroying walk nested values with a heap stack, never the call stack,
    // so a document of any depth is safe on a small thread stack.
    Json(const Json& other);
    Json(Json&& other) noexcept = default;
    Json& operator=(const Json& other);
    // Safe when `other` lives inside this value (v = std::move(v.as_array()[0])).
    Json& operator=(Json&& other) noexcept
    {
        if (this != &other) {
            Json old(std::move(*this));
            value_ = std::move(other.value_);
        }
        return *this;
    }
    ~Json()
    {
        if (type() >= Type::Array) release_nested();
    }

    static Json array() { return Json(JsonArray {}); }
    static Json object() { return Json(JsonObject {}); }

    Type type() const { return static_cast<Type>(value_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    bool as_bool() const { return std::get<bool>(value_); }
    double as_number() const { return std::get<double>(value_); }
    const std::string& as_string() const { return std::get<std::string>(value_); }
    std::string& as_string() { return std::get<std::string>(value_); }
    const JsonArray& as_array() const { return std::get<JsonArray>(value_); }
    JsonArray& as_array() { return std::get<JsonArray>(value_); }
    const JsonObject& as_object() const { return std::get<JsonObject>(value_); }
    JsonObject& as_object() { return std::get<JsonObject>(value_); }

    // Member of an object, or nullptr for a missing member or a non-object.
    const Json* get(std::string_view key) const { return is_object() ? as_object().find(key) : nullptr; }

    // JSON.parse. The message says what went wrong and where. Nesting depth is bounded by memory only.
    static Result<Json> parse(std::string_view text);

    // JSON.stringify with `gap` as the indentation ("" for compact, "  ", "\t", ...).
    std::string stringify(std::string_view gap = {}) const;
    void stringify_to(std::string& out, std::string_view gap = {}) const;

    // Structural equality; objects compare as sets of members, numbers with ==.
    bool operator==(const Json& other) const;

private:
    friend class JsonReader;
    // Frees the members of a container without deep recursion, however deep the value is.
    void release_nested() noexcept;

    std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value_;
};

namespace json {

// Appends a number as JavaScript's Number.prototype.toString writes it ("NaN", "Infinity" included).
void append_number(std::string& out, double n);
std::string number_to_string(double n);
// Appends `s` as a quoted JSON string literal the way JSON.stringify escapes it.
void append_quoted(std::string& out, std::string_view s);
// True for a canonical array index ("0", "17"; not "01" or "4294967295").
bool is_array_index(std::string_view key);

}

}
