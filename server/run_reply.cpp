#include "server/run_reply.h"

#include <string_view>

#include "common/text.h"

namespace larkspan::server {

std::string run_reply(const Json& result)
{
    std::string out = R"({"value":{)";
    size_t counted = 0;
    size_t units = 0;
    auto position = [&] {
        units += text::utf16_length(std::string_view(out).substr(counted));
        counted = out.size();
        return units;
    };
    Json spans = Json::array();
    bool first = true;
    for (auto const& [key, member] : result.as_object()) {
        if (!first) out += ',';
        first = false;
        json::append_quoted(out, key);
        out += ':';
        if (key != "patch" || !member.is_object()) {
            member.stringify_to(out);
            continue;
        }
        out += '{';
        bool first_member = true;
        for (auto const& [name, item] : member.as_object()) {
            if (!first_member) out += ',';
            first_member = false;
            json::append_quoted(out, name);
            out += ':';
            if (!item.is_object() && !item.is_array()) {
                item.stringify_to(out);
                continue;
            }
            auto start = position();
            item.stringify_to(out);
            spans.as_array().push_back(Json(JsonArray {Json(name), Json(static_cast<double>(start)), Json(static_cast<double>(position()))}));
        }
        out += '}';
    }
    out += R"(},"spans":)";
    spans.stringify_to(out);
    out += '}';
    return out;
}

}
