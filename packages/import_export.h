#pragma once
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::packages {

struct Imported {
    Json document; // the workspace document with the imported tool live at the end of `tools`
    std::string id;
};

// Parses and checks a package file's text and adds it to the document as a live custom tool. An official
// id becomes "user." + a random UUID; an entry with the same id (live or removed) is replaced. On failure
// the message is the parser's or the package check's, and `document` is untouched.
Result<Imported> import_package(std::string_view text, const Json& document);

struct ExportFile {
    std::string file_name; // "<id>.larkspan.json"
    std::string text;      // the package with two-space indentation, no final line break
    std::string media_type;
};

ExportFile export_package(const Json& package);

// Sets `deletedAt` to `now` (milliseconds since the epoch) on every entry with this id; entries are
// never deleted, so the removal travels with the document. Ids outside "user." are left alone.
Json remove_custom_tool(const Json& document, std::string_view id, double now);

// The packages of the entries whose `deletedAt` is null, in list order.
JsonArray live_custom_tools(const Json& document);

}
