#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

// The builders every official tool is composed from: UI nodes, the shared toolbars and layouts,
// and the package builders that derive id, description and keywords from a tool's name and title.
namespace larkspan::catalog {

// {"en": en, "zh-CN": zh}; one text serves both languages when `zh` is omitted.
Json bilingual(std::string_view en);
Json bilingual(std::string_view en, std::string_view zh);

// {"type": type} followed by `members` in their order.
Json make_node(std::string_view type, JsonObject members = {});
// A button; its props are always present, empty by default.
Json make_button(std::string_view en, std::string_view zh, std::string_view action, JsonObject props = {});
enum class Editor { Input, Output };
Json make_editor(std::string_view bind, Editor kind = Editor::Input);
Json make_select(std::string_view bind, std::vector<std::string> options);
Json make_checkbox(std::string_view bind, std::string_view en, std::string_view zh);
Json make_toolbar(JsonArray children);
Json make_text(std::string_view en, std::string_view zh);
Json make_group(JsonArray children, JsonObject props = {});
Json make_split(JsonArray children, std::string_view direction = "vertical", double ratio = 50);
// The children behind a "⚙" popover.
Json make_settings(JsonArray children);
Json labeled_input(std::string_view bind, std::string_view en, std::string_view zh, std::string_view input_type = "text");
// Captioned by its bind; each option captioned in Chinese by the caption at the same position.
Json labeled_select(std::string_view bind, std::vector<std::string> options, std::vector<std::string> zh_captions);
// A copy of `node` whose props gain "wrap": true.
Json with_wrap(Json node);
// The Encode/Decode choice of the encoder tools, bound to "mode".
Json mode_select();
// The empty space that pushes the rest of a toolbar to its end.
Json spacer();

// Input:, ϟ, Clipboard, Sample, Clear, then `extra`.
Json input_toolbar(JsonArray extra = {}, std::string_view target = "input");
// Output:, spacer, `extra`, ▣ Copy, Use as input ↥.
Json output_toolbar(std::string_view target = "output", JsonArray extra = {});

enum class Direction { Vertical, Horizontal };
// Input group above (or beside) the output group; `head` comes before `tail` in the input toolbar.
Json io_layout(JsonArray tail = {}, JsonArray head = {}, Direction direction = Direction::Vertical);

enum class Output { Text, Table };
// The layout of a one-operation tool: input beside output, the controls toolbar only when there are controls.
Json op_layout(JsonArray controls, Output output);

// The generated script of a one-operation tool calling `operation`.
std::string op_script(std::string_view operation, Output output);

struct OfficialTool {
    std::string_view name;
    std::string_view en;
    std::string_view zh;
    std::string_view icon;
    JsonObject initial_state;
    Json ui;
    std::string script;
    JsonObject sample;
    JsonArray tests = {};
};

// The package before its check: id, version, description and keywords derived from name and title.
Json official_package(const OfficialTool& tool);
// "official.<name>" with its derived members, passed through the package check. A package that
// fails the check is a defect of the program itself: the message goes to standard error and the
// process exits with status 101.
Json official_tool(const OfficialTool& tool);

// The name, then the lower-case English title cut at every space and every "/".
JsonArray derive_keywords(std::string_view name, std::string_view en);

// {"action": "change", "state": state, "expect": {"output": expected}}.
Json output_test(JsonObject state, Json expected);

struct OpTool {
    std::string_view name;
    std::string_view en;
    std::string_view zh;
    std::string_view icon;
    std::string_view operation;
    std::string_view sample;
    JsonObject extra_state = {};
    JsonArray controls = {};
    JsonArray tests = {};
    Output output = Output::Text;
    // A script file of the tool's own (under scripts/) in place of the generated one.
    std::string_view script = {};
};

// A complete one-operation tool: initial state {"input", "output"} plus the extra state, the
// one-operation layout and the generated script.
Json op_tool(const OpTool& tool);

}
