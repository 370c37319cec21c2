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

ReplyInPlace run_reply(runtime::ResultText result)
{
    // {"result":RESULT} becomes {"value":RESULT,"spans":…}: the new head is written over the end of the old
    // one, the rest goes in a tail of its own, and the result's text is neither copied nor moved.
    constexpr std::string_view head = R"({"value":)";
    ReplyInPlace reply;
    auto const& where = result.where;
    reply.text = std::move(result.answer);
    reply.text.resize(where.end);
    reply.skip = where.begin - head.size();
    reply.text.replace(reply.skip, head.size(), head);
    std::string_view text = reply.text;
    size_t counted = where.begin;
    size_t units = head.size();
    auto position = [&](size_t at) {
        units += text::utf16_length(text.substr(counted, at - counted));
        counted = at;
        return static_cast<double>(units);
    };
    std::string& tail = reply.tail;
    tail = R"(,"spans":[)";
    for (auto const& member : where.containers) {
        if (tail.back() != '[') tail += ',';
        tail += '[';
        tail += text.substr(member.key_begin, member.key_end - member.key_begin);
        tail += ',';
        json::append_number(tail, position(member.value_begin));
        tail += ',';
        json::append_number(tail, position(member.value_end));
        tail += ']';
    }
    tail += "]}";
    return reply;
}

}
