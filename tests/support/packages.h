#pragma once
#include <string>

#include "common/json.h"

namespace larkspan::testing {

// The smallest package that checks: one editor bound to the state.
inline constexpr char minimal_package[] = R"({
  "definition": {
    "schemaVersion": 1,
    "id": "user.sample",
    "version": "1.0.0",
    "title": {"en": "Sample", "zh-CN": "示例"},
    "description": {"en": "A sample tool", "zh-CN": "示例工具"},
    "icon": "S",
    "keywords": ["sample"],
    "initialState": {"input": ""},
    "ui": {"type": "stack", "children": [{"type": "editor", "bind": "input"}]}
  },
  "script": "export function run() { return { patch: {} }; }"
})";

// A valid package around `script`, for runs.
inline Json package_with(std::string script)
{
    auto definition = Json::parse(R"({"schemaVersion":1,"id":"user.test","version":"1.0.0",
        "title":{"en":"Test","zh-CN":"Test"},"description":{"en":"","zh-CN":""},"icon":"T","keywords":[],
        "initialState":{"input":""},"ui":{"type":"stack"}})");
    JsonObject package;
    package.append("definition", std::move(*definition));
    package.append("script", std::move(script));
    return Json(std::move(package));
}

inline Json parse(std::string_view text)
{
    return *Json::parse(text);
}

}
