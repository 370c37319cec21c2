/*
 * Parses JSON when format is "JSON", else a PHP literal, then serializes the value.
 */
#include "ops/data/php.h"
#include "ops/operation.h"

namespace larkspan::ops {

Result<Json> php_serialize(const Args& args)
{
    Json value = args.choice("format") == "JSON" ? TRY(Json::parse(args.text())) : TRY(read_php_literal(args.text()));
    return Json(TRY(serialize_php(value)));
}

}
