#pragma once
#include "common/json.h"
#include "common/result.h"

namespace larkspan::runtime {

// Merges a run result's patch into a state: each key is a dotted path that must be a binding name; missing,
// non-object and array intermediates become new objects. All or nothing: one bad key refuses the whole patch
// and the caller keeps its state. `state` is never changed; the new state is returned.
Result<Json> apply_patch(const Json& state, const Json& patch);
// The same merge taking both values: a state and a patch that hold large texts are moved, not copied. Both
// are left untouched when the patch is refused.
Result<Json> apply_patch(Json&& state, Json&& patch);

}
