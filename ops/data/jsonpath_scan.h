#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

// JSONPath over a JSON text. A parsed path is a list of steps; "jsonpath" answers either by a scan that
// finds the matches in the text without building the document, or by reading the whole document and
// walking the value. Both answers must be the same, so both routes are reachable here.
namespace larkspan::ops::json_path {

// One bracket or dot selector. Unions hold several.
struct Selector {
    enum class Kind { Name, Index, Wildcard, Slice } kind = Kind::Name;
    std::string name;
    int64_t index = 0;
    std::optional<int64_t> start, end, step;
};

struct Step {
    bool descendant = false; // reached through ".."
    std::vector<Selector> selectors;
};

// The matches of `steps` in `text`, in the order and with the values the walk over the whole document
// gives, before the output limit is applied. std::nullopt where the scan cannot promise that: a text the
// strict JSON reader would refuse or that nests deeper than the JSON5 reader takes (so its messages and
// values stay theirs), a path outside the shapes scanned, a match inside another match, a repeated key in
// an object that holds a match, or matches too large to read one by one.
std::optional<JsonArray> scan(std::string_view text, const std::vector<Step>& steps);

enum class Route { Scan, Document };
// "jsonpath" of `text` and `path` by one route. The scan route gives std::nullopt where it declines;
// the document route always answers.
std::optional<Result<Json>> answer(std::string_view text, std::string_view path, Route route);

}
