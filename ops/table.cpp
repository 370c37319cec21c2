/*
 * Maps operation names to their functions through a table filled from the operation list files,
 * and dispatches a call by name.
 */
#include "ops/operation.h"

namespace larkspan::ops {

namespace {

struct Entry {
    std::string_view name;
    Operation function;
};

constexpr Entry table[] = {
#define LARKSPAN_OP(name, function) {name, function},
#include "ops/list_text.def"
#include "ops/list_data.def"
#include "ops/list_crypto.def"
#include "ops/list_time.def"
#include "ops/list_image.def"
#include "ops/list_code.def"
#undef LARKSPAN_OP
};

}

Operation find(std::string_view name)
{
    // Linear scan in list order, so the first entry with a given name wins.
    for (auto const& entry : table)
        if (entry.name == name) return entry.function;
    return nullptr;
}

Result<Json> call(std::string_view name, const Json& args)
{
    auto function = find(name);
    // An unknown name becomes a failed result, so callers never receive a null function.
    if (!function) return fail("SDK operation is not allowed: " + std::string(name));
    return function(Args(args));
}

}
