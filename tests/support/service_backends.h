#pragma once
// The account service's storage back ends, for test suites that run once over each.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/postgres_storage.h"
#include "service/sqlite_storage.h"
#include "tests/support/postgres_cluster.h"

namespace larkspan::test {

enum class Backend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info)
{
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// A test's own database: "" (SQLite in the data folder) or the URI of a fresh PostgreSQL schema.
// A PostgreSQL that cannot run fails the test with the reason.
inline std::string database_for(Backend backend)
{
    if (backend == Backend::Sqlite) return {};
    auto& cluster = PostgresCluster::shared();
    if (!cluster.running()) {
        ADD_FAILURE() << cluster.error();
        return {};
    }
    auto uri = cluster.fresh_database_uri();
    if (uri.empty()) ADD_FAILURE() << "no fresh PostgreSQL schema: " << cluster.error();
    return uri;
}

// Small pools: a test opens several storages at once, and the machine is small.
inline constexpr size_t test_pool_size = 4;

// Opens the test's storage: the SQLite file at `sqlite_path`, or the PostgreSQL `database`.
inline Result<std::unique_ptr<service::Storage>> open_test_storage(Backend backend, const std::string& sqlite_path,
                                                                   const std::string& database)
{
    if (backend == Backend::Sqlite) return service::open_sqlite_storage(sqlite_path);
    return service::open_postgres_storage(database, test_pool_size);
}

}

#define LARKSPAN_ON_EACH_BACKEND(Fixture)                                                                              \
    INSTANTIATE_TEST_SUITE_P(Backends, Fixture,                                                                        \
                             ::testing::Values(::larkspan::test::Backend::Sqlite, ::larkspan::test::Backend::Postgres), \
                             ::larkspan::test::backend_name)
