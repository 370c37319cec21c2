/*
 * Reads serialize() text and returns the decoded value's json_text string.
 */
#include "ops/data/php.h"
#include "ops/operation.h"

namespace larkspan::ops {

Result<Json> php_unserialize(const Args& args)
{
    return Json(json_text(TRY(unserialize_php(args.text()))));
}

}
