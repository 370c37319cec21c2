#include "server/assets.h"

#include <cstdint>
#include <memory>

namespace larkspan::server {

Result<std::unique_ptr<Assets>> Assets::load(std::span<const EmbeddedFile> files)
{
    auto assets = std::make_unique<Assets>();
    for (auto const& file : files) {
        if (!file.path.ends_with(".br")) return fail("Embedded file " + std::string(file.path) + " is not compressed");
        auto path = file.path.substr(0, file.path.size() - 3);
        assets->assets_.emplace(path, Asset {path, content_type(path), file.bytes, path.starts_with("assets/")});
    }
    if (!assets->find("index.html")) return fail("Embedded front end is missing index.html");
    return assets;
}

const Asset* Assets::find(std::string_view path) const
{
    auto it = assets_.find(path);
    return it == assets_.end() ? nullptr : &it->second;
}

Result<std::string_view> Assets::decompressed(const Asset& asset)
{
    std::lock_guard lock(mutex_);
    auto it = plain_.find(asset.path);
    if (it == plain_.end()) it = plain_.emplace(asset.path, TRY(brotli_decompress(asset.brotli))).first;
    return std::string_view(it->second);
}

}
