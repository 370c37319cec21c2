#include "runtime/sandbox.h"

#include <chrono>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quickjs.h>

#include "common/text.h"
#include "ops/operation.h"
#include "packages/package.h"

namespace larkspan::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one JSValue of a context and frees it on every path.
class Value {
public:
    Value() = default;
    Value(JSContext* ctx, JSValue value)
        : ctx_(ctx)
        , value_(value)
    {
    }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    Value(Value&& other) noexcept
        : ctx_(std::exchange(other.ctx_, nullptr))
        , value_(other.value_)
    {
    }
    Value& operator=(Value&& other) noexcept
    {
        if (this != &other) {
            reset();
            ctx_ = std::exchange(other.ctx_, nullptr);
            value_ = other.value_;
        }
        return *this;
    }
    ~Value() { reset(); }

    JSValue get() const { return value_; }
    bool is_exception() const { return JS_IsException(value_); }
    // Hands the value to the engine, which frees it from now on.
    JSValue take()
    {
        ctx_ = nullptr;
        return value_;
    }
    void reset()
    {
        if (ctx_) JS_FreeValue(ctx_, value_);
        ctx_ = nullptr;
        value_ = JS_UNDEFINED;
    }

private:
    JSContext* ctx_ = nullptr;
    JSValue value_ = JS_UNDEFINED;
};

// A started `sdk.call`: what to dispatch and how to settle the script's promise.
struct SdkCall {
    std::string name;
    Json args;
    JSValue resolve;
    JSValue reject;
};

// The host side of one run, created fresh and thrown away with it.
struct RunState {
    const Limits& limits;
    const Dispatcher& dispatch;
    Clock::time_point deadline {};
    bool interrupted = false; // the interrupt handler fired: script code ran past the deadline
    bool finished = false;
    bool alive = true;
    std::string output;
    bool output_too_long = false;
    std::string failure;
    int calls = 0;
    int in_flight = 0;
    // Calls that have started and not settled; they complete on the job loop's next turn.
    std::deque<SdkCall> pending;
};

