// The sandbox run in-process: the script contract, the result check, the limits, the SDK bridge, and
// applying a patch. Short time budgets keep the timeout cases quick; the runner test covers the real ones.
#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "packages/package.h"
#include "runtime/patch.h"
#include "runtime/sandbox.h"
#include "tests/support/packages.h"
#include "tests/support/test_ops.h"

namespace larkspan {
namespace {

using runtime::Limits;
using testing::package_with;
using testing::parse;

// The message our JSON parser gives for `text`, which a run reports when the script's output is not JSON.
std::string json_error(std::string_view text)
{
    // Reads the error out of a parse result, so it is only meaningful for text the parser refuses.
    // The tests use it with "undefined" and the empty string, whose messages a run must then
    // report word for word.
    return Json::parse(text).error().message;
}

// A default Limits with only the time budget cut to 300 ms. check() also uses this budget as its
// threshold for running a case a second time through check_as_text.
Limits quick()
{
    Limits limits;
    limits.timeout_ms = 300;
    return limits;
}

// For cases that test no limit (long texts, many expressions): a busy machine or a sanitizer build can need
// more than quick()'s budget for them.
Limits roomy()
{
    // The same defaults with a 10-second budget, so the timeout never decides these cases.
    Limits limits;
    limits.timeout_ms = 10000;
    return limits;
}

// Cases are written as aggregates in member order: name, script, expect, message, state, limits,
// action. A case gives only a prefix, and the rest take their defaults. To set the action, a case
// must also spell out state and limits, as "receives the action" does with "{}" and quick().
struct Case {
    const char* name;
    std::string script;
    // Compared as parsed JSON rather than as text, so spacing and escapes in the expectation do
    // not matter.
    std::string expect;  // the run result as JSON text, or "" when the run fails
    // Checked only when expect is empty. It must then equal the run's error message exactly.
    std::string message; // the failure
    // The default state is an object whose one member is an empty string. Its text is 12 UTF-16
    // units, which is what the input-limit cases count against.
    std::string state = R"({"input":""})";
    Limits limits = quick();
    std::string action = "change";
};

// The run whose checked result may come as text (as a worker runs it): that text, when it comes, must be the
// framed text of the result `run_sandbox` gives; otherwise the outcome is the same.
runtime::CheckedText check_as_text(const Case& c, const Result<Json>& outcome)
{
    // The two strings frame the written text. The branch for written text below expects exactly
    // "<" + result + ">".
    runtime::CheckedText text {"<", ">"};
    // Runs the same package, state, action and limits again, this time with the text sink. This
    // run's outcome must agree with the one check() already got.
    auto written = runtime::run_sandbox(package_with(c.script), parse(c.state), c.action, c.limits, testing::test_dispatch, text);
    // A failed run must write no text and fail with the same message. The streamed stringify only
    // runs when EXPECT_FALSE fails, that is, when written holds a value, so the dereference there
    // has a value behind it.
    if (!outcome) {
        EXPECT_FALSE(text.text);
        EXPECT_FALSE(written) << written->stringify();
        if (!written) {
            EXPECT_EQ(written.error().message, outcome.error().message);
        }
    } else if (text.text) {
        EXPECT_TRUE(written && written->is_null());
        EXPECT_EQ(*text.text, "<" + outcome->stringify() + ">");
    } else {
        EXPECT_TRUE(written) << written.error().message;
        if (written) {
            EXPECT_EQ(*written, *outcome);
        }
    }
    // Returned so a caller can see whether the text path was taken at all, as
    // APlainResultInTheCheckedShapeIsWrittenAsText does.
    return text;
}

// An empty expect means the run must fail with exactly `message`. Otherwise the result must
// parse-equal `expect`. A failed ASSERT returns from check() early, so a case that already went
// wrong is not run through check_as_text.
void check(const Case& c)
{
    SCOPED_TRACE(c.name);
    auto outcome = runtime::run_sandbox(package_with(c.script), parse(c.state), c.action, c.limits, testing::test_dispatch);
    if (c.expect.empty()) {
        // The streamed stringify is evaluated only if the assertion fails, when outcome holds a
        // value.
        ASSERT_FALSE(outcome) << outcome->stringify();
        EXPECT_EQ(outcome.error().message, c.message);
    } else {
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(*outcome, parse(c.expect)) << outcome->stringify();
    }
    // Timing cases would only wait out their budget again.
    if (c.limits.timeout_ms >= quick().timeout_ms) check_as_text(c, outcome);
}

// The same case with the script's native JSON and with only the engine's: both must give what it expects.
void check_with_both_json(const Case& c)
{
    // Runs the case first as given, with the default script JSON, and then on a copy whose only
    // change is script_json set to Engine.
    check(c);
    Case with_engine = c;
    with_engine.limits.script_json = runtime::ScriptJson::Engine;
    check(with_engine);
}

TEST(Sandbox, ScriptContract)
{
    // Each entry pins one rule of the script contract. A thrown empty string and a missing return
    // both surface as the JSON parser's own message for that text. The state "[]" goes in the
    // fifth slot, so the refusal comes before any script runs.
    const Case cases[] = {
        {"copies a one-letter input", "export async function run({state:s}){return {patch:{output:s.input}}}",
            R"({"patch":{"output":"a"}})", "", R"({"input":"a"})"},
        {"receives the action", "export function run({action}){return {patch:{seen:action}}}",
            R"({"patch":{"seen":"button.go"}})", "", "{}", quick(), "button.go"},
        {"an empty result is an empty patch", "export function run(){return {}}", R"({"patch":{}})", ""},
        {"values JSON cannot carry disappear", "export function run(){return {patch:{a:undefined,b:NaN,f(){}}}}",
            R"({"patch":{"b":null}})", ""},
        {"a run returning nothing fails with the JSON parser's message", "export function run(){}", "",
            json_error("undefined")},
        {"a thrown empty string leaves no failure text", "export function run(){throw ''}", "", json_error("")},
        {"a thrown error ends the run with its message", "export function run(){throw new TypeError('boom')}", "",
            "boom"},
        {"a thrown value without a message ends it with its string form", "export function run(){throw 42}", "",
            "42"},
        {"a missing run is the engine's reference error", "export const x = 1;", "", "'run' is not defined"},
        {"a syntax error is the parser's message", "export function run( {", "", "expecting ','"},
        {"a top-level throw ends the run", "throw new Error('top');\nexport function run(){return {}}", "", "top"},
        {"an import finds no module loader", "import x from 'y';\nexport function run(){return {}}", "",
            "could not load module 'y'"},
        {"no host objects beyond the built-ins",
            "export function run(){return {patch:{t:[typeof std,typeof os,typeof console,typeof setTimeout,"
            "typeof require,typeof fetch].join()}}}",
            R"({"patch":{"t":"undefined,undefined,undefined,undefined,undefined,undefined"}})", ""},
        {"the default intrinsics are there",
            "export function run(){return {patch:{v:eval('1+1'),n:'e\\u0301'.normalize().length,p:typeof Proxy}}}",
            R"({"patch":{"v":2,"n":1,"p":"function"}})", ""},
        {"a failure wins over an output",
            "export function run(){__finish('{\"patch\":{}}'); __fail('late'); return {}}", "", "late"},
        {"lone surrogates travel both ways", "export function run({state:s}){return {patch:{output:s.input+'!',"
            "half:'\\ud83d\\ude00'.slice(0,1)}}}",
            R"({"patch":{"output":"\ud800!","half":"\ud83d"}})", "", R"({"input":"\ud800"})"},
        {"a state that is not an object is refused", "export function run(){return {}}", "",
            "State must be a JSON object", "[]"},
    };
    // Cases run in order, and SCOPED_TRACE in check() names the failing one.
    for (auto const& c : cases)
        check(c);
}

TEST(Sandbox, ResultCheck)
{
    // The error limit is 2000 UTF-16 units, not characters. 1000 copies of U+1F600 are 1000 code
    // points but 2000 units, so the trailing 'a' makes 2001 and the result fails. When several
    // rules are broken, the message lists each violation, joined by "; ".
    const Case cases[] = {
        {"an error of 2,000 characters passes", "export function run(){return {patch:{a:1},error:'x'.repeat(2000)}}",
            R"({"patch":{"a":1},"error":")" + std::string(2000, 'x') + R"("})", ""},
        {"an error of 2,001 characters fails", "export function run(){return {patch:{a:1},error:'x'.repeat(2001)}}", "",
            "Invalid run result: error must have at most 2000 characters"},
        {"an error counts UTF-16 units", "export function run(){return {error:'\\u{1F600}'.repeat(1000)+'a'}}", "",
            "Invalid run result: error must have at most 2000 characters"},
        {"an error that is not a string fails", "export function run(){return {patch:{},error:null}}", "",
            "Invalid run result: error must be a string"},
        {"an extra member fails", "export function run(){return {patch:{},extra:1}}", "",
            R"(Invalid run result: member "extra" is not allowed)"},
        {"every violation is reported", "export function run(){return {patch:5,x:1}}", "",
            R"(Invalid run result: member "x" is not allowed; patch must be an object)"},
        {"a result that is not an object fails", "export function run(){return [1]}", "",
            "Invalid run result: the result must be an object"},
        {"a patch that is not an object fails", "export function run(){return {patch:'a'}}", "",
            "Invalid run result: patch must be an object"},
    };
    for (auto const& c : cases)
        check(c);
}

TEST(Sandbox, Limits)
{
    // Builds a Limits from quick() with one change applied, keeping the 300 ms budget unless the
    // change overrides it.
    auto with = [](auto change) {
        Limits limits = quick();
        change(limits);
        return limits;
    };
    // {"input":"12345678"} is 12 framing units plus 8, exactly 20. "123456789" makes 21 and is
    // refused. Four emoji are four code points but 8 UTF-16 units, so they also make exactly 20.
    auto input20 = with([](Limits& l) { l.input_units = 20; });
    // {"patch":{"o":""}} is 18 units. With 32 x's the output is exactly 50, and 33 makes 51 and is
    // refused.
    auto output50 = with([](Limits& l) { l.output_units = 50; });
    // 8 * 1024 * 1024 = 8,388,608 bytes, with the budget raised to 2000 ms for this case only.
    auto memory8 = with([](Limits& l) {
        l.memory_bytes = 8 * 1024 * 1024;
        l.timeout_ms = 2000;
    });
    // A busy loop, even inside try/catch or at module top level, ends with "interrupted". A
    // promise that never settles ends with "Execution timed out". Memory and stack exhaustion
    // report the engine's own messages.
    const Case cases[] = {
        {"a state at the input limit runs", "export function run(){return {}}", R"({"patch":{}})", "",
            R"({"input":"12345678"})", input20},
        {"one unit more is refused", "export function run(){return {}}", "", "Input exceeds runtime limit",
            R"({"input":"123456789"})", input20},
        {"the input limit counts UTF-16 units", "export function run(){return {}}", R"({"patch":{}})", "",
            R"({"input":"😀😀😀😀"})", input20},
        {"an output at the limit passes", "export function run(){return {patch:{o:'x'.repeat(32)}}}",
            R"({"patch":{"o":")" + std::string(32, 'x') + R"("}})", "", "{}", output50},
        {"one unit more is refused", "export function run(){return {patch:{o:'x'.repeat(33)}}}", "",
            "Output exceeds runtime limit", "{}", output50},
        {"an endless loop is interrupted", "export function run(){for(;;){}}", "", "interrupted"},
        {"the interruption cannot be caught", "export function run(){try{for(;;){}}catch(e){return {}}}", "",
            "interrupted"},
        {"an endless loop at the top level is interrupted", "for(;;){}\nexport function run(){return {}}", "",
            "interrupted"},
        {"a promise that never settles times out", "export async function run(){await new Promise(()=>{})}", "",
            "Execution timed out"},
        {"the memory limit is the engine's", "export function run(){let a=[];for(;;)a.push('x'.repeat(100000)+a.length)}",
            "", "out of memory", "{}", memory8},
        {"the stack limit is the engine's", "export function run(){function f(){return f()+1} return f()}", "",
            "stack overflow"},
    };
    // Each case also runs through check_as_text, since every budget here is at least 300 ms.
    for (auto const& c : cases)
        check(c);
}

TEST(Sandbox, AStateOfExactlyTheInputLimitIsAccepted)
{
    // The real 20 MiB limit; the time budget is widened so a slow build still compiles the 20 MiB module.
    Limits limits;
    // A default Limits, so input_units keeps its real value. Only the time budget is raised to 60
    // seconds.
    limits.timeout_ms = 60'000;
    // 12 framing units plus the x's make the text exactly input_units long. The expected length
    // 20971508 plus 12 is 20971520, which is 20 * 1024 * 1024.
    const std::string big(limits.input_units - 12, 'x'); // {"input":"…"} adds 12 units
    // This overload takes no dispatch argument, and the script makes no SDK call.
    auto outcome = runtime::run_sandbox(package_with("export function run({state:s}){return {patch:{n:s.input.length}}}"),
        parse(R"({"input":")" + big + R"("})"), "change", limits);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The script reports the input's length, which proves the whole string reached it.
    EXPECT_EQ(*outcome, parse(R"({"patch":{"n":20971508}})"));
}

TEST(Sandbox, SdkBridge)
{
    // Same helper as in the Limits test: quick() with one change.
    auto with = [](auto change) {
        Limits limits = quick();
        change(limits);
        return limits;
    };
    // With default limits, 64 calls pass and the 65th is refused, and refused calls count towards
    // the 64. While four calls are pending, a fifth is refused. Once they settle, a sixth call
    // succeeds. Refusals reach the script as Error rejections it can catch.
    const Case cases[] = {
        {"an operation's result comes back",
            "export async function run(_,sdk){return {patch:{r:await sdk.call('test.echo',{a:[1,'x'],b:null})}}}",
            R"({"patch":{"r":{"a":[1,"x"],"b":null}}})", ""},
        {"a refused operation rejects with an Error",
            "export async function run(_,sdk){try{await sdk.call('no.such',{})}catch(e){"
            "return {patch:{m:e.message,n:e.name,e:e instanceof Error}}}}",
            R"({"patch":{"m":"SDK operation is not allowed: no.such","n":"Error","e":true}})", ""},
        {"an uncaught rejection ends the run", "export async function run(_,sdk){await sdk.call('no.such',{})}", "",
            "SDK operation is not allowed: no.such"},
        {"64 sequential calls pass and the 65th is refused but catchable",
            "export async function run(_,sdk){let ok=0;for(let i=0;i<64;i++){await sdk.call('test.echo',{i});ok++}"
            "let m='';try{await sdk.call('test.echo',{})}catch(e){m=e.message}return {patch:{ok,m}}}",
            R"({"patch":{"ok":64,"m":"SDK call budget exceeded"}})", ""},
        {"refused calls count towards the 64",
            "export async function run(_,sdk){for(let i=0;i<64;i++){try{await sdk.call('no.such',{})}catch(e){}}"
            "let m='';try{await sdk.call('test.echo',{})}catch(e){m=e.message}return {patch:{m}}}",
            R"({"patch":{"m":"SDK call budget exceeded"}})", ""},
        {"of five calls not awaited the fifth is refused, and settled calls free their place",
            "export async function run(_,sdk){const r=await Promise.allSettled([1,2,3,4,5].map(i=>sdk.call('test.echo',{i})));"
            "const again=await sdk.call('test.echo',{i:6});"
            "return {patch:{r:r.map(x=>x.status==='fulfilled'?x.value.i:x.reason.message),again:again.i}}}",
            R"({"patch":{"r":[1,2,3,4,"SDK call budget exceeded"],"again":6}})", ""},
        {"missing arguments fail with the JSON parser's message",
            "export async function run(_,sdk){await sdk.call('test.echo')}", "", json_error("undefined")},
        {"oversized arguments are refused and still count, never in flight",
            "export async function run(_,sdk){let m='',m2='';try{await sdk.call('test.echo',{t:'0123456789'})}"
            "catch(e){m=e.message}await sdk.call('test.echo',{});try{await sdk.call('test.echo',{})}"
            "catch(e){m2=e.message}return {patch:{m,m2}}}",
            R"({"patch":{"m":"SDK input exceeds runtime limit","m2":"SDK call budget exceeded"}})", "", "{}",
            with([](Limits& l) {
                // The arguments {"t":"0123456789"} are 18 units, over the 10 allowed, so that call
                // is refused. It still uses one of the two calls. The call with {}, at 2 units,
                // uses the second, and the third call is then refused for the budget.
                l.sdk_argument_units = 10;
                l.sdk_calls = 2;
            })},
        {"a lone surrogate survives the bridge",
            "export async function run(_,sdk){const r=await sdk.call('test.echo',{s:'\\ud800'});"
            "return {patch:{ok:r.s.length===1&&r.s.charCodeAt(0)===0xd800}}}",
            R"({"patch":{"ok":true}})", ""},
        {"an operation that outlasts the deadline times the run out",
            "export async function run(_,sdk){await sdk.call('test.block',{ms:500});return {}}", "",
            "Execution timed out"},
    };
    // Each case also runs through check_as_text.
    for (auto const& c : cases)
        check(c);
}

// What a script sees of one JSON expression, in a form that does not itself go through JSON: types, key
// order, -0 and every UTF-16 unit of a string, or the thrown error's name and message.
std::string script_json_outcome(std::string_view expression, Limits limits)
{
    // show renders a value without JSON. Each string becomes the hex of its UTF-16 units joined by
    // dots, so "é" gives "e9". Minus zero prints as -0. An object whose prototype is not
    // Object.prototype gets a "(proto)" prefix, and object keys appear in Object.keys order. The
    // expression is spliced into an arrow call inside try, so a throw becomes "!" + name + ": " +
    // message instead of failing the run.
    std::string script = R"js(
function show(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return '[' + v.map(show).join(',') + ']';
  if (typeof v === 'object') {
    const proto = Object.getPrototypeOf(v) === Object.prototype ? '' : '(proto)';
    return proto + '{' + Object.keys(v).map((k) => show(k) + ':' + show(v[k])).join(',') + '}';
  }
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  if (typeof v === 'string') return '"' + Array.from({ length: v.length }, (_, i) => v.charCodeAt(i).toString(16)).join('.') + '"';
  return typeof v + ':' + String(v);
}
export function run() {
  let r;
  try { r = show((() => ()js";
    // The expression text is inserted as is. It must be a single JavaScript expression that
    // balances the surrounding parentheses.
    script += expression;
    script += R"js())()); } catch (e) { r = '!' + e.name + ': ' + e.message; }
  return { patch: { r } };
})js";
    // Runs with the given limits and no dispatch. The script calls no SDK operation.
    auto outcome = runtime::run_sandbox(package_with(script), parse("{}"), "change", limits);
    // The prefix lets the caller tell a failed run from a rendered value.
    if (!outcome) return "run failed: " + outcome.error().message;
    // The script always returns {patch:{r}} with r a string, so these lookups follow that shape.
    return outcome->get("patch")->get("r")->as_string();
}

TEST(Sandbox, ScriptJsonIsTheEnginesOwn)
{
    // Each expression exercises JSON.parse or JSON.stringify at an edge: key order, number forms,
    // escapes and lone surrogates, errors, replacers, toJSON, indentation arguments, cycles and
    // nesting 300 deep.
    const char* expressions[] = {
        // Reading: key order, numbers, escapes, repeated and special keys, whitespace.
        R"(JSON.parse('{"b":1,"a":2,"10":3,"2":4,"01":5,"4294967295":6,"-1":7}'))",
        R"(JSON.parse('[-0,0,1e21,1E-7,123456789,1234567890,-2147483648,2147483648,0.1,5e-324,1e400,-1e400,1e-400,9007199254740993]'))",
        R"(JSON.parse('"\\ud800 \\udc00 \\ud83d\\ude00 \\ud83d\\u0041 \\u00e9\\u00E9 \\/ \\b\\f\\n\\r\\t \\"\\\\"'))",
        R"(JSON.parse('"' + String.fromCharCode(0xd800) + 'x' + String.fromCharCode(0xdc00) + '"'))",
        R"(JSON.parse('["é", "日本", "😀", ""]'))",
        R"(JSON.parse('{"a":1,"b":2,"a":3}'))",
        R"(JSON.parse('{"__proto__":{"x":1},"constructor":2}'))",
        R"(JSON.parse(' \n\t\r[ 1 , {"a" : true , "b":false,"c":null} ] \n'))",
        R"(JSON.parse('['.repeat(200) + ']'.repeat(200)).length)",
        R"(JSON.parse('['.repeat(300) + '1' + ']'.repeat(300)).length)",
        R"(JSON.parse('{"a":[' + '{"b":{"c":[1,2,{"d":"e"}]}},'.repeat(50) + '0]}'))",
        // Reading errors and what only the engine does.
        R"(JSON.parse('{"a":1,}'))",
        R"(JSON.parse(''))",
        R"(JSON.parse('[1 2]'))",
        R"(JSON.parse('01'))",
        R"(JSON.parse('1.'))",
        R"(JSON.parse('-'))",
        R"(JSON.parse('"\t"'))",
        R"(JSON.parse('"\\x41"'))",
        R"(JSON.parse('"\\ud8"'))",
        R"(JSON.parse('{"a" 1}'))",
        R"(JSON.parse('[1]x'))",
        R"(JSON.parse('\u00a0[1]'))",
        R"(JSON.parse('[tru]'))",
        R"(JSON.parse(undefined))",
        R"(JSON.parse(42))",
        R"(JSON.parse({ toString() { return '[1]'; } }))",
        R"(JSON.parse('{"a":1,"b":[2]}', (k, v) => (typeof v === 'number' ? v * 10 : v)))",
        // Writing: key order, numbers, strings, values JSON drops.
        R"(JSON.stringify({ b: 1, a: 2, 10: 3, 2: 4, '01': 5 }))",
        R"(JSON.stringify([-0, 1e21, 1e-7, 0.1 + 0.2, NaN, Infinity, -Infinity, 2 ** 53, -1.5e-300, 2 ** 31, -(2 ** 31)]))",
        R"(JSON.stringify(['\ud800', '\udc00x', 'a\ud83d', '\ud83d\ude00', 'é', '\u2028', '\x00\x1f\x7f', '"\\/']))",
        R"(JSON.stringify({ a: undefined, f() {}, s: Symbol('s'), b: [undefined, function () {}, Symbol('t')], c: 'x' }))",
        R"(JSON.stringify(undefined))",
        R"(JSON.stringify(() => 1))",
        R"(JSON.stringify('top'))",
        R"(JSON.stringify(null))",
        R"(JSON.stringify({ [Symbol('k')]: 1, k: 2 }))",
        R"(JSON.stringify(Object.defineProperty({ a: 1 }, 'hidden', { value: 2, enumerable: false })))",
        R"((() => { const a = [1, , 3]; a.x = 5; return JSON.stringify(a); })())",
        R"(JSON.stringify({ get a() { return 1; }, b: 2 }))",
        // Writing with an indentation argument.
        R"(JSON.stringify({ a: [1, { b: 2 }], c: {}, d: [], e: { f: undefined } }, null, 2))",
        R"(JSON.stringify([[1], { a: 1 }], null, 20))",
        R"(JSON.stringify([[1], { a: 1 }], null, '\t'))",
        R"(JSON.stringify([[1], { a: 1 }], null, 'abcdefghijklmno'))",
        R"(JSON.stringify([[1], { a: 1 }], null, -1))",
        R"(JSON.stringify([[1], { a: 1 }], null, 2.7))",
        R"(JSON.stringify([[1], { a: 1 }], null, NaN))",
        R"(JSON.stringify([[1], { a: 1 }], null, ''))",
        R"(JSON.stringify([[1], { a: 1 }], null, true))",
        R"(JSON.stringify([[1], { a: 1 }], null, 'éé'))",
        R"(JSON.stringify([[1], { a: 1 }], null, new Number(3)))",
        R"(JSON.stringify([[1], { a: 1 }], null, new String('--')))",
        R"(JSON.stringify([[1], { a: 1 }], undefined, parseInt('2 spaces', 10)))",
        // What only the engine does: toJSON, replacers, boxed and exotic objects, cycles, great depth.
        R"(JSON.stringify({ d: new Date(0), o: { toJSON(k) { return 'k=' + k; } } }))",
        R"((() => { Array.prototype.toJSON = function () { return 'A'; }; try { return JSON.stringify({ a: [1] }); } finally { delete Array.prototype.toJSON; } })())",
        R"((() => { Object.prototype.toJSON = function () { return 'O'; }; try { return JSON.stringify([{ a: 1 }]); } finally { delete Object.prototype.toJSON; } })())",
        R"(JSON.stringify({ a: 1, b: 2, c: { a: 3 } }, ['a', 'c']))",
        R"(JSON.stringify({ a: 1, b: 2 }, (k, v) => (typeof v === 'number' ? v + 1 : v)))",
        R"(JSON.stringify({ a: 1 }, 'not a replacer'))",
        R"((() => { const a = { b: [] }; a.b.push(a); return JSON.stringify(a); })())",
        R"(JSON.stringify([new Number(1), new String('s'), new Boolean(false)]))",
        R"(JSON.stringify(1n))",
        R"(JSON.stringify({ a: Object(1n) }))",
        R"(JSON.stringify([new Map([[1, 2]]), /x/g, new Uint8Array(2), new Error('e'), Object.create(null), Object.create({ x: 1 })]))",
        R"(JSON.stringify(new Proxy({ a: 1 }, {})))",
        R"((() => { class P { constructor() { this.x = 1; } } return JSON.stringify([new P()]); })())",
        R"(JSON.stringify(JSON.parse('['.repeat(300) + ']'.repeat(300))))",
        // Both ways at once, and the functions themselves.
        R"(JSON.parse(JSON.stringify({ s: 'a\ud800b', n: [1.5, -0, 1e300], o: { '1': 1, x: [null, true] } }, null, 1)))",
        R"([JSON.parse.name, JSON.parse.length, JSON.stringify.name, JSON.stringify.length, String(JSON.parse), Object.getOwnPropertyNames(JSON).join(), Object.getOwnPropertyDescriptor(JSON, 'parse').enumerable])",
    };
    // The engine's own JSON under a 10-second budget gives the reference rendering for each
    // expression.
    Limits engine = roomy();
    engine.script_json = runtime::ScriptJson::Engine;
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        std::string expected = script_json_outcome(expression, engine);
        // The reference run itself must not fail. rfind at position 0 checks only for the "run
        // failed" prefix.
        EXPECT_EQ(expected.rfind("run failed", 0), std::string::npos) << expected;
        // The default script JSON must render every expression exactly as the engine's own does,
        // thrown error names and messages included.
        EXPECT_EQ(script_json_outcome(expression, roomy()), expected);
    }
}

// The state, the SDK's arguments and results, and the run's result cross as values rather than as JSON text;
// what a script sees must not change. Each script runs with the native JSON and with the engine's own (which
// takes the text road for results) and must give the same outcome, which is also checked against `expect`.
TEST(Sandbox, ValuesCrossAsTheirJsonText)
{
    // 65535 'a's, then U+1F600 (4 UTF-8 bytes, 2 UTF-16 units), then 70000 'b's, then γ (1 unit):
    // 65535 + 2 + 70000 + 1 = 135538 units. The pair sits at units 65535 and 65536, which the case
    // reads back as "d83dde00".
    const std::string long_text = std::string(65535, 'a') + "\xF0\x9F\x98\x80" + std::string(70000, 'b') + "\xCE\xB3";
    // Each case runs with both JSON modes through check_with_both_json. The state case expects
    // keys in JSON.parse order: index-like keys ascending ("2", then "10"), then the others as
    // written, with __proto__ kept as an own key and -0 read as 0.
    const Case cases[] = {
        {"the state arrives as JSON.parse makes it: own __proto__, index keys first, -0 as 0",
            "export function run({state:s}){return {patch:{k:Object.keys(s).join(),own:Object.getPrototypeOf(s)===Object.prototype"
            "&&s.__proto__.x===1,z:Object.is(s.z,0),big:s.big===2147483648&&s.f===0.5}}}",
            R"({"patch":{"k":"2,10,b,__proto__,z,big,f","own":true,"z":true,"big":true}})", "",
            R"({"b":1,"10":2,"2":3,"__proto__":{"x":1},"z":-0,"big":2147483648,"f":0.5})"},
        {"a state nested deeper than the native reader goes still arrives whole",
            "export function run({state:s}){let d=0,v=s.a;while(Array.isArray(v)){d++;v=v[0]}return {patch:{d,v}}}",
            R"({"patch":{"d":300,"v":7}})", "", R"({"a":)" + std::string(300, '[') + "7" + std::string(300, ']') + "}"},
        {"an operation's result nested deeper than the native builder goes still arrives whole",
            "export async function run(_,sdk){let v=7;for(let i=0;i<300;i++)v=[v];const r=await sdk.call('test.echo',{v,w:[1,'x']});"
            "let d=0;v=r.v;while(Array.isArray(v)){d++;v=v[0]}return {patch:{d,v,w:r.w}}}",
            R"({"patch":{"d":300,"v":7,"w":[1,"x"]}})", "", R"({"input":""})", roomy()},
        {"an operation's result keeps key order, numbers and repeated short strings",
            "export async function run(_,sdk){const r=await sdk.call('test.echo',{b:[1.5,-1,1e300,'x','x'],a:{'3':1,'1':2}});"
            "return {patch:{r,k:Object.keys(r.a).join(),same:r.b[3]===r.b[4]}}}",
            R"({"patch":{"r":{"b":[1.5,-1,1e300,"x","x"],"a":{"1":2,"3":1}},"k":"1,3","same":true}})", ""},
        {"long strings cross whole, a surrogate pair on a piece boundary included",
            "export async function run({state:s},sdk){const r=await sdk.call('test.echo',{t:s.input});"
            "return {patch:{output:r.t,n:r.t.length,pair:r.t.charCodeAt(65535).toString(16)+r.t.charCodeAt(65536).toString(16)}}}",
            R"({"patch":{"output":")" + long_text + R"(","n":135538,"pair":"d83dde00"}})", "",
            R"({"input":")" + long_text + R"("})", roomy()},
        {"a long string made by concatenation crosses whole",
            "export function run({state:s}){return {patch:{output:s.input+s.input}}}",
            R"({"patch":{"output":")" + long_text + long_text + R"("}})", "", R"({"input":")" + long_text + R"("})", roomy()},
        {"a script's own JSON.stringify makes the arguments and the result",
            "export async function run(_,sdk){const r=await sdk.call('test.echo',{a:1});"
            "JSON.stringify=(v)=>v&&v.patch?'{\"patch\":{\"mine\":true}}':'{\"b\":2}';return {patch:{r}}}",
            R"({"patch":{"mine":true}})", ""},
        {"a script's own JSON.parse reads the operation's result",
            "export async function run(_,sdk){JSON.parse=(t)=>({text:t});return {patch:{r:await sdk.call('test.echo',{a:[1]})}}}",
            R"({"patch":{"r":{"text":"{\"a\":[1]}"}}})", ""},
        {"a result that cannot be written ends the run at once with the thrown message",
            "export function run(){return {patch:{},toJSON(){throw new Error('cannot write')}}}", "", "cannot write"},
        {"arguments that cannot be written reject the call",
            "export async function run(_,sdk){const a={};a.self=a;try{await sdk.call('test.echo',a)}catch(e){return {patch:{m:e.name}}}}",
            R"({"patch":{"m":"TypeError"}})", ""},
    };
    // Both modes must match `expect`, and both also go through check_as_text.
    for (auto const& c : cases) check_with_both_json(c);
}

// Values that JSON text changes on the way (minus zero, non-finite numbers, undefined, functions, symbols,
// toJSON) come out of the sandbox as the text would make them, whether they cross as values or as text.
TEST(Sandbox, ValuesLeavingTheSandboxAreWhatTheirTextReadsBackAs)
{
    // JavaScript source, not JSON. It mixes values JSON text alters or drops with index-like keys
    // written out of order.
    const std::string odd = "{z:-0,n:NaN,i:-Infinity,u:undefined,f(){},a:[undefined,()=>1,Symbol()],s:'\\ud800x\\ud83d\\ude00',"
                            "'2':1,'1':2,d:new Date(0),o:{toJSON(){return 'mine'}},e:[],m:{}}";
    // What the text reads back as. "1" and "2" come first, -0 becomes 0, NaN and -Infinity become
    // null, undefined and the method are dropped, and array holes of undefined, function and
    // symbol become null. The date becomes its ISO text and toJSON's return replaces the object.
    const std::string read_back = R"({"1":2,"2":1,"z":0,"n":null,"i":null,"a":[null,null,null],"s":"\ud800x\ud83d\ude00",)"
                                  R"("d":"1970-01-01T00:00:00.000Z","o":"mine","e":[],"m":{}})";
    // The same odd object goes out as SDK arguments and as the run's result. Both must read back
    // the same. The third case expects the rejection message for undefined arguments to equal the
    // parser's message for the text "undefined".
    const Case cases[] = {
        {"as arguments",
            "export async function run(_,sdk){const r=await sdk.call('test.echo'," + odd + ");"
            "return {patch:{r,k:Object.keys(r).join(),z:Object.is(r.z,0)}}}",
            R"({"patch":{"r":)" + read_back + R"(,"k":"1,2,z,n,i,a,s,d,o,e,m","z":true}})", ""},
        {"as the result", "export function run(){return {patch:{r:" + odd + "}}}", R"({"patch":{"r":)" + read_back + "}}", ""},
        {"arguments that are undefined fail as the text \"undefined\" does",
            "export async function run(_,sdk){try{await sdk.call('test.echo')}catch(e){return {patch:{m:e.message}}}}",
            R"({"patch":{"m":)" + Json(json_error("undefined")).stringify() + "}}", ""},
    };
    // Run with both JSON modes.
    for (auto const& c : cases) check_with_both_json(c);
}

// The input, argument and output limits count the units of the JSON text without making it: a state of
// exactly the limit passes each, one unit less refuses it, for values whose text is longer than their content.
TEST(Sandbox, LimitsCountTheUnitsOfTheText)
{
    const char* states[] = {
        R"({"input":"plain"})",
        R"({"q":"\"\\/\b\f\n\r\t\u0001\u001f","astral":"😀γ","lone":"\ud800\udfff x"})",
        R"({"n":[0,-0,1e21,1e-7,0.1,-5,123456789012,1.5e300],"b":[true,false,null]})",
        R"({"deep":[[[{}]],[],{"a":{"b":[{"c":""}]}}],"10":1,"2":2,"é":"ü"})",
        // Characters that lengthen the text on either side of eight-byte boundaries, among plain ones.
        R"({"mixed":"abcdefg\"hijklmn\\opqrstu\u0001vwxyzABγCDEFGH\ud800IJKLMNO😀PQRSTUV\u007fWXYZ01234567\t89"})",
    };
    // Each state is checked under quick() and under quick() with the engine's JSON.
    Limits engine = quick();
    engine.script_json = runtime::ScriptJson::Engine;
    // Passes the whole state as the SDK arguments, so the argument units equal the state's units.
    // A refusal comes back as the patch's ok value rather than failing the run.
    const std::string echo = "export async function run({state:s},sdk){try{await sdk.call('test.echo',s);return {patch:{ok:true}}}"
                             "catch(e){return {patch:{ok:e.message}}}}";
    const std::string nothing = "export function run(){return {patch:{}}}";
    // Returns the state as the patch, so the output is the state's text wrapped in {"patch":…}.
    const std::string whole = "export function run({state:s}){return {patch:s}}";
    for (auto const* text : states) {
        SCOPED_TRACE(text);
        const Json state = parse(text);
        // The reference count comes from the text stringify writes for the parsed state, not from
        // the source literal.
        const size_t units = text::utf16_length(state.stringify());
        const std::string as_patch = R"({"patch":)" + state.stringify() + "}";
        for (Limits const& base : {quick(), engine}) {
            Limits input = base;
            // Exactly the state's units must pass, and one fewer must be refused with the input
            // message.
            input.input_units = units;
            check({"input at the limit", nothing, R"({"patch":{}})", "", text, input});
            input.input_units = units - 1;
            check({"input over the limit", nothing, "", "Input exceeds runtime limit", text, input});

            Limits argument = base;
            // The same count bounds the arguments, since they are the state itself.
            argument.sdk_argument_units = units;
            check({"arguments at the limit", echo, R"({"patch":{"ok":true}})", "", text, argument});
            argument.sdk_argument_units = units - 1;
            check({"arguments over the limit", echo, R"({"patch":{"ok":"SDK input exceeds runtime limit"}})", "", text, argument});

            // {"patch":…} adds ten units to the state's text.
            Limits output = base;
            // {"patch": is 9 units and the closing brace 1. For {"input":"plain"}, at 17 units,
            // the output limit at 27 passes and at 26 is refused.
            output.output_units = units + 10;
            check({"output at the limit", whole, as_patch, "", text, output});
            output.output_units = units + 9;
            check({"output over the limit", whole, "", "Output exceeds runtime limit", text, output});
        }
    }
}

