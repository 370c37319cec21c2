/*
 * Parses the text argument as JSON and returns its YAML text as a Json string.
 */
#include "ops/data/formats.h"
#include "ops/operation.h"

namespace larkspan::ops {

Result<Json> yaml_stringify(const Args& args)
{
    auto value = TRY(Json::parse(args.text()));
    return Json(TRY(write_yaml(value)));
}

}
