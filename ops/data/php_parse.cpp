/*
 * Reads PHP literal text and returns the value's json_text string.
 */
#include "ops/data/php.h"
#include "ops/operation.h"

namespace larkspan::ops {

Result<Json> php_parse(const Args& args) { return Json(json_text(TRY(read_php_literal(args.text())))); }

}
