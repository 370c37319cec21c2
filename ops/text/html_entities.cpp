/*
 * Encodes or decodes HTML character references; when encoding, the "named" flag picks named rather
 * than numeric references.
 */
#include "ops/operation.h"
#include "ops/support/html_references.h"

namespace larkspan::ops {

Result<Json> html_entities(const Args& args)
{
    if (args.choice("mode") == "Decode") return Json(html::decode_references(args.text()));
    return Json(html::encode_references(args.text(), args.flag("named") ? html::Naming::Named : html::Naming::Numeric));
}

}
