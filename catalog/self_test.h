#pragma once
#include <optional>
#include <string>

#include "common/json.h"

// What a runner of a package's self-tests needs besides the run itself. A test's state lists only
// the members that differ from the initial state, and its expectation only the members it cares about.
namespace larkspan::catalog {

// The initial state with the test's state laid over it, member by member.
Json self_test_state(const Json& initial_state, const Json& test_state);

// The first difference between the expected members and the state after the run, as one line
// ("output.hex: expected \"#ff0000\", got \"#FF0000\""), or nothing when every expectation holds.
// Objects compare member by member as subsets, at every depth; other values by equality.
std::optional<std::string> self_test_difference(const Json& expect, const Json& state);

}
