// JSON sample to code: a JavaScript constant, a Python literal, or TypeScript and Go type declarations
// inferred from the sample's shape.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "ops/code/python.h"
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

// Upper bound on infer calls for one Inference, counting every recursive call. Past it the whole
// conversion fails rather than keep walking a huge sample.
constexpr size_t max_inferences = 50'000;
// Upper bound on nesting. The root is depth 0, and each array element or object member adds one.
// The member indent also grows by two spaces per level.
constexpr int max_type_depth = 80;

// The JSON string literal for `s`, quotes and escapes included.
std::string quoted(std::string_view s)
{
    std::string out;
    json::append_quoted(out, s);
    return out;
}

enum class Language { TypeScript, Go };

// The value kinds in the order a union lists them when they first appear.
enum class Kind { Null, Array, Number, Boolean, String, Object };

// The fallback after the switch covers a type value outside the listed cases.
Kind kind_of(const Json& value)
{
    switch (value.type()) {
    case Json::Type::Null: return Kind::Null;
    case Json::Type::Bool: return Kind::Boolean;
    case Json::Type::Number: return Kind::Number;
    case Json::Type::String: return Kind::String;
    case Json::Type::Array: return Kind::Array;
    case Json::Type::Object: return Kind::Object;
    }
    return Kind::Null;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "user-id" → "UserId", "2fa" → "Field2fa", "" → "Field".
std::string go_field_name(std::string_view key)
{
    std::string name;
    bool word_start = true;
    for (char c : key) {
        if (!is_ascii_alnum(c)) {
            word_start = true;
            continue;
        }
        name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
    }
    // A Go identifier cannot start with a digit, and an empty name is no identifier, so both get
    // the prefix.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(0, "Field");
    return name;
}

// The struct tag json:"key" as a Go string literal. The JSON form already is one, except that Go refuses a
// byte order mark inside a source file, so that character is written as an escape.
std::string go_tag(std::string_view key)
{
    // The key is quoted once inside the tag text, and the whole tag is quoted again, so its inner
    // quotes come out escaped.
    auto tag = quoted("json:" + quoted(key));
    std::string out;
    out.reserve(tag.size());
    for (size_t i = 0; i < tag.size(); ++i) {
        // These are the three UTF-8 bytes of U+FEFF. `i += 2` plus the loop step skips all three.
        if (tag.compare(i, 3, "\xEF\xBB\xBF") == 0) {
            out += "\\ufeff";
            i += 2;
        } else {
            out += tag[i];
        }
    }
    return out;
}

class Inference {
public:
    explicit Inference(Language language) : language_(language) { }

    Result<std::string> infer(const std::vector<const Json*>& samples, int depth)
    {
        if (++calls_ > max_inferences || depth > max_type_depth) return fail("JSON type is too complex");
        bool go = language_ == Language::Go;
        if (samples.empty()) return std::string(go ? "any" : "unknown");
        std::vector<Kind> kinds;
        for (auto const* sample : samples)
            if (auto k = kind_of(*sample); std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
        if (go && kinds.size() > 1) return std::string("any");
        std::string out;
        for (auto kind : kinds) {
            if (!out.empty()) out += " | ";
            switch (kind) {
            case Kind::Null: out += go ? "any" : "null"; break;
            case Kind::Number: out += go ? "float64" : "number"; break;
            case Kind::Boolean: out += go ? "bool" : "boolean"; break;
            case Kind::String: out += "string"; break;
            // These receive every sample, including ones of other kinds, and filter them
            // themselves.
            case Kind::Array: out += TRY(array_type(samples, depth)); break;
            case Kind::Object: out += TRY(object_type(samples, depth)); break;
            }
        }
        return out;
    }

private:
    Result<std::string> array_type(const std::vector<const Json*>& samples, int depth)
    {
        std::vector<const Json*> elements;
        for (auto const* sample : samples)
            if (sample->is_array())
                for (auto const& item : sample->as_array()) elements.push_back(&item);
        auto element = TRY(infer(elements, depth + 1));
        return language_ == Language::Go ? "[]" + element : "Array<" + element + ">";
    }

    Result<std::string> object_type(const std::vector<const Json*>& samples, int depth)
    {
        bool go = language_ == Language::Go;
        std::vector<std::string_view> keys;
        std::unordered_map<std::string_view, std::vector<const Json*>> values;
        size_t objects = 0;
        for (auto const* sample : samples) {
            if (!sample->is_object()) continue;
            ++objects;
            for (auto const* member : members_in_js_order(sample->as_object())) {
                auto [it, added] = values.try_emplace(member->first);
                if (added) keys.push_back(member->first);
                it->second.push_back(&member->second);
            }
        }
        // Empty objects, or none at all, give a key-less map type.
        if (keys.empty()) return std::string(go ? "map[string]any" : "Record<string, never>");
        // At depth 0, members indent two spaces and the closing brace none. At depth 1 they indent
        // four spaces and the brace two.
        std::string indent(2 * static_cast<size_t>(depth) + 2, ' ');
        std::string out = go ? "struct{\n" : "{\n";
        std::vector<std::string> field_names;
        for (auto key : keys) {
            auto const& found = values[key];
            auto type = TRY(infer(found, depth + 1));
            out += indent;
            if (go) {
                auto name = go_field_name(key);
                // Distinct keys can map to one Go name, for example "user-id" and "user_id" both
                // give UserId. Such input fails instead of producing duplicate fields.
                if (std::find(field_names.begin(), field_names.end(), name) != field_names.end())
                    return fail("JSON keys collide in Go: " + std::string(key));
                field_names.push_back(name);
                out += name + " " + type + " " + go_tag(key);
            } else {
                out += quoted(key);
                // A key is optional when it is missing from some objects. For [{"a":1},{}], "a"
                // has one value across two objects, so it becomes "a"?: number. Go marks no
                // optional fields.
                if (found.size() < objects) out += '?';
                out += ": " + type + ";";
            }
            out += '\n';
        }
        out.append(indent.size() - 2, ' ');
        out += '}';
        return out;
    }

    Language language_;
    size_t calls_ = 0;
};

bool valid_root(std::string_view root)
{
    if (root.empty() || !((root[0] >= 'a' && root[0] <= 'z') || (root[0] >= 'A' && root[0] <= 'Z'))) return false;
    if (!std::all_of(root.begin(), root.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; })) return false;
    constexpr std::array<std::string_view, 28> reserved {"type", "class", "interface", "const", "var", "func", "package",
        "import", "export", "default", "return", "def", "None", "True", "False", "string", "number", "boolean", "any",
        "unknown", "never", "object", "int", "float64", "bool", "map", "struct", "error"};
    return std::find(reserved.begin(), reserved.end(), root) == reserved.end();
}

}

Result<Json> json_code(const Args& args)
{
    auto value = TRY(Json::parse(args.text()));
    auto root = args.string("root", "Root");
    if (!valid_root(root)) return fail("Invalid root type name");
    auto language = args.choice("language");
    if (language == "JavaScript") return Json("export const " + root + " = " + json_text(value) + ";");
    if (language == "Python") return Json(root + " = " + TRY(write_python_literal(value)));
    if (language != "TypeScript" && language != "Go") return fail("Unsupported code language");
    bool go = language == "Go";
    Inference inference(go ? Language::Go : Language::TypeScript);
    // The root value is the only sample, at depth 0.
    auto type = TRY(inference.infer({&value}, 0));
    if (go) return Json("type " + root + " " + type + "\n");
    return Json("export type " + root + " = " + type + ";");
}

}
