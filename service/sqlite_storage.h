#pragma once
#include <memory>
#include <string>

#include "service/storage.h"

namespace larkspan::service {

// SQLite in WAL mode with a busy timeout and foreign keys on; prepared statements only. The schema
// is created or brought up to date at open, in one transaction.
Result<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path);

}
