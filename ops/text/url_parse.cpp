#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/url.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

using ascii::hex_value;

// decodeURIComponent: every escape must be complete and the escaped bytes well-formed UTF-8.
Result<std::string> decode_component(std::string_view s)
{
    auto malformed = [] { return fail("URI malformed"); };
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '%') {
            out += s[i++];
            continue;
        }
        auto byte_at = [&](size_t at) -> int {
            if (at + 2 >= s.size()) return -1;
            if (s[at] != '%') return -1;
            int hi = hex_value(s[at + 1]), lo = hex_value(s[at + 2]);
            return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        };
        int lead = byte_at(i);
        if (lead < 0) return malformed();
        int length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0) return malformed();
        std::string bytes(1, static_cast<char>(lead));
        for (int k = 1; k < length; ++k) {
            int next = byte_at(i + 3 * k);
            if (next < 0) return malformed();
            bytes += static_cast<char>(next);
        }
        if (!text::is_valid_utf8(bytes)) return malformed();
        out += bytes;
        i += 3 * length;
    }
    return out;
}

}

Result<Json> url_parse(const Args& args)
{
    auto parsed = TRY(url::parse(trim_js_space(args.text())));

    // Repeated names gather their values into an array, in order of occurrence. The names are
    // indexed here because the object's own lookup is linear and a query may hold many names.
    std::vector<std::pair<std::string, Json>> entries;
    std::unordered_map<std::string, size_t> position;
    for (auto& [name, value] : url::parse_form(parsed.query().value_or(std::string()))) {
        auto [at, added] = position.try_emplace(name, entries.size());
        if (added) {
            entries.emplace_back(std::move(name), Json(std::move(value)));
            continue;
        }
        Json& existing = entries[at->second].second;
        if (!existing.is_array()) existing = Json(JsonArray {std::move(existing)});
        existing.as_array().emplace_back(std::move(value));
    }
    JsonObject query;
    query.reserve(entries.size());
    for (auto& [name, value] : entries)
        query.append(std::move(name), std::move(value));

    JsonObject out;
    out.append("href", Json(parsed.href()));
    out.append("protocol", Json(parsed.protocol()));
    out.append("username", Json(TRY(decode_component(parsed.username()))));
    out.append("password", Json(TRY(decode_component(parsed.password()))));
    out.append("host", Json(parsed.host()));
    out.append("hostname", Json(parsed.hostname()));
    out.append("port", Json(parsed.port()));
    out.append("pathname", Json(parsed.pathname()));
    out.append("search", Json(parsed.search()));
    out.append("hash", Json(parsed.hash()));
    out.append("origin", Json(parsed.origin()));
    out.append("query", Json(std::move(query)));
    return Json(std::move(out));
}

}
