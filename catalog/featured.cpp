// The twelve featured tools: each with a layout and a script of its own.

#include <string>

#include "catalog/builders.h"
#include "catalog/catalog.h"
#include "catalog/scripts.h"

namespace larkspan::catalog {

namespace {

// Copies the embedded script into the std::string that OfficialTool::script holds. A missing file
// ends the process inside script_source.
std::string script(std::string_view file) { return std::string(script_source(file)); }

// A container node with children only and no props member.
Json stack(JsonArray children) { return make_node("stack", { { "children", std::move(children) } }); }

// Unlike make_button, props is left out entirely when empty, so a plain input is just {"type":
// "input", "bind": bind}.
Json input_on(std::string_view bind, JsonObject props = {})
{
    if (props.empty()) return make_node("input", { { "bind", bind } });
    return make_node("input", { { "bind", bind }, { "props", std::move(props) } });
}

// The options array is stored as given, so the captions are the option strings themselves.
Json radio(std::string_view bind, JsonArray options)
{
    return make_node("radio", { { "bind", bind }, { "props", JsonObject { { "options", std::move(options) } } } });
}

// Without an English label the node carries no label at all, and `zh` is ignored. The unlabelled
// form is used for the six format rows of the Unix time tool.
Json stacked_result(std::string_view bind, std::string_view en = {}, std::string_view zh = {})
{
    if (en.empty()) return make_node("result", { { "bind", bind }, { "props", JsonObject { { "stacked", true } } } });
    return make_node("result", { { "bind", bind }, { "label", bilingual(en, zh) }, { "props", JsonObject { { "stacked", true } } } });
}

// A plain object, not a node: it has no "type". It goes under props.visibleWhen, for example
// view/Text on the JSON output editor and view/Tree on its tree.
Json visible_when(std::string_view bind, std::string_view value)
{
    return JsonObject { { "bind", bind }, { "value", value } };
}

// Shared by the json and yaml-json output toolbars. Both tools start at "2 spaces", the first
// choice, and the yaml-json test picks "Minified".
const std::vector<std::string> indent_choices { "2 spaces", "4 spaces", "Tab", "Minified" };

// io_layout puts the settings popover (head) before the mode radio (tail) in the input toolbar,
// after Clear. The layout keeps the default vertical direction. The state starts in Encode mode
// with the RFC3986 standard and "plus" set to true.
Json url_tool()
{
    // In the test, "Hello 世界" encodes the space as %20 and each Chinese character as its three
    // UTF-8 bytes. 世 gives %E4%B8%96 and 界 gives %E7%95%8C.
    return official_tool({
        .name = "url",
        .en = "URL Encode/Decode",
        .zh = "URL 编码/解码",
        .icon = "%",
        .initial_state = { { "input", "" }, { "output", "" }, { "mode", "Encode" }, { "standard", "RFC3986" }, { "plus", true } },
        .ui = io_layout({ radio("mode", { "Encode", "Decode" }) },
            { make_settings({
                make_select("standard", { "RFC3986", "Form Data" }),
                make_checkbox("plus", "Decode + as spaces", "将 + 解码为空格"),
            }) }),
        .script = script("url.js"),
        .sample = { { "input", "https://example.com/search?q=Hello 世界" }, { "mode", "Encode" } },
        .tests = { JsonObject {
            { "action", "change" },
            { "state", JsonObject { { "input", "Hello 世界" }, { "mode", "Encode" }, { "standard", "RFC3986" }, { "plus", true } } },
            { "expect", JsonObject { { "output", "Hello%20%E4%B8%96%E7%95%8C" } } },
        } },
    });
}

// The input pane takes 34.3% of a horizontal split. Its toolbar adds the view select inside the
// settings popover, then the format select. The output pane stacks the indent toolbar, a JSON
// editor for view Text, the path input and a collapsible tree for view Tree.
Json json_tool()
{
    // The test expects two results from one change. "output" is {"a":1} re-indented with two
    // spaces over three lines, and "tree" is the parsed object {"a": 1}. The empty "path" is part
    // of the test state.
    return official_tool({
        .name = "json",
        .en = "JSON Format/Validate",
        .zh = "JSON 格式化/校验",
        .icon = "{}",
        .initial_state = { { "input", "" }, { "output", "" }, { "indent", "2 spaces" }, { "format", "JSON" }, { "view", "Text" }, { "path", "" }, { "tree", Json::object() } },
        .ui = make_split(
            {
                make_group({
                    input_toolbar({
                        make_settings({ make_select("view", { "Text", "Tree" }) }),
                        make_select("format", { "JSON", "JSON5" }),
                    }),
                    make_editor("input"),
                }),
                make_group({
                    output_toolbar("output", { make_select("indent", indent_choices) }),
                    make_node("editor", { { "bind", "output" }, { "props", JsonObject { { "output", true }, { "language", "json" }, { "visibleWhen", visible_when("view", "Text") } } } }),
                    input_on("path", { { "placeholder", "JSON Path: $.store.book[*].author" } }),
                    make_node("tree", { { "bind", "tree" }, { "props", JsonObject { { "collapsible", true }, { "visibleWhen", visible_when("view", "Tree") } } } }),
                }),
            },
            "horizontal", 34.3),
        .script = script("json.js"),
        .sample = { { "input", "{\"name\":\"Larkspan\",\"version\":1,\"tools\":[\"JSON\",\"URL\"],\"local\":true}" } },
        .tests = { JsonObject {
            { "action", "change" },
            { "state", JsonObject { { "input", "{\"a\":1}" }, { "indent", "2 spaces" }, { "path", "" } } },
            { "expect", JsonObject { { "output", "{\n  \"a\": 1\n}" }, { "tree", JsonObject { { "a", 1 } } } } },
        } },
    });
}

// Same io_layout shape as the URL tool: the settings popover, holding only the urlSafe checkbox,
// sits before the Encode/Decode radio. urlSafe starts false.
Json base64_tool()
{
    // Test trace: "Hello" is 5 bytes. The first 3 bytes give "SGVs". The last 2 bytes give three
    // characters, "bG8", plus one "=" pad, for 8 characters in all.
    return official_tool({
        .name = "base64",
        .en = "Base64 String Encode/Decode",
        .zh = "Base64 文本编码/解码",
        .icon = "64",
        .initial_state = { { "input", "" }, { "output", "" }, { "mode", "Encode" }, { "urlSafe", false } },
        .ui = io_layout({ radio("mode", { "Encode", "Decode" }) },
            { make_settings({ make_checkbox("urlSafe", "URL-safe alphabet", "URL 安全字符集") }) }),
        .script = script("base64.js"),
        .sample = { { "input", "Hello 世界 👋" }, { "mode", "Encode" } },
        .tests = { JsonObject {
            { "action", "change" },
            { "state", JsonObject { { "input", "Hello" }, { "mode", "Encode" } } },
            { "expect", JsonObject { { "output", "SGVsbG8=" } } },
        } },
    });
}

// Builds its toolbars by hand instead of using input_toolbar, so there is no quick button. The
// string side reads and copies "input"; the image side pastes, loads and saves through
// "host.*.image" actions.
Json base64_image_tool()
{
    // The mode select offers three output forms, and the "bytes" result starts at 0. No tests are
    // given, so the package carries the default empty test list.
    return official_tool({
        .name = "base64-image",
        .en = "Base64 Image Encode/Decode",
        .zh = "Base64 图片编码/解码",
        .icon = "▧",
        .initial_state = { { "input", "" }, { "image", "" }, { "mode", "Raw String" }, { "bytes", 0 } },
        .ui = make_split(
            {
                make_group({
                    make_toolbar({
                        make_text("String:", "字符串："),
                        make_button("Clipboard", "剪贴板", "host.paste.input"),
                        make_button("Sample", "示例", "host.sample"),
                        make_button("Clear", "清空", "host.clear"),
                        spacer(),
                        make_button("Copy", "复制", "host.copy.input"),
                    }),
                    make_editor("input"),
                    make_toolbar({
                        make_select("mode", { "Raw String", "Data URL", "CSS Attribute" }),
                        make_node("result", { { "bind", "bytes" }, { "label", bilingual("bytes", "字节") } }),
                    }),
                }),
                make_group({
                    make_toolbar({
                        make_text("Image:", "图片："),
                        make_button("Clipboard", "剪贴板", "host.pasteImage.image"),
                        make_button("Load File…", "加载文件…", "host.image.image"),
                        make_button("Clear", "清空", "host.clear"),
                        spacer(),
                        make_button("Save", "保存", "host.saveImage.image"),
                    }),
                    make_node("image", { { "bind", "image" }, { "props", JsonObject { { "interactive", true }, { "action", "image" } } } }),
                }),
            },
            "horizontal", 50),
        .script = script("base64-image.js"),
        // A 1 x 1 PNG as bare Base64.
        .sample = { { "input", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mP8/x8AAwMCAO+aD1sAAAAASUVORK5CYII=" } },
    });
}

// A stack of three groups. The first is the compact input group with Now, Clipboard and Clear. The
// second is a grid of result columns bound to dotted paths inside the "output" object. The third
// is the compact timezone group, with a draft input, an Add button and the "zones" table.
Json unix_time_tool()
{
    // "Now" and "Add" carry the bare actions "now" and "addZone", unlike the host.* actions of the
    // other buttons. "zone", "zoneDraft" and "timezones" start empty. No tests are given.
    return official_tool({
        .name = "unix-time",
        .en = "Unix Time Converter",
        .zh = "Unix 时间转换",
        .icon = "◷",
        .initial_state = { { "input", "" }, { "unit", "Seconds" }, { "zone", "" }, { "zoneDraft", "" }, { "output", Json::object() }, { "timezones", Json::array() }, { "zones", Json::object() } },
        .ui = stack({
            make_group(
                {
                    make_toolbar({
                        make_text("Input:", "输入："),
                        make_button("Now", "现在", "now"),
                        make_button("Clipboard", "剪贴板", "host.paste.input"),
                        make_button("Clear", "清空", "host.clear"),
                    }),
                    make_toolbar({
                        input_on("input"),
                        make_select("unit", { "Seconds", "Milliseconds", "Microseconds", "ISO 8601" }),
                    }),
                    make_text("Tips: Mathematical operators + - * / are supported", "提示：支持数学运算 + - * /"),
                },
                { { "compact", true } }),
            make_group(
                {
                    make_group({
                        stacked_result("output.local", "Local:", "本地时间："),
                        stacked_result("output.utc", "UTC (ISO 8601):", "UTC（ISO 8601）："),
                        stacked_result("output.relative", "Relative:", "相对时间："),
                        stacked_result("output.unix", "Unix time:", "Unix 时间："),
                    }),
                    make_group({
                        stacked_result("output.dayOfYear", "Day of year", "年内天数"),
                        stacked_result("output.week", "Week of year", "年内周数"),
                        stacked_result("output.leap", "Is leap year?", "是否闰年？"),
                    }),
                    make_group({
                        make_text("Other formats (local)", "其他格式（本地）"),
                        stacked_result("output.format1"),
                        stacked_result("output.format2"),
                        stacked_result("output.format3"),
                        stacked_result("output.format4"),
                        stacked_result("output.format5"),
                        stacked_result("output.format6"),
                    }),
                },
                { { "grid", true } }),
            make_group(
                {
                    make_toolbar({
                        make_text("Other timezones:", "其他时区："),
                        input_on("zoneDraft", { { "placeholder", "Add timezone, e.g. Asia/Shanghai" } }),
                        make_button("Add", "添加", "addZone"),
                    }),
                    make_node("table", { { "bind", "zones" } }),
                },
                { { "compact", true } }),
        }),
        .script = script("unix-time.js"),
        .sample = { { "input", "1700000000" }, { "unit", "Seconds" } },
    });
}

// The left pane holds the token editor, an algorithm select with eleven choices starting at HS256,
// and the verification status, which starts as "No input". The right pane shows the header and
// payload editors, both starting as "{}", each with its own copy button.
Json jwt_tool()
{
    // The secret input is marked sensitive and starts empty. The Sign button carries the bare
    // action "sign".
    return official_tool({
        .name = "jwt",
        .en = "JWT Debugger",
        .zh = "JWT 调试器",
        .icon = "✳",
        .initial_state = { { "input", "" }, { "header", "{}" }, { "payload", "{}" }, { "secret", "" }, { "algorithm", "HS256" }, { "status", "No input" } },
        .ui = make_split(
            {
                make_group({
                    input_toolbar({ make_select("algorithm", { "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "ES256", "ES384", "ES512", "EdDSA" }) }),
                    make_editor("input"),
                    make_node("result", { { "bind", "status" }, { "label", bilingual("Verification Status:", "验证状态：") } }),
                }),
                make_group({
                    make_toolbar({ make_text("Header:", "头部："), make_button("Copy", "复制", "host.copy.header") }),
                    make_editor("header"),
                    make_toolbar({ make_text("Payload:", "载荷："), make_button("Copy", "复制", "host.copy.payload") }),
                    make_editor("payload"),
                    make_toolbar({
                        make_text("Signature:", "签名："),
                        input_on("secret", { { "placeholder", "your-secret" }, { "sensitive", true } }),
                        make_button("Sign", "签名", "sign"),
                    }),
                }),
            },
            "horizontal", 50),
        .script = script("jwt.js"),
        // Signed with HS256 and the secret "larkspan-sample-secret"; the payload is
        // {"sub":"1234567890","name":"Ada Lovelace","iat":1700000000}.
        .sample = { { "input",
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFkYSBMb3ZlbGFjZSIsImlhdCI6MTcwMDAwMDAwMH0."
            "_kCDLaAD771ITFafXs4yJDXPa52eQ5jKV9i_qmSKIGA" } },
    });
}

// The stack puts the pattern and flags row above a vertical split. That split has the text editor
// on top and, below it, a horizontal split of the replacement output and the matches list. Flags
// start as "g" and the replacement starts as "$0\n".
Json regex_tool()
{
    // Test trace for \d+ over "a12 b3": "12" starts at index 1 and "3" at index 5, after "a12 b".
    // The "$0," replacement yields "12,3,", the matches joined without the unmatched text. The
    // pattern has no capture groups, so groups is [] and named is {}.
    return official_tool({
        .name = "regex",
        .en = "RegExp Tester",
        .zh = "正则表达式测试",
        .icon = ".*",
        .initial_state = { { "pattern", "" }, { "flags", "g" }, { "input", "" }, { "replacement", "$0\n" }, { "output", "" }, { "matches", Json::array() } },
        .ui = stack({
            make_group({
                make_toolbar({
                    make_text("RegExp:", "正则："),
                    make_button("Sample", "示例", "host.sample"),
                    make_button("Clear", "清空", "host.clear"),
                }),
                make_toolbar({
                    input_on("pattern", { { "placeholder", "Enter a regular expression" } }),
                    input_on("flags", { { "placeholder", "gimsuy" } }),
                }),
            }),
            make_split({
                make_group({
                    make_toolbar({ make_text("Text:", "文本："), make_button("Clipboard", "剪贴板", "host.paste.input") }),
                    make_editor("input"),
                }),
                make_split(
                    {
                        make_group({
                            make_toolbar({
                                make_text("Output:", "输出："),
                                input_on("replacement"),
                                make_button("Copy", "复制", "host.copy.output"),
                            }),
                            make_editor("output", Editor::Output),
                        }),
                        make_group({ make_node("matches", { { "bind", "matches" } }) }),
                    },
                    "horizontal", 50),
            }),
        }),
        .script = script("regex.js"),
        .sample = { { "pattern", "(?<word>[A-Za-z]+)" }, { "flags", "g" }, { "input", "Hello Larkspan 123" }, { "replacement", "$0\n" } },
        .tests = { JsonObject {
            { "action", "change" },
            { "state", JsonObject { { "pattern", "\\d+" }, { "flags", "g" }, { "input", "a12 b3" }, { "replacement", "$0," } } },
            { "expect", JsonObject {
                { "output", "12,3," },
                { "matches", JsonArray {
                    JsonObject { { "index", 1 }, { "value", "12" }, { "groups", Json::array() }, { "named", Json::object() } },
                    JsonObject { { "index", 5 }, { "value", "3" }, { "groups", Json::array() }, { "named", Json::object() } },
                } },
            } },
        } },
    });
}

// The left pane holds the decode input and a "details" table. The right pane generates IDs of the
// chosen kind, starting at v1. "count" is kept as the string "100" even though its input is typed
// number. The sample switches to v4 and "10".
Json uuid_tool()
{
    // Lowercase output starts off. No tests are given.
    return official_tool({
        .name = "uuid",
        .en = "UUID/ULID Generate/Decode",
        .zh = "UUID/ULID 生成/解码",
        .icon = "ᴜᴜ",
        .initial_state = { { "input", "" }, { "output", "" }, { "details", Json::object() }, { "kind", "v1" }, { "count", "100" }, { "lowercase", false } },
        .ui = make_split(
            {
                make_group({
                    input_toolbar(),
                    input_on("input", { { "placeholder", "00000000-0000-0000-0000-000000000000" } }),
                    make_node("table", { { "bind", "details" } }),
                }),
                make_group({
                    make_toolbar({
                        make_text("Generate new IDs", "生成新 ID"),
                        make_select("kind", { "v1", "v4", "v7", "ulid" }),
                        make_text("×", "×"),
                        input_on("count", { { "inputType", "number" } }),
                        make_button("Generate", "生成", "generate"),
                        make_button("Copy", "复制", "host.copy.output"),
                    }),
                    make_editor("output", Editor::Output),
                    make_checkbox("lowercase", "lowercased", "小写"),
                }),
            },
            "horizontal", 50),
        .script = script("uuid.js"),
        .sample = { { "input", "550e8400-e29b-41d4-a716-446655440000" }, { "kind", "v4" }, { "count", "10" } },
    });
}

// The outer split keeps the default vertical direction. On top, a horizontal split holds the two
// inputs; below are the mode radio, the format select and the diff view bound to "output", which
// starts as an empty array.
Json diff_tool()
{
    // input_toolbar({}, "left") gives the left side "host.quick.left" and "host.paste.left". The
    // right toolbar is hand-built: it uses "host.empty.right" rather than host.clear and adds the
    // "swap" action.
    return official_tool({
        .name = "diff",
        .en = "Text Diff Checker",
        .zh = "文本差异对比",
        .icon = "⇄",
        .initial_state = { { "left", "" }, { "right", "" }, { "mode", "characters" }, { "output", Json::array() }, { "format", "Formatted Text" } },
        .ui = make_split({
            make_split(
                {
                    make_group({ input_toolbar({}, "left"), make_editor("left") }),
                    make_group({
                        make_toolbar({
                            make_text("Input 2:", "输入 2："),
                            make_button("Clipboard", "剪贴板", "host.paste.right"),
                            make_button("Clear", "清空", "host.empty.right"),
                            make_button("⇄ Swap Inputs", "⇄ 交换输入", "swap"),
                        }),
                        make_editor("right"),
                    }),
                },
                "horizontal", 50),
            make_group({
                make_toolbar({
                    make_text("Diff mode:", "比较模式："),
                    radio("mode", { "characters", "words", "lines" }),
                    spacer(),
                    make_select("format", { "Formatted Text", "Plain Text" }),
                    make_button("Copy", "复制", "host.copy.output"),
                }),
                make_node("diff", { { "bind", "output" } }),
            }),
        }),
        .script = script("diff.js"),
        .sample = { { "left", "The quick brown fox\njumps over the lazy dog." }, { "right", "The quick red fox\njumps over a lazy dog." } },
    });
}

// Its output toolbar reuses indent_choices, and the split is a plain horizontal 50/50.
Json yaml_json_tool()
{
    // In the test, "a: 1" with "Minified" must give {"a":1}, the same object with no whitespace at
    // all.
    return official_tool({
        .name = "yaml-json",
        .en = "YAML to JSON",
        .zh = "YAML 转 JSON",
        .icon = "⇆",
        .initial_state = { { "input", "" }, { "output", "" }, { "indent", "2 spaces" } },
        .ui = make_split(
            {
                make_group({ input_toolbar(), make_editor("input") }),
                make_group({ output_toolbar("output", { make_select("indent", indent_choices) }), make_editor("output", Editor::Output) }),
            },
            "horizontal", 50),
        .script = script("yaml-json.js"),
        .sample = { { "input", "name: Larkspan\nversion: 1\nlocal: true\ntools:\n  - JSON\n  - URL" } },
        .tests = { JsonObject {
            { "action", "change" },
            { "state", JsonObject { { "input", "a: 1" }, { "indent", "Minified" } } },
            { "expect", JsonObject { { "output", "{\"a\":1}" } } },
        } },
    });
}

// "Load file…" targets "fileBase64" through a host.binary action, which sits next to the text
// input in the state. The right pane is a lowercase checkbox above the "output" table, which
// starts as an empty object.
Json hash_tool()
{
    // The test turns "lowercase" on, so all nine expected hex digests are in lower case, keyed by
    // algorithm name from MD2 to Keccak-256.
    return official_tool({
        .name = "hash",
        .en = "Hash Generator",
        .zh = "哈希生成器",
        .icon = "◉",
        .initial_state = { { "input", "" }, { "fileBase64", "" }, { "output", Json::object() }, { "lowercase", false } },
        .ui = make_split(
            {
                make_group({
                    input_toolbar({ make_button("Load file…", "加载文件…", "host.binary.fileBase64") }),
                    make_editor("input"),
                }),
                make_group({
                    make_toolbar({ make_checkbox("lowercase", "lowercased", "小写") }),
                    make_node("table", { { "bind", "output" } }),
                }),
            },
            "horizontal", 50),
        .script = script("hash.js"),
        .sample = { { "input", "Hello, Larkspan!" } },
        // The published digests of "abc".
        .tests = { JsonObject {
            { "action", "change" },
            { "state", JsonObject { { "input", "abc" }, { "lowercase", true } } },
            { "expect", JsonObject { { "output", JsonObject {
                { "MD2", "da853b0d3f88d99b30283a69e6ded6bb" },
                { "MD4", "a448017aaf21d8525fc10ae87aa6729d" },
                { "MD5", "900150983cd24fb0d6963f7d28e17f72" },
                { "SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d" },
                { "SHA224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7" },
                { "SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
                { "SHA384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7" },
                { "SHA512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f" },
                { "Keccak-256", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45" },
            } } } },
        } },
    });
}

// The view select, with Preview and HTML, sits in the output toolbar. The output binds to a
// markdown node whose props set format "html". The view starts at "Preview".
Json markdown_tool()
{
    // The sample exercises headings, emphasis, lists, a table, task items, a fenced code block and
    // a link. No tests are given.
    return official_tool({
        .name = "markdown",
        .en = "Markdown Preview",
        .zh = "Markdown 预览",
        .icon = "ᴍ↓",
        .initial_state = { { "input", "" }, { "output", "" }, { "view", "Preview" } },
        .ui = make_split(
            {
                make_group({ input_toolbar(), make_editor("input") }),
                make_group({
                    output_toolbar("output", { make_select("view", { "Preview", "HTML" }) }),
                    make_node("markdown", { { "bind", "output" }, { "props", JsonObject { { "format", "html" } } } }),
                }),
            },
            "horizontal", 50),
        .script = script("markdown.js"),
        .sample = { { "input",
            "# Larkspan\n"
            "\n"
            "A **local-first** developer toolbox: every tool runs on your machine.\n"
            "\n"
            "## Features\n"
            "\n"
            "- Formats and validates JSON\n"
            "- Encodes and decodes URLs\n"
            "- Works offline\n"
            "\n"
            "| Tool | Operation |\n"
            "| --- | --- |\n"
            "| JSON | `json.parse` |\n"
            "| URL | `url.parse` |\n"
            "\n"
            "### To do\n"
            "\n"
            "- [x] Render Markdown\n"
            "- [ ] Share the preview\n"
            "\n"
            "```js\n"
            "const greeting = \"Hello, Larkspan!\";\n"
            "```\n"
            "\n"
            "Read more at [example.com](https://example.com/larkspan)." } },
    });
}

}

// Each call builds and checks one of the twelve packages, so a failed check ends the process
// before the array is returned.
JsonArray featured_tools()
{
    // Declaration order; the catalog puts them in the featured order.
    return {
        url_tool(), json_tool(), base64_tool(), base64_image_tool(), unix_time_tool(), jwt_tool(),
        regex_tool(), uuid_tool(), diff_tool(), yaml_json_tool(), hash_tool(), markdown_tool(),
    };
}

}
