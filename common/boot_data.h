#pragma once
#include <string>
#include <string_view>

#include "common/json.h"

// What the page's first render needs (the catalog, the service configuration), written into the served
// index.html by both shells, so the first frame does not wait for a round trip to the core.
namespace larkspan {

// The id of the element the page reads the data from (web/src/boot.ts).
inline constexpr std::string_view boot_data_id = "larkspan-boot";

// `html` with a JSON data block holding `data` placed before its closing body tag (at the end when it has
// none). Every "<" of the JSON is written as \u003c, so no text in the data can close the block.
std::string with_boot_data(std::string_view html, const Json& data);

}
