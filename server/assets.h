#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/embedded.h"
#include "common/result.h"

// The front end as web mode serves it: files Brotli-compressed at build time, sent as they are to clients
// that accept Brotli and decompressed once, on first need, for the others.
namespace larkspan::server {

struct Asset {
    std::string_view path; // "index.html", "assets/index.3f9c0a12d4e5.js"
    std::string_view type;
    std::string_view brotli;
    // Named after its content, so a browser may keep it for good.
    bool immutable = false;
};

class Assets {
public:
    // `files` are "<path>.br" entries; index.html must be among them.
    static Result<std::unique_ptr<Assets>> load(std::span<const EmbeddedFile> files);

    const Asset* find(std::string_view path) const;
    // The decompressed bytes, which live as long as this object. Safe from several threads.
    Result<std::string_view> decompressed(const Asset& asset);

    // Serves `plain` as `path` from now on, in place of an embedded file of that name if there is one,
    // compressed here once (the pages the server writes at start). Not safe while serving.
    Result<void> put(std::string_view path, std::string plain);

private:
    std::map<std::string_view, Asset, std::less<>> assets_;
    std::mutex mutex_;
    std::map<std::string_view, std::string, std::less<>> plain_;
    // Paths and compressed bytes of the files put here.
    std::set<std::string, std::less<>> put_paths_;
    std::map<std::string_view, std::string, std::less<>> put_brotli_;
};

// Brotli at a quality that takes milliseconds for a page of a few hundred KB, for what is compressed at start.
Result<std::string> brotli_compress(std::string_view plain);

}
