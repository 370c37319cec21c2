#pragma once
#include <chrono>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "ops/operation.h"

namespace larkspan::testing {

// Operations that exist only in tests, in front of the real table:
//   "test.echo"  answers with its arguments;
//   "test.block" blocks the calling thread for args.ms milliseconds, as a long native operation would.
inline Result<Json> test_dispatch(std::string_view name, const Json& args)
{
    if (name == "test.echo") return args;
    if (name == "test.block") {
        const Json* ms = args.get("ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms && ms->is_number() ? static_cast<int64_t>(ms->as_number()) : 0));
        return Json(nullptr);
    }
    return ops::call(name, args);
}

}
