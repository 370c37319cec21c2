#include <cmath>
#include <span>
#include <vector>

#include "common/text.h"
#include "packages/package.h"

namespace larkspan::packages {

namespace {

class Checker;

// A rule checks one value at the current path and returns its checked form. After a violation
// the returned value does not matter: the whole package is refused.
using Rule = Json (Checker::*)(const Json&);

enum class Presence { Required, Optional, Defaulted };

// Members of a record that are not in its table.
enum class Extra { Refuse, Drop };

struct Member {
    std::string_view name;
    Rule rule;
    Presence presence = Presence::Required;
    Json (*fallback)() = nullptr;
};

// One step of a path: a member name or an array index.
struct Segment {
    std::string_view key;
    size_t index = 0;
};

class Checker {
public:
    // Tables of the records, in the member order of the checked package.
    static const Member package_members[];
    static const Member definition_members[];
    static const Member localised_members[];
    static const Member node_members[];
    static const Member test_members[];

    std::vector<std::string> violations;

    // Records, defined below their tables.
    Json package(const Json& v);
    Json definition(const Json& v);
    Json localised_text(const Json& v);
    Json node(const Json& v);
    Json test(const Json& v);

    Json localised_string(const Json& v) { return string(v, max_localised_units); }
    Json script(const Json& v) { return string(v, max_script_units); }
    Json icon(const Json& v) { return string(v, max_icon_units); }
    Json any_string(const Json& v) { return string(v, SIZE_MAX); }
    Json keywords(const Json& v) { return array(v, max_keywords, &Checker::any_string); }
    Json samples(const Json& v) { return array(v, max_samples, &Checker::json_object); }
    Json tests(const Json& v) { return array(v, SIZE_MAX, &Checker::test); }
    Json children(const Json& v) { return array(v, max_children, &Checker::node); }

    Json schema_version(const Json& v)
    {
        if (!v.is_number() || v.as_number() != 1) return violation("must be the number 1");
        return v;
    }

    Json boolean(const Json& v)
    {
        if (!v.is_bool()) return violation("must be true or false");
        return v;
    }

    Json package_id(const Json& v)
    {
        return matching(v, is_package_id,
            "must be \"official.\" or \"user.\" followed by a lower-case letter or digit and at most 100 more "
            "lower-case letters, digits, \".\" or \"-\"");
    }

    Json version(const Json& v)
    {
        return matching(v, is_version, "must be three runs of digits joined by dots, like 1.0.0");
    }

    Json binding_name(const Json& v)
    {
        return matching(v, is_binding_name,
            "must be a binding name: a letter, then letters, digits, \"_\", \".\" or \"-\", with no segment "
            "\"__proto__\", \"prototype\" or \"constructor\"");
    }

    Json node_type(const Json& v)
    {
        if (v.is_string())
            for (auto type : node_types)
                if (v.as_string() == type) return v;
        return violation("must be one of the node types stack, split, group, toolbar, text, editor, input, select, "
                         "radio, checkbox, button, result, tree, table, image, markdown, html, diff, matches");
    }

    // An object whose members are any JSON values.
    Json json_object(const Json& v)
    {
        if (!v.is_object()) return violation("must be an object");
        return json_members(v.as_object());
    }

    // Any JSON value: numbers must be finite; members named "__proto__" are left out, since in
    // a JavaScript object they would replace the prototype instead of holding data.
    Json json_value(const Json& v)
    {
        switch (v.type()) {
        case Json::Type::Number:
            if (!std::isfinite(v.as_number())) return violation("must be a finite number");
            return v;
        case Json::Type::Array: {
            auto const& items = v.as_array();
            JsonArray out;
            out.reserve(items.size());
            for (size_t i = 0; i < items.size(); ++i) {
                Step step(*this, {{}, i});
                out.push_back(json_value(items[i]));
            }
            return out;
        }
        case Json::Type::Object: return json_members(v.as_object());
        default: return v;
        }
    }

private:
    std::vector<Segment> path_;

    // Enters a member or an entry for the lifetime of the object.
    class Step {
    public:
        Step(Checker& checker, Segment segment) : path_(checker.path_) { path_.push_back(segment); }
        ~Step() { path_.pop_back(); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        std::vector<Segment>& path_;
    };

    Json violation(std::string_view rule)
    {
        std::string line;
        for (auto const& segment : path_) {
            if (!line.empty()) line += '.';
            if (segment.key.data()) line += segment.key;
            else line += std::to_string(segment.index);
        }
        if (line.empty()) line = "package";
        line += ": ";
        line += rule;
        violations.push_back(std::move(line));
        return {};
    }

    Json string(const Json& v, size_t max_units)
    {
        if (!v.is_string()) return violation("must be a string");
        if (max_units != SIZE_MAX && text::utf16_length(v.as_string()) > max_units)
            return violation("must be at most " + std::to_string(max_units) + " UTF-16 units long");
        return v;
    }

