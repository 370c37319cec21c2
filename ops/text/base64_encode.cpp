/*
 * Base64-encodes a text's UTF-8 bytes, turning lone surrogates into U+FFFD first; a text without
 * any lone surrogate is encoded without copying.
 */
#include "ops/operation.h"
#include "ops/support/base64.h"
#include "ops/support/text.h"

namespace larkspan::ops {

Result<Json> base64_encode(const Args& args)
{
    const std::string& text = args.text();
    if (!textutil::has_lone_surrogate(text)) return Json(base64::encode(text));
    return Json(base64::encode(textutil::utf8_bytes(text)));
}

}
