/*
 * Decodes forgiving Base64 and fails unless the resulting bytes are strict UTF-8.
 */
#include "ops/operation.h"
#include "ops/support/base64.h"
#include "ops/support/text.h"

namespace larkspan::ops {

Result<Json> base64_decode(const Args& args)
{
    auto bytes = TRY(base64::decode(args.text()));
    return Json(TRY(textutil::strict_utf8(std::move(bytes))));
}

}
