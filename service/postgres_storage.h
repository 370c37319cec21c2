#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "service/storage.h"

namespace larkspan::service {

inline constexpr size_t default_database_pool = 8;

// True for a "postgresql://…" or "postgres://…" connection URI.
bool is_postgres_uri(std::string_view text);

// PostgreSQL through libpq: a pool of `pool_size` connections, prepared statements only, the same
// schema as the SQLite back end, brought up to date at open in one transaction. Several service
// processes may share one database: every rule that decides between requests is one statement
// (or one locked transaction) in the database.
Result<std::unique_ptr<Storage>> open_postgres_storage(const std::string& uri, size_t pool_size = default_database_pool);

// The connection URI with any password replaced by "***", for messages and logs.
std::string mask_password(std::string_view uri);

}
