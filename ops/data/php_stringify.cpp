/*
 * Parses JSON input and writes it as a PHP array literal.
 */
#include "ops/data/php.h"
#include "ops/operation.h"

namespace larkspan::ops {

Result<Json> php_stringify(const Args& args)
{
    auto value = TRY(Json::parse(args.text()));
    return Json(TRY(write_php_literal(value)));
}

}
