#pragma once
#include <string>

#include "common/json.h"

namespace larkspan::testing {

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
