/*
 * Checks a patch of dotted binding-name keys against an object state, then merges it. check_patch
 * looks at every key before merge runs, so a refused patch returns before either value is touched.
 * merge replaces any missing or non-object intermediate with a new object and sets the last
 * segment to the moved value.
 */
#include "runtime/patch.h"

#include <string>
#include <string_view>

#include "packages/package.h"

namespace larkspan::runtime {

namespace {

Result<void> check_patch(const Json& state, const Json& patch)
{
    if (!state.is_object()) return fail("State must be a JSON object");
    if (!patch.is_object()) return fail("Patch must be a JSON object");
    for (auto const& [key, value] : patch.as_object()) {
        if (!packages::is_binding_name(key)) {
            std::string message = "Patch key is not a binding name: ";
            json::append_quoted(message, key);
            return fail(message);
        }
    }
    return {};
}

// Puts each of the checked patch's values into `next`, moved out of the patch.
Json merge(Json next, Json patch)
{
    for (auto& [key, value] : patch.as_object()) {
        Json* node = &next;
        std::string_view path = key;
        for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
            auto& members = node->as_object();
            std::string_view segment = path.substr(0, dot);
            Json* child = members.find(segment);
            if (!child || !child->is_object()) {
                members.set(std::string(segment), Json::object());
                // The member is looked up again to point at the object just set.
                child = members.find(segment);
            }
            node = child;
        }
        node->as_object().set(std::string(path), std::move(value));
    }
    return next;
}

}

Result<Json> apply_patch(const Json& state, const Json& patch)
{
    TRY(check_patch(state, patch));
    return merge(state, patch);
}

Result<Json> apply_patch(Json&& state, Json&& patch)
{
    TRY(check_patch(state, patch));
    return merge(std::move(state), std::move(patch));
}

}