// The runtime and context of one run. Disposal order matters: the promise functions still held go before
// the context, the context before the runtime.
class Engine {
public:
    explicit Engine(RunState& run)
        : run_(run)
    {
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine()
    {
        run_.alive = false;
        for (auto& call : run_.pending) {
            JS_FreeValue(ctx, call.resolve);
            JS_FreeValue(ctx, call.reject);
        }
        run_.pending.clear();
        if (ctx) JS_FreeContext(ctx);
        if (rt) JS_FreeRuntime(rt);
    }

    JSRuntime* rt = nullptr;
    JSContext* ctx = nullptr;

private:
    RunState& run_;
};

RunState& run_of(JSContext* ctx)
{
    return *static_cast<RunState*>(JS_GetContextOpaque(ctx));
}

void clear_exception(JSContext* ctx)
{
    JS_FreeValue(ctx, JS_GetException(ctx));
}

// ToString of a sandbox value as WTF-8 (lone surrogates kept); nullopt with the exception pending.
std::optional<std::string> to_text(JSContext* ctx, JSValueConst value)
{
    size_t length = 0;
    const char* chars = JS_ToCStringLen(ctx, &length, value);
    if (!chars) return std::nullopt;
    std::string text(chars, length);
    JS_FreeCString(ctx, chars);
    return text;
}

// The length of a sandbox string in UTF-16 units, read without copying its characters.
int64_t string_units(JSContext* ctx, JSValueConst string)
{
    Value length(ctx, JS_GetPropertyStr(ctx, string, "length"));
    int64_t units = 0;
    if (length.is_exception() || JS_ToInt64(ctx, &units, length.get()) < 0) clear_exception(ctx);
    return units;
}

JSValue new_error(JSContext* ctx, std::string_view message)
{
    JSValue error = JS_NewError(ctx);
    if (JS_IsException(error)) return error;
    JS_DefinePropertyValueStr(ctx, error, "message", JS_NewStringLen(ctx, message.data(), message.size()),
        JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
    return error;
}

JSValue throw_error(JSContext* ctx, std::string_view message)
{
    JSValue error = new_error(ctx, message);
    if (JS_IsException(error)) return error;
    return JS_Throw(ctx, error);
}

// A thrown value as the run reports it: its `message` when that is non-empty, else its string form.
std::string exception_message(JSContext* ctx, JSValueConst exception)
{
    if (JS_IsObject(exception)) {
        Value message(ctx, JS_GetPropertyStr(ctx, exception, "message"));
        if (message.is_exception()) {
            clear_exception(ctx);
        } else if (JS_ToBool(ctx, message.get()) > 0) {
            if (auto text = to_text(ctx, message.get())) return *text;
            clear_exception(ctx);
        }
    }
    if (auto text = to_text(ctx, exception)) return *text;
    clear_exception(ctx);
    return "The script threw a value that cannot be shown as text";
}

JSValue host_finish(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv)
{
    auto& run = run_of(ctx);
    Value text(ctx, JS_ToString(ctx, argc > 0 ? argv[0] : JS_UNDEFINED));
    if (text.is_exception()) return JS_EXCEPTION;
    // Checked before copying: an oversized output is refused, never converted.
    if (string_units(ctx, text.get()) > static_cast<int64_t>(run.limits.output_units)) {
        run.output.clear();
        run.output_too_long = true;
    } else {
        auto chars = to_text(ctx, text.get());
        if (!chars) return JS_EXCEPTION;
        run.output = std::move(*chars);
        run.output_too_long = false;
    }
    run.finished = true;
    return JS_UNDEFINED;
}

JSValue host_fail(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv)
{
    auto& run = run_of(ctx);
    auto text = to_text(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
    if (!text) return JS_EXCEPTION;
    run.failure = std::move(*text);
    run.finished = true;
    return JS_UNDEFINED;
}

// The SDK bridge: counts the call, parses its arguments and hands back a promise that settles on a later
// turn of the job loop, when the operation has run.
JSValue host_sdk(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv)
{
    auto& run = run_of(ctx);
    ++run.calls;
    if (run.calls > run.limits.sdk_calls || run.in_flight >= run.limits.sdk_in_flight)
        return throw_error(ctx, "SDK call budget exceeded");

    auto name = to_text(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
    if (!name) return JS_EXCEPTION;
    Value args_text(ctx, JS_ToString(ctx, argc > 1 ? argv[1] : JS_UNDEFINED));
    if (args_text.is_exception()) return JS_EXCEPTION;
    if (string_units(ctx, args_text.get()) > static_cast<int64_t>(run.limits.sdk_argument_units))
        return throw_error(ctx, "SDK input exceeds runtime limit");
    auto chars = to_text(ctx, args_text.get());
    if (!chars) return JS_EXCEPTION;
    auto args = Json::parse(*chars);
    if (!args) return throw_error(ctx, args.error().message);

    JSValue functions[2];
    JSValue promise = JS_NewPromiseCapability(ctx, functions);
    if (JS_IsException(promise)) return promise;
    run.pending.push_back(SdkCall {std::move(*name), std::move(*args), functions[0], functions[1]});
    ++run.in_flight;
    return promise;
}

struct HostFunction {
    const char* name;
    JSCFunction* function;
    int length;
};

// The only globals the sandbox gets beyond the standard built-ins; the wrapper calls them.
constexpr HostFunction host_functions[] = {
    {"__finish", host_finish, 1},
    {"__fail", host_fail, 1},
    {"__sdk", host_sdk, 2},
};

int interrupt_when_late(JSRuntime*, void* opaque)
{
    auto& run = *static_cast<RunState*>(opaque);
    if (Clock::now() <= run.deadline) return 0;
    run.interrupted = true;
    return 1;
}

Result<Json> dispatch(const RunState& run, std::string_view name, const Json& args)
{
    // Operations report failures as values; anything thrown is caught here so it cannot end the worker.
    try {
        return run.dispatch ? run.dispatch(name, args) : ops::call(name, args);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// Settles `function` with `value`, dropping an engine failure (the promise then simply never settles).
void settle(JSContext* ctx, JSValueConst function, Value value)
{
    if (value.is_exception()) {
        clear_exception(ctx);
        return;
    }
    JSValue argument = value.get();
    Value outcome(ctx, JS_Call(ctx, function, JS_UNDEFINED, 1, &argument));
    if (outcome.is_exception()) clear_exception(ctx);
}

// One turn of the host's event loop: runs the calls started so far and settles their promises.
void complete_calls(RunState& run, JSContext* ctx)
{
    while (!run.pending.empty()) {
        // Past the deadline the loop ends the run; calls not yet run are dropped at disposal.
        if (Clock::now() > run.deadline) return;
        SdkCall call = std::move(run.pending.front());
        run.pending.pop_front();
        Value resolve(ctx, call.resolve);
        Value reject(ctx, call.reject);
        auto outcome = dispatch(run, call.name, call.args);
        --run.in_flight;
        if (!run.alive) continue;
        if (outcome) {
            std::string text = outcome->stringify();
            settle(ctx, resolve.get(), Value(ctx, JS_NewStringLen(ctx, text.data(), text.size())));
        } else {
            settle(ctx, reject.get(), Value(ctx, new_error(ctx, outcome.error().message)));
        }
    }
}

std::string wrapper_text(std::string_view script, std::string_view action, std::string_view state_text)
{
    std::string source;
    source.reserve(script.size() + state_text.size() + action.size() + 256);
    source += "'use strict';\n";
    source += script;
    source += "\nPromise.resolve().then(()=>run(";
    source += "{\"action\":";
    json::append_quoted(source, action);
    source += ",\"state\":";
    source += state_text;
    source += '}';
    source += ",{call:async(name,args)=>JSON.parse(await __sdk(name,JSON.stringify(args)))}))"
              ".then(v=>__finish(JSON.stringify(v)),e=>__fail(String(e&&e.message||e)));";
    return source;
}

}

Result<Json> check_run_result(const Json& value, size_t error_units)
{
    if (!value.is_object()) return fail("Invalid run result: the result must be an object");
    std::vector<std::string> problems;
    for (auto const& [key, member] : value.as_object()) {
        if (key == "patch" || key == "error") continue;
        std::string problem = "member ";
        json::append_quoted(problem, key);
        problem += " is not allowed";
        problems.push_back(std::move(problem));
    }
    const Json* patch = value.get("patch");
    if (patch && !patch->is_object()) problems.push_back("patch must be an object");
    const Json* error = value.get("error");
    if (error && !error->is_string())
        problems.push_back("error must be a string");
    else if (error && text::utf16_length(error->as_string()) > error_units)
        problems.push_back("error must have at most " + std::to_string(error_units) + " characters");
    if (!problems.empty()) {
        std::string report = "Invalid run result: ";
        for (size_t i = 0; i < problems.size(); ++i)
            report += (i ? "; " : "") + problems[i];
        return fail(report);
    }
    JsonObject result;
    result.append("patch", patch ? *patch : Json::object());
    if (error) result.append("error", *error);
    return Json(std::move(result));
}

Result<Json> run_sandbox(const Json& package, const Json& state, std::string_view action, const Limits& limits,
    const Dispatcher& dispatcher)
{
    TRY(packages::check_package(package));
    if (!state.is_object()) return fail("State must be a JSON object");
    std::string state_text = state.stringify();
    if (text::utf16_length(state_text) > limits.input_units) return fail("Input exceeds runtime limit");

    // The package passed the check, so these members exist with their types.
    const std::string& script = package.get("script")->as_string();
    const std::string& id = package.get("definition")->get("id")->as_string();

    RunState run {limits, dispatcher};
    Engine engine(run);
    engine.rt = JS_NewRuntime();
    if (!engine.rt) return fail("out of memory");
    JS_SetMemoryLimit(engine.rt, limits.memory_bytes);
    JS_SetMaxStackSize(engine.rt, limits.stack_bytes);
    run.deadline = Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
    JS_SetInterruptHandler(engine.rt, interrupt_when_late, &run);

    engine.ctx = JS_NewContext(engine.rt);
    if (!engine.ctx) return fail("out of memory");
    JSContext* ctx = engine.ctx;
    JS_SetContextOpaque(ctx, &run);

    auto failure_of = [&](JSValueConst exception) {
        return run.interrupted ? std::string("interrupted") : exception_message(ctx, exception);
    };
    auto pending_failure = [&] {
        Value exception(ctx, JS_GetException(ctx));
        return failure_of(exception.get());
    };

    {
        Value global(ctx, JS_GetGlobalObject(ctx));
        for (auto const& host : host_functions) {
            if (JS_SetPropertyStr(ctx, global.get(), host.name, JS_NewCFunction(ctx, host.function, host.name, host.length)) < 0)
                return fail(pending_failure());
        }
    }

    {
        std::string source = wrapper_text(script, action, state_text);
        std::string file_name = id + ".js";
        Value evaluation(ctx, JS_Eval(ctx, source.c_str(), source.size(), file_name.c_str(), JS_EVAL_TYPE_MODULE));
        if (evaluation.is_exception()) return fail(pending_failure());
        // A module's evaluation yields a promise; a top-level throw arrives as its rejection.
        if (JS_PromiseState(ctx, evaluation.get()) == JS_PROMISE_REJECTED) {
            Value reason(ctx, JS_PromiseResult(ctx, evaluation.get()));
            return fail(failure_of(reason.get()));
        }
    }

    while (!run.finished) {
        if (Clock::now() > run.deadline) return fail("Execution timed out");
        for (;;) {
            JSContext* job_context = nullptr;
            int status = JS_ExecutePendingJob(engine.rt, &job_context);
            if (status == 0) break;
            if (status < 0) return fail(pending_failure());
        }
        // The interruption cannot be caught, but the wrapper's own handler may not get to run after it.
        if (run.interrupted) return fail("interrupted");
        if (run.finished) break;
        if (run.pending.empty()) {
            // Nothing can settle any more: wait out the budget instead of spinning on an empty loop.
            std::this_thread::sleep_until(run.deadline + std::chrono::milliseconds(1));
            continue;
        }
        complete_calls(run, ctx);
    }

    if (!run.failure.empty()) return fail(run.failure);
    if (run.output_too_long) return fail("Output exceeds runtime limit");
    auto value = Json::parse(run.output);
    if (!value) return fail(value.error().message);
    return check_run_result(*value, limits.error_units);
}

}