// A result that is plain data in the checked shape is written as text straight from the engine; any other
// shape goes the value's way (check_as_text compares the two ways on every case of this file).
TEST(Sandbox, APlainResultInTheCheckedShapeIsWrittenAsText)
{
    // as_text says whether the result should come back as framed text rather than as a value.
    const struct {
        const char* name;
        const char* result;
        bool as_text;
    } cases[] = {
        {"a patch", "{patch:{a:[1,-0,'γ\\ud800'],b:{c:null}}}", true},
        {"a patch and an error", "{patch:{},error:'no'}", true},
        {"an error first", "{error:'no',patch:{}}", false},
        {"no patch", "{}", false},
        {"a patch that is an array", "{patch:[1]}", false},
        {"a patch behind a getter", "{get patch(){return {a:1}}}", false},
        {"a patch holding a date", "{patch:{d:new Date(0)}}", false},
        {"an error over its limit", "{patch:{},error:'x'.repeat(2001)}", false},
        {"an undefined error", "{patch:{},error:undefined}", false},
        {"another member", "{patch:{},extra:1}", false},
    };
    // "a patch" with an error after it is written as text, but the same members with the error
    // first are not, so member order decides. A getter, a Date, an over-long or undefined error, a
    // missing or array patch, or an extra member all take the value path.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // No expectation is set. Only whether text was written is checked, and check_as_text
        // compares the two paths.
        Case run {c.name, std::string("export function run(){return ") + c.result + "}", "", ""};
        // The first run, without a text sink, gives the outcome check_as_text compares against.
        auto outcome = runtime::run_sandbox(package_with(run.script), parse(run.state), run.action, run.limits, testing::test_dispatch);
        // check_as_text returns the sink, and its text is set only when the text path was used.
        EXPECT_EQ(check_as_text(run, outcome).text.has_value(), c.as_text);
    }
}

