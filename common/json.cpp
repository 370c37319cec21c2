#include "common/json.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace larkspan {

JsonObject::JsonObject(std::initializer_list<JsonMember> members)
{
    for (auto const& m : members)
        set(m.first, m.second);
}

const Json* JsonObject::find(std::string_view key) const
{
    for (auto const& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

Json* JsonObject::find(std::string_view key)
{
    for (auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

void JsonObject::set(std::string key, Json value)
{
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members_.emplace_back(std::move(key), std::move(value));
}

void JsonObject::append(std::string key, Json value) { members_.emplace_back(std::move(key), std::move(value)); }

bool JsonObject::erase(std::string_view key)
{
    auto it = std::find_if(members_.begin(), members_.end(), [&](auto const& m) { return m.first == key; });
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
}

bool JsonObject::operator==(const JsonObject& other) const
{
    if (size() != other.size()) return false;
    for (auto const& [key, value] : members_) {
        auto const* theirs = other.find(key);
        if (!theirs || !(*theirs == value)) return false;
    }
    return true;
}

namespace {

bool has_members(const Json& value)
{
    return (value.is_array() && !value.as_array().empty()) || (value.is_object() && !value.as_object().empty());
}

}

Json::Json(const Json& other)
{
    if (!has_members(other)) {
        value_ = other.value_;
        return;
    }
    // Each nested container is first copied with empty placeholders for its own nested members, which
    // are filled later from the task list. Exact reservations keep the placeholders' addresses stable.
    struct Task {
        const Json* from;
        Json* to;
    };
    std::vector<Task> tasks;
    auto copy_level = [&](const Json& from, Json& to) {
        if (from.is_array()) {
            JsonArray items;
            items.reserve(from.as_array().size());
            for (auto const& item : from.as_array()) {
                if (has_members(item)) {
                    tasks.push_back({&item, &items.emplace_back()});
                } else {
                    items.push_back(item);
                }
            }
            to.value_ = std::move(items);
        } else {
            JsonObject members;
            members.reserve(from.as_object().size());
            for (auto const& [key, item] : from.as_object()) {
                if (has_members(item)) {
                    members.append(key, Json());
                    tasks.push_back({&item, &std::prev(members.end())->second});
                } else {
                    members.append(key, item);
                }
            }
            to.value_ = std::move(members);
        }
    };
    copy_level(other, *this);
    while (!tasks.empty()) {
        Task task = tasks.back();
        tasks.pop_back();
        copy_level(*task.from, *task.to);
    }
}

Json& Json::operator=(const Json& other)
{
    if (this != &other) *this = Json(other);
    return *this;
}

void Json::release_nested() noexcept
{
    // Shallow values are freed by plain recursion, which is cheapest. Past a modest depth, nested
    // containers move to a list and are emptied from there, so what each destructor meets is only
    // leaves and empty containers.
    static thread_local int depth = 0;
    if (depth < 32) {
        ++depth;
        if (is_array()) as_array().clear();
        else as_object().members_.clear();
        --depth;
        return;
    }
    std::vector<Json> pending;
    auto take_nested = [&](Json& value) {
        if (value.is_array()) {
            for (auto& item : value.as_array())
                if (has_members(item)) pending.push_back(std::move(item));
        } else if (value.is_object()) {
            for (auto& member : value.as_object())
                if (has_members(member.second)) pending.push_back(std::move(member.second));
        }
    };
    take_nested(*this);
    while (!pending.empty()) {
        Json item = std::move(pending.back());
        pending.pop_back();
        take_nested(item);
    }
}

bool Json::operator==(const Json& other) const
{
    std::vector<std::pair<const Json*, const Json*>> pending;
    const Json* a = this;
    const Json* b = &other;
    while (true) {
        if (a->type() != b->type()) return false;
        switch (a->type()) {
        case Type::Null: break;
        case Type::Bool:
            if (a->as_bool() != b->as_bool()) return false;
            break;
        case Type::Number:
            if (a->as_number() != b->as_number()) return false;
            break;
        case Type::String:
            if (a->as_string() != b->as_string()) return false;
            break;
        case Type::Array: {
            auto const& mine = a->as_array();
            auto const& theirs = b->as_array();
            if (mine.size() != theirs.size()) return false;
            for (size_t i = 0; i < mine.size(); ++i)
                pending.emplace_back(&mine[i], &theirs[i]);
            break;
        }
        case Type::Object: {
            auto const& mine = a->as_object();
            auto const& theirs = b->as_object();
            if (mine.size() != theirs.size()) return false;
            for (auto const& [key, value] : mine) {
                auto const* found = theirs.find(key);
                if (!found) return false;
                pending.emplace_back(&value, found);
            }
            break;
        }
        }
        if (pending.empty()) return true;
        std::tie(a, b) = pending.back();
        pending.pop_back();
    }
}

}