    Json matching(const Json& v, bool (*accepts)(std::string_view), std::string_view rule)
    {
        if (!v.is_string() || !accepts(v.as_string())) return violation(rule);
        return v;
    }

    Json array(const Json& v, size_t max_entries, Rule entry)
    {
        if (!v.is_array()) return violation("must be an array");
        auto const& items = v.as_array();
        if (items.size() > max_entries) violation("must have at most " + std::to_string(max_entries) + " entries");
        JsonArray out;
        out.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            Step step(*this, {{}, i});
            out.push_back((this->*entry)(items[i]));
        }
        return out;
    }

    Json record(const Json& v, std::span<const Member> members, Extra extra)
    {
        if (!v.is_object()) return violation("must be an object");
        auto const& object = v.as_object();
        JsonObject out;
        out.reserve(members.size());
        for (auto const& member : members) {
            Step step(*this, {member.name});
            if (auto const* given = object.find(member.name)) out.append(std::string(member.name), (this->*member.rule)(*given));
            else if (member.presence == Presence::Required) violation("is required");
            else if (member.presence == Presence::Defaulted) out.append(std::string(member.name), member.fallback());
        }
        for (auto const& [key, value] : object) {
            if (listed(members, key)) continue;
            Step step(*this, {key});
            if (extra == Extra::Refuse) violation("is not allowed");
            // A dropped member is still part of the package as received: it may not hold a non-finite number.
            else json_value(value);
        }
        return out;
    }

    Json json_members(const JsonObject& object)
    {
        JsonObject out;
        out.reserve(object.size());
        for (auto const& [key, value] : object) {
            if (key == "__proto__") continue;
            Step step(*this, {key});
            out.append(key, json_value(value));
        }
        return out;
    }

    static bool listed(std::span<const Member> members, std::string_view key)
    {
        for (auto const& member : members)
            if (member.name == key) return true;
        return false;
    }
};

const Member Checker::package_members[] = {
    {"definition", &Checker::definition},
    {"script", &Checker::script},
};

const Member Checker::definition_members[] = {
    {"schemaVersion", &Checker::schema_version},
    {"id", &Checker::package_id},
    {"version", &Checker::version},
    {"title", &Checker::localised_text},
    {"description", &Checker::localised_text},
    {"icon", &Checker::icon},
    {"keywords", &Checker::keywords},
    {"initialState", &Checker::json_object},
    {"ui", &Checker::node},
    {"autoRun", &Checker::boolean, Presence::Defaulted, [] { return Json(true); }},
    {"samples", &Checker::samples, Presence::Defaulted, Json::array},
    {"tests", &Checker::tests, Presence::Defaulted, Json::array},
};

const Member Checker::localised_members[] = {
    {"en", &Checker::localised_string},
    {"zh-CN", &Checker::localised_string},
};

const Member Checker::node_members[] = {
    {"type", &Checker::node_type},
    {"id", &Checker::binding_name, Presence::Optional},
    {"label", &Checker::localised_text, Presence::Optional},
    {"bind", &Checker::binding_name, Presence::Optional},
    {"action", &Checker::binding_name, Presence::Optional},
    {"props", &Checker::json_object, Presence::Optional},
    {"children", &Checker::children, Presence::Optional},
};

const Member Checker::test_members[] = {
    {"action", &Checker::any_string},
    {"state", &Checker::json_object},
    {"expect", &Checker::json_object},
};

Json Checker::package(const Json& v) { return record(v, package_members, Extra::Refuse); }
Json Checker::definition(const Json& v) { return record(v, definition_members, Extra::Refuse); }
Json Checker::localised_text(const Json& v) { return record(v, localised_members, Extra::Refuse); }
Json Checker::node(const Json& v) { return record(v, node_members, Extra::Refuse); }
Json Checker::test(const Json& v) { return record(v, test_members, Extra::Drop); }

// Depth first, a node before its children; stops as soon as a limit is passed.
bool tree_within_limits(const Json& node, size_t depth, size_t& count)
{
    if (++count > max_tree_nodes || depth > max_tree_depth) return false;
    if (auto const* children = node.get("children"))
        for (auto const& child : children->as_array())
            if (!tree_within_limits(child, depth + 1, count)) return false;
    return true;
}

}

Result<Json> check_package(const Json& candidate)
{
    // The limit applies to the text as received, before any default is added.
    std::string compact = candidate.stringify();
    if (text::utf16_length(compact) > max_package_units) return fail("Package exceeds 1 MiB");
    compact = {};

    Checker checker;
    Json checked = checker.package(candidate);
    if (!checker.violations.empty()) {
        std::string report = "Invalid package:";
        for (auto const& line : checker.violations)
            report += "\n- " + line;
        return fail(std::move(report));
    }

    size_t count = 0;
    if (!tree_within_limits(*checked.get("definition")->get("ui"), 0, count)) return fail("UI tree is too complex");
    return checked;
}

}
