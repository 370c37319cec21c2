#include "core/package_cache.h"

#include <algorithm>

namespace larkspan::core {

Result<std::shared_ptr<const runtime::CheckedPackage>> PackageCache::keep(const Json& candidate,
    std::string_view revision)
{
    // Checked outside the lock: a large package must not hold up the runs of other windows.
    auto package = TRY(runtime::CheckedPackage::check(candidate));
    std::lock_guard lock(mutex_);
    auto same_key = std::ranges::find_if(entries_, [&](const Entry& e) { return e.package->key() == package->key(); });
    if (same_key == entries_.end()) {
        if (entries_.size() >= capacity)
            same_key = std::ranges::min_element(entries_, {}, &Entry::used);
        else
            same_key = entries_.emplace(entries_.end());
    }
    *same_key = Entry {std::string(revision), package, ++clock_};
    return package;
}

std::shared_ptr<const runtime::CheckedPackage> PackageCache::find(std::string_view key, std::string_view revision)
{
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_)
        if (entry.package->key() == key) {
            if (entry.revision != revision) return nullptr;
            entry.used = ++clock_;
            return entry.package;
        }
    return nullptr;
}

}
