#pragma once
#include <map>
#include <string>

#include <webkit2/webkit2.h>

#include "common/result.h"

// The embedded front end, decompressed once at start-up and served under the larkspan: scheme.
namespace larkspan::host::gtk {

struct Asset {
    std::string type;
    std::string bytes;
};

using Assets = std::map<std::string, Asset>;

Result<Assets> decompress_assets();

// A WebKitURISchemeRequestCallback; `data` is the Assets, which outlive the web context.
void serve_asset(WebKitURISchemeRequest* request, gpointer data);

}
