#include "catalog/self_test.h"

namespace larkspan::catalog {

namespace {

std::optional<std::string> difference(const std::string& path, const Json& expected, const Json* actual)
{
    if (!actual) return path + ": missing, expected " + expected.stringify();
    if (expected.is_object() && actual->is_object()) {
        for (auto const& [key, value] : expected.as_object())
            if (auto found = difference(path + "." + key, value, actual->as_object().find(key))) return found;
        return std::nullopt;
    }
    if (expected == *actual) return std::nullopt;
    return path + ": expected " + expected.stringify() + ", got " + actual->stringify();
}

}

Json self_test_state(const Json& initial_state, const Json& test_state)
{
    auto state = initial_state.is_object() ? initial_state : Json::object();
    if (test_state.is_object())
        for (auto const& [key, value] : test_state.as_object())
            state.as_object().set(key, value);
    return state;
}

std::optional<std::string> self_test_difference(const Json& expect, const Json& state)
{
    if (!expect.is_object()) return std::nullopt;
    for (auto const& [key, value] : expect.as_object())
        if (auto found = difference(key, value, state.get(key))) return found;
    return std::nullopt;
}

}
