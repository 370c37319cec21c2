#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::runtime {

// Which JSON.parse/JSON.stringify a script gets: the native one for plain data (the same results, sooner)
// or only the engine's own. Tests compare the two.
enum class ScriptJson { Native, Engine };

// Whether a run checks its package first. Only a worker skips it, for a package its runner has checked.
enum class PackageCheck { Check, AlreadyChecked };

// Every limit of a run. Workers always use the defaults; only in-process callers (tests) pass others.
struct Limits {
    int64_t timeout_ms = 2000;                 // from runtime creation to the end of the job loop
    size_t memory_bytes = 128 * 1024 * 1024;   // the QuickJS runtime's allocations
    size_t stack_bytes = 1024 * 1024;          // the QuickJS runtime's maximum stack size
    size_t input_units = 20 * 1024 * 1024;     // the state's JSON text, in UTF-16 units
    size_t sdk_argument_units = 20 * 1024 * 1024;
    size_t output_units = 20 * 1024 * 1024;    // the JSON text the script's result becomes
    int sdk_calls = 64;                        // calls attempted per run, whatever their outcome
    int sdk_in_flight = 4;                     // calls started and not yet settled
    size_t error_units = 2000;                 // the run result's `error`
    ScriptJson script_json = ScriptJson::Native;
    PackageCheck package_check = PackageCheck::Check;
};

// Where `sdk.call` lands: an operation name and its parsed arguments, answered with a JSON value or a
// failure message. The operation library's `ops::call` unless a caller plugs in its own.
using Dispatcher = std::function<Result<Json>(std::string_view name, const Json& args)>;

// One sandbox run of `package`'s script against `state` and `action`, in a fresh QuickJS runtime.
// Yields the checked run result {patch[, error]} or the run's failure message.
Result<Json> run_sandbox(const Json& package, const Json& state, std::string_view action = "change",
    const Limits& limits = {}, const Dispatcher& dispatch = {});
// The same run, letting go of `state` as soon as the script has it as engine values: the host's copy of a
// large input is not kept through the rest of the run.
Result<Json> run_sandbox(const Json& package, Json&& state, std::string_view action = "change",
    const Limits& limits = {}, const Dispatcher& dispatch = {});

// Where a run's checked result may go as JSON text, framed by `before` and `after` (a reply's own text around
// it), instead of as a host value: a large result is then written once, from the engine's values.
struct CheckedText {
    std::string_view before;
    std::string_view after;
    std::optional<std::string> text;
};

// The same run as the one above; when the result is plain data already in the checked shape, `text` gets
// `before`, the checked result's compact JSON text (the same bytes as the result's `stringify()`) and
// `after`, and the result is null. Otherwise `text` stays empty and the result is as above.
Result<Json> run_sandbox(const Json& package, Json&& state, std::string_view action, const Limits& limits,
    const Dispatcher& dispatch, CheckedText& text);

// The run-result rule: an object with an object `patch` (defaulted to {}) and an optional string `error`
// of at most `error_units` units, and nothing else. Yields the result as checked.
Result<Json> check_run_result(Json value, size_t error_units = Limits {}.error_units);

}
