#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "runtime/runner.h"

namespace larkspan::core {

// The checked packages the page has handed over for runs, so that later runs name them instead of sending
// them again. Each is kept under its tool key together with the revision the page gave it: a run names both,
// and only the package handed over with exactly that revision answers, so an edited, re-imported or updated
// package under the same key never runs in place of another. Holds a bounded number of keys, dropping the
// one used longest ago. Safe to use from several threads at once.
class PackageCache {
public:
    static constexpr size_t capacity = 32;
    // A revision is the page's name for one package value; longer ones are refused.
    static constexpr size_t max_revision_length = 128;

    // Checks `candidate` and keeps it under its key and `revision`, replacing whatever its key held.
    Result<std::shared_ptr<const runtime::CheckedPackage>> keep(const Json& candidate, std::string_view revision);
    // The package kept under `key` with `revision`, or null.
    std::shared_ptr<const runtime::CheckedPackage> find(std::string_view key, std::string_view revision);

private:
    struct Entry {
        std::string revision;
        std::shared_ptr<const runtime::CheckedPackage> package;
        uint64_t used = 0;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
};

}
