#include "ops/operation.h"

namespace larkspan::ops {

Result<Json> string_escape(const Args& args)
{
    if (args.choice("mode") == "Decode") {
        std::string literal;
        literal.reserve(args.text().size() + 2);
        literal += '"';
        literal += args.text();
        literal += '"';
        // The text starts with a quotation mark, so whatever parses is one string.
        return TRY(Json::parse(literal));
    }
    std::string quoted;
    json::append_quoted(quoted, args.text());
    return Json(quoted.substr(1, quoted.size() - 2));
}

}