// A state handed over is let go once the script has it; the script still reads all of it, after an SDK call too,
// and a state only lent is left as it was.
TEST(Sandbox, AStateHandedOverIsReleasedAndTheScriptKeepsItsOwn)
{
    // The SDK call comes before the state is read, so the state must still be whole after a call.
    const std::string script = "export async function run({state:s},sdk){await sdk.call('test.echo',{v:1});"
                               "return {patch:{output:s.input+s.more.join('')}}}";
    const Json given = parse(R"({"input":"abc","more":["d","é"]})");
    // A copy, so the moved-from value can be inspected while `given` stays available for the lent
    // run.
    Json handed = given;
    // Moves the state into the run.
    auto taken = runtime::run_sandbox(package_with(script), std::move(handed), "change", quick(), testing::test_dispatch);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, parse(R"({"patch":{"output":"abcdé"}})"));
    // After a run that takes the state, the moved-from value is null.
    EXPECT_TRUE(handed.is_null());
    // Passing the const value uses the lending form. Its result must equal the taking form's
    // result.
    auto lent = runtime::run_sandbox(package_with(script), given, "change", quick(), testing::test_dispatch);
    ASSERT_TRUE(lent) << lent.error().message;
    EXPECT_EQ(*lent, *taken);
    // The lent state is unchanged after the run.
    EXPECT_EQ(given, parse(R"({"input":"abc","more":["d","é"]})"));
}

