/*
 * Parses the text argument as YAML and returns the resulting Json value.
 */
#include "ops/data/formats.h"
#include "ops/operation.h"

namespace larkspan::ops {

Result<Json> yaml_parse(const Args& args) { return parse_yaml(args.text()); }

}
