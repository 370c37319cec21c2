/*
 * Turns a Json value into one line of Python literal text by recursive descent. write does the
 * work from depth 0 and appends into one buffer that write_python_literal owns. Arrays and objects
 * recurse one level deeper per element. Object members are emitted in the order
 * members_in_js_order gives, so integer-like keys come first.
 */
#include "ops/code/python.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace larkspan::ops {

namespace {

constexpr int depth_limit = 100;

// Depth counts from 0 at the top: any value deeper than 100 is refused, scalars included.
Result<void> write(std::string& out, const Json& value, int depth)
{
    // The check runs before the type switch, so even an empty array or a scalar at depth 101
    // fails.
    if (depth > depth_limit) return fail("Data is too complex");
    switch (value.type()) {
    case Json::Type::Null: out += "None"; return {};
    case Json::Type::Bool: out += value.as_bool() ? "True" : "False"; return {};
    // JSON text writes a number too large for a double (1e400 read as infinity) as null.
    case Json::Type::Number: out += std::isfinite(value.as_number()) ? json::number_to_string(value.as_number()) : "None"; return {};
    case Json::Type::String: json::append_quoted(out, value.as_string()); return {};
    default: break;
    }
    bool first = true;
    if (value.is_array()) {
        out += '[';
        for (auto const& item : value.as_array()) {
            if (!first) out += ", ";
            first = false;
            // TRY stops the whole walk at the first failure, and the half-written buffer is
            // dropped with the local in write_python_literal.
            TRY(write(out, item, depth + 1));
        }
        out += ']';
        return {};
    }
    out += '{';
    for (auto const* member : members_in_js_order(value.as_object())) {
        if (!first) out += ", ";
        first = false;
        json::append_quoted(out, member->first);
        out += ": ";
        TRY(write(out, member->second, depth + 1));
    }
    out += '}';
    return {};
}

}

// Builds the order in two passes over the same object. Keys are compared as numbers, not text, so
// keys "b", "10", "a", "2" come out as "2", "10", "b", "a".
std::vector<const JsonMember*> members_in_js_order(const JsonObject& object)
{
    std::vector<std::pair<uint64_t, const JsonMember*>> indices;
    std::vector<const JsonMember*> members;
    // Each member lands in exactly one of the two passes, so the full size is reserved once.
    members.reserve(object.size());
    for (auto const& member : object)
        if (json::is_array_index(member.first)) indices.emplace_back(std::stoull(member.first), &member);
    std::sort(indices.begin(), indices.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto const& entry : indices)
        members.push_back(entry.second);
    for (auto const& member : object)
        if (!json::is_array_index(member.first)) members.push_back(&member);
    return members;
}

Result<std::string> write_python_literal(const Json& value)
{
    std::string out;
    TRY(write(out, value, 0));
    return out;
}

}