TEST(Sandbox, ThePackageIsCheckedAgain)
{
    // A package that passes with the default definition, before schemaVersion is changed to 2 on
    // the next line.
    Json package = package_with("export function run(){return {}}");
    package.as_object().find("definition")->as_object().set("schemaVersion", Json(2));
    // check_package's own refusal is the expected message.
    auto expected = packages::check_package(package);
    ASSERT_FALSE(expected);
    // The two-argument form still checks the package and refuses with exactly check_package's
    // message.
    auto outcome = runtime::run_sandbox(package, parse("{}"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, expected.error().message);
}

TEST(Sandbox, WaitingOnNothingDoesNotSpin)
{
    // A run awaiting a promise that nothing can settle sleeps out its budget rather than burning it.
    Limits limits;
    // 1000 ms of wall time. The measurement below uses CPU time.
    limits.timeout_ms = 1000;
    // CLOCK_THREAD_CPUTIME_ID counts only CPU time used by the calling thread, so time spent
    // sleeping adds nothing.
    timespec before {}, after {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    auto outcome = runtime::run_sandbox(package_with("export async function run(){await new Promise(()=>{})}"),
        parse("{}"), "change", limits);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Execution timed out");
    // Seconds become milliseconds and nanoseconds are divided by a million. For example, 0 s and
    // 2,500,000 ns give 2.5 ms.
    double cpu_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    // Under half the one-second budget in CPU time.
    EXPECT_LT(cpu_ms, 500.0);
}

TEST(ApplyPatch, MergesDottedKeys)
{
    // expect is null for a patch that must be refused as a whole.
    struct PatchCase {
        const char* name;
        const char* state;
        const char* patch;
        const char* expect; // nullptr: refused
    };
    // Keys apply in order: {"a":{"b":1}} first, then "a.b":2 overwrites b and "a.c":3 adds c. A
    // non-object value on a dotted path, such as 5 or [1,2], is replaced by an object. One bad key
    // refuses the whole patch, so the valid "a":2 beside it is not applied either.
    const PatchCase cases[] = {
        {"a plain key replaces a top-level member", R"({"input":"a","output":"x"})", R"({"output":{"v":1}})",
            R"({"input":"a","output":{"v":1}})"},
        {"a dotted key sets inside an object and keeps the rest", R"({"output":{"local":1,"keep":2}})",
            R"({"output.local":3})", R"({"output":{"local":3,"keep":2}})"},
        {"keys sharing a segment that holds a number make one object", R"({"a":5})", R"({"a.b":1,"a.c":2})",
            R"({"a":{"b":1,"c":2}})"},
        {"an array intermediate becomes an object", R"({"a":[1,2]})", R"({"a.b.c":true})", R"({"a":{"b":{"c":true}}})"},
        {"a missing intermediate is created", R"({})", R"({"x.y":null})", R"({"x":{"y":null}})"},
        {"keys apply in order", R"({})", R"({"a":{"b":1},"a.b":2,"a.c":3})", R"({"a":{"b":2,"c":3}})"},
        {"an empty patch keeps the state", R"({"a":1})", R"({})", R"({"a":1})"},
        {"a __proto__ first segment refuses the whole patch", R"({"a":1})", R"({"a":2,"__proto__.x":1})", nullptr},
        {"a constructor segment refuses it", R"({"a":1})", R"({"a":2,"x.constructor":1})", nullptr},
        {"a key not starting with a letter refuses it", R"({"a":1})", R"({"1st":1})", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a copy so both forms can be checked for leaving the input alone.
        Json state = parse(c.state);
        Json original = state;
        // The form taking a reference must leave the state unchanged whatever the outcome.
        auto next = runtime::apply_patch(state, parse(c.patch));
        EXPECT_EQ(state, original);
        // The taking form gives the same state, and leaves both values as they were when it refuses.
        Json patch = parse(c.patch);
        // The taking form, run on the same inputs.
        auto taken = runtime::apply_patch(std::move(state), std::move(patch));
        if (c.expect) {
            ASSERT_TRUE(next) << next.error().message;
            // Compares the written text rather than the Json values.
            EXPECT_EQ(next->stringify(), parse(c.expect).stringify());
            ASSERT_TRUE(taken) << taken.error().message;
            EXPECT_EQ(taken->stringify(), parse(c.expect).stringify());
        } else {
            ASSERT_FALSE(next);
            // Every refusal here starts with this prefix, followed by the offending key.
            EXPECT_TRUE(next.error().message.starts_with("Patch key is not a binding name: ")) << next.error().message;
            ASSERT_FALSE(taken);
            // Both forms refuse with the same message.
            EXPECT_EQ(taken.error().message, next.error().message);
            // After a refusal, the moved-from state and patch still hold their original values.
            EXPECT_EQ(state, original);
            EXPECT_EQ(patch, parse(c.patch));
        }
    }
}

}
}
