/*
 * Builds the JSON trees that describe official tools. The make_* helpers turn a type name and
 * ordered members into a UI node, and the toolbars and layouts are composed from those nodes.
 * op_tool and official_tool then assemble a package of definition plus script. op_script fills the
 * shared op-tool.js.in template, which script_source finds among the embedded catalog scripts. Any
 * failed package check, missing script or missing template placeholder ends the process through
 * build_defect with status 101.
 */
#include "catalog/builders.h"

#include <cstdio>
#include <cstdlib>

#include "catalog/scripts.h"
#include "packages/package.h"

namespace larkspan::catalog {

namespace {

// Converts each string to a Json string in the same order, reserving once so the array does not
// regrow.
JsonArray string_array(const std::vector<std::string>& items)
{
    JsonArray array;
    array.reserve(items.size());
    for (auto const& item : items)
        array.emplace_back(item);
    return array;
}

// Only the bytes A to Z are lowered. Bytes of multi-byte UTF-8 characters are at least 0x80, which
// is negative as a signed char, so they fall outside the range and pass unchanged. For example,
// "URL 编码" becomes "url 编码".
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}

// The one-argument form repeats the English text as the zh-CN text.
Json bilingual(std::string_view en) { return bilingual(en, en); }

Json bilingual(std::string_view en, std::string_view zh)
{
    return JsonObject { { "en", en }, { "zh-CN", zh } };
}

// "type" is appended before the members are moved in, so it always leads the object; the members
// keep their given order after it.
Json make_node(std::string_view type, JsonObject members)
{
    JsonObject node;
    node.append("type", type);
    for (auto& [key, value] : members)
        node.set(key, std::move(value));
    return node;
}

// The label becomes bilingual and the action is stored verbatim. Props is passed through even when
// empty.
Json make_button(std::string_view en, std::string_view zh, std::string_view action, JsonObject props)
{
    return make_node("button", { { "label", bilingual(en, zh) }, { "action", action }, { "props", std::move(props) } });
}

Json make_editor(std::string_view bind, Editor kind)
{
    // Every editor gets language "text". The "output" flag is true only for Editor::Output, so
    // make_editor("input") is an editable text editor.
    return make_node("editor", { { "bind", bind }, { "props", JsonObject { { "output", kind == Editor::Output }, { "language", "text" } } } });
}

Json make_select(std::string_view bind, std::vector<std::string> options)
{
    return make_node("select", { { "bind", bind }, { "props", JsonObject { { "options", string_array(options) } } } });
}

Json make_checkbox(std::string_view bind, std::string_view en, std::string_view zh)
{
    return make_node("checkbox", { { "bind", bind }, { "label", bilingual(en, zh) } });
}

Json make_toolbar(JsonArray children) { return make_node("toolbar", { { "children", std::move(children) } }); }

Json make_text(std::string_view en, std::string_view zh) { return make_node("text", { { "label", bilingual(en, zh) } }); }

Json make_group(JsonArray children, JsonObject props)
{
    return make_node("group", { { "children", std::move(children) }, { "props", std::move(props) } });
}

Json make_split(JsonArray children, std::string_view direction, double ratio)
{
    return make_node("split", { { "props", JsonObject { { "direction", direction }, { "ratio", ratio } } }, { "children", std::move(children) } });
}

Json make_settings(JsonArray children) { return make_group(std::move(children), { { "settings", true } }); }

Json labeled_input(std::string_view bind, std::string_view en, std::string_view zh, std::string_view input_type)
{
    return make_node("input",
        { { "bind", bind },
            { "label", bilingual(en, zh) },
            { "props", JsonObject { { "inputType", input_type }, { "placeholder", bilingual(en, zh) }, { "showLabel", true } } } });
}

// Each option maps to a bilingual caption. When zh_captions is shorter than options, the missing
// Chinese captions fall back to the option text. For mode_select this gives {"Encode": {"en":
// "Encode", "zh-CN": "编码"}, "Decode": {"en": "Decode", "zh-CN": "解码"}}. The select's own label
// uses the bind name in both languages.
Json labeled_select(std::string_view bind, std::vector<std::string> options, std::vector<std::string> zh_captions)
{
    JsonObject captions;
    for (size_t i = 0; i < options.size(); ++i)
        captions.set(options[i], bilingual(options[i], i < zh_captions.size() ? zh_captions[i] : options[i]));
    return make_node("select",
        { { "bind", bind },
            { "label", bilingual(bind, bind) },
            { "props", JsonObject { { "options", string_array(options) }, { "optionLabels", std::move(captions) } } } });
}

// The node must be a JSON object. Existing object props gain "wrap" in place. A node with no
// props, or with props that are not an object, gets props replaced by {"wrap": true}.
Json with_wrap(Json node)
{
    auto& members = node.as_object();
    if (auto* props = members.find("props"); props && props->is_object())
        props->as_object().set("wrap", true);
    else
        members.set("props", JsonObject { { "wrap", true } });
    return node;
}

Json mode_select() { return labeled_select("mode", { "Encode", "Decode" }, { "编码", "解码" }); }

// A group with no children whose only prop is "spacer".
Json spacer() { return make_node("group", { { "props", JsonObject { { "spacer", true } } } }); }

// The button actions are built from `target`. With the default "input" they are "host.quick.input"
// and "host.paste.input"; Sample and Clear are fixed. `extra` is moved in after Clear.
Json input_toolbar(JsonArray extra, std::string_view target)
{
    auto const target_text = std::string(target);
    JsonArray children {
        make_text("Input:", "输入："),
        make_button("ϟ", "ϟ", "host.quick." + target_text),
        make_button("Clipboard", "剪贴板", "host.paste." + target_text),
        make_button("Sample", "示例", "host.sample"),
        make_button("Clear", "清空", "host.clear"),
    };
    for (auto& node : extra)
        children.push_back(std::move(node));
    return make_toolbar(std::move(children));
}

// The Output: label and a spacer come first, then the extras. Copy and "Use as input" always come
// last, with actions such as "host.copy.output" and "host.use.output".
Json output_toolbar(std::string_view target, JsonArray extra)
{
    auto const target_text = std::string(target);
    JsonArray children { make_text("Output:", "输出："), spacer() };
    for (auto& node : extra)
        children.push_back(std::move(node));
    children.push_back(make_button("▣ Copy", "▣ 复制", "host.copy." + target_text));
    children.push_back(make_button("Use as input ↥", "作为输入 ↥", "host.use." + target_text));
    return make_toolbar(std::move(children));
}

// The tail nodes are appended to `head`, so the input toolbar shows head before tail. The split is
// 50/50 and gets "horizontal" only for Direction::Horizontal; any other value gives "vertical".
Json io_layout(JsonArray tail, JsonArray head, Direction direction)
{
    for (auto& node : tail)
        head.push_back(std::move(node));
    return make_split(
        {
            make_group({ input_toolbar(std::move(head)), make_editor("input") }),
            make_group({ output_toolbar(), make_editor("output", Editor::Output) }),
        },
        direction == Direction::Horizontal ? "horizontal" : "vertical", 50);
}

// Both default toolbars are wrapped. The controls toolbar, built inline with wrap already set, is
// inserted between the input toolbar and the input editor only when there are controls. The split
// is horizontal at 50.
Json op_layout(JsonArray controls, Output output)
{
    JsonArray left { with_wrap(input_toolbar()) };
    if (!controls.empty())
        left.push_back(make_node("toolbar", { { "props", JsonObject { { "wrap", true } } }, { "children", std::move(controls) } }));
    left.push_back(make_editor("input"));
    JsonArray right { with_wrap(output_toolbar()) };
    // A Table tool binds "output" to a table node; any other output kind gets a read-only output
    // editor.
    right.push_back(output == Output::Table ? make_node("table", { { "bind", "output" } }) : make_editor("output", Editor::Output));
    return make_split({ make_group(std::move(left)), make_group(std::move(right)) }, "horizontal", 50);
}

std::string op_script(std::string_view operation, Output output)
{
    // One shared template: the operation name goes in as a JSON string literal, the empty output
    // as the value a cleared output shows ("" for text, {} for a table).
    std::string script(script_source("op-tool.js.in"));
    // Trailing CR and LF bytes of the template file are stripped, so the script ends with its last
    // non-newline character.
    while (!script.empty() && (script.back() == '\n' || script.back() == '\r'))
        script.pop_back();
    // Only the first occurrence of a placeholder is replaced. If a placeholder is missing, the
    // build stops rather than shipping an unfilled template.
    auto replace = [&](std::string_view placeholder, std::string_view value) {
        auto at = script.find(placeholder);
        if (at == std::string::npos) build_defect("op-tool.js.in lacks " + std::string(placeholder));
        script.replace(at, placeholder.size(), value);
    };
    // @EMPTY_OUTPUT@ is filled first, so the operation text inserted afterwards is never searched
    // for a placeholder.
    replace("@EMPTY_OUTPUT@", output == Output::Table ? "{}" : "\"\"");
    // stringify yields a quoted, escaped JSON string literal. For example, base64.encode is
    // inserted with its surrounding double quotes.
    replace("@OPERATION@", Json(operation).stringify());
    return script;
}

// Worked example: name "base64" with title "Base64 String Encode/Decode" gives ["base64",
// "base64", "string", "encode", "decode"]. Duplicates are kept.
JsonArray derive_keywords(std::string_view name, std::string_view en)
{
    JsonArray keywords { Json(name) };
    auto const title = lower_ascii(en);
    size_t start = 0;
    // The loop runs to i == size so that the last piece, which has no separator after it, is still
    // emitted.
    for (size_t i = 0; i <= title.size(); ++i) {
        if (i == title.size() || title[i] == ' ' || title[i] == '/') {
            // Empty pieces (two separators in a row) are not words.
            if (i > start) keywords.emplace_back(title.substr(start, i - start));
            // The next piece starts just past the separator. Two separators in a row therefore
            // give an empty range that the check above skips.
            start = i + 1;
        }
    }
    return keywords;
}

// The id is "official." plus the name, and the version is fixed at 1.0.0. The description appends
// a runs-locally suffix in each language. The single sample is wrapped in a one-element array, and
// autoRun is always true.
Json official_package(const OfficialTool& tool)
{
    JsonObject definition {
        { "schemaVersion", 1 },
        { "id", "official." + std::string(tool.name) },
        { "version", "1.0.0" },
        { "title", bilingual(tool.en, tool.zh) },
        { "description", bilingual(std::string(tool.en) + " — runs locally", std::string(tool.zh) + " · 本地运行") },
        { "icon", tool.icon },
        { "keywords", derive_keywords(tool.name, tool.en) },
        { "initialState", tool.initial_state },
        { "ui", tool.ui },
        { "autoRun", true },
        { "samples", JsonArray { Json(tool.sample) } },
        { "tests", tool.tests },
    };
    // A package is the definition plus the script text, side by side.
    return JsonObject { { "definition", std::move(definition) }, { "script", tool.script } };
}

// The value returned is the one produced by check_package, not the unchecked package. A failure
// names the tool id and the check's message before exiting.
Json official_tool(const OfficialTool& tool)
{
    auto checked = packages::check_package(official_package(tool));
    if (!checked) build_defect("official." + std::string(tool.name) + ": " + checked.error().message);
    return std::move(*checked);
}

Json output_test(JsonObject state, Json expected)
{
    return JsonObject { { "action", "change" }, { "state", std::move(state) }, { "expect", JsonObject { { "output", std::move(expected) } } } };
}

// The initial output is {} for a Table tool and "" otherwise. The extra state is set on top of the
// input and output entries. The sample holds only "input".
Json op_tool(const OpTool& tool)
{
    JsonObject initial_state {
        { "input", "" },
        { "output", tool.output == Output::Table ? Json::object() : Json("") },
    };
    for (auto const& [key, value] : tool.extra_state)
        initial_state.set(key, value);
    return official_tool({
        .name = tool.name,
        .en = tool.en,
        .zh = tool.zh,
        .icon = tool.icon,
        .initial_state = std::move(initial_state),
        .ui = op_layout(tool.controls, tool.output),
        .script = tool.script.empty() ? op_script(tool.operation, tool.output) : std::string(script_source(tool.script)),
        .sample = { { "input", tool.sample } },
        .tests = tool.tests,
    });
}

// This is a linear search over the embedded scripts for the path "scripts/" plus file. When
// nothing matches, build_defect ends the process, so control never reaches the end of the
// function.
std::string_view script_source(std::string_view file)
{
    for (auto const& embedded : catalog_scripts())
        if (embedded.path == "scripts/" + std::string(file)) return embedded.bytes;
    build_defect("catalog script missing: " + std::string(file));
}

void build_defect(std::string_view message)
{
    // %.*s with an explicit length prints the string_view without needing a terminating NUL.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // _Exit skips atexit handlers and stdio flushing, which is why stderr is flushed just before
    // it.
    std::_Exit(101);
}

}
