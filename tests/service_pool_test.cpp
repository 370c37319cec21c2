// The connection pool both storage back ends lend their connections from.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.h"
#include "service/pool.h"
#include "tests/support/watchdog.h"

namespace larkspan::service {
namespace {

// Stands for a database connection: it notices being used by two callers at once.
struct FakeConnection {
    std::atomic<int> users = 0;
    std::atomic<int> uses = 0;
};

Pool<FakeConnection> pool_of(size_t size)
{
    std::vector<std::unique_ptr<FakeConnection>> connections;
    for (size_t i = 0; i < size; ++i)
        connections.push_back(std::make_unique<FakeConnection>());
    return Pool<FakeConnection>(std::move(connections));
}

TEST(ServicePool, NoConnectionServesTwoCallersAndWaitersGetOneInTurn)
{
    EXPECT_TRUE(testing::finishes_cleanly([] {
        auto pool = pool_of(2);
        std::atomic<int> busy = 0, most_busy = 0, shared = 0, calls = 0;
        std::vector<std::thread> callers;
        for (int t = 0; t < 6; ++t)
            callers.emplace_back([&] {
                for (int k = 0; k < 200; ++k)
                    pool.use([&](FakeConnection& c) {
                        if (c.users.fetch_add(1) != 0) ++shared;
                        int now = ++busy;
                        for (int seen = most_busy; now > seen && !most_busy.compare_exchange_weak(seen, now);) { }
                        std::this_thread::yield();
                        --busy;
                        --c.users;
                        ++c.uses;
                        ++calls;
                    });
            });
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(shared, 0);
        EXPECT_LE(most_busy, 2);
        EXPECT_EQ(calls, 6 * 200);
    }));
}

TEST(ServicePool, ConnectionComesBackHoweverTheBodyEnds)
{
    // One connection: if any ending kept it, the next use would wait for ever.
    EXPECT_TRUE(testing::finishes_cleanly([] {
        auto pool = pool_of(1);
        Result<int> failed = pool.use([](FakeConnection&) -> Result<int> { return fail("no such user"); });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "no such user");
        EXPECT_THROW(pool.use([](FakeConnection&) -> int { throw std::runtime_error("out of memory"); }), std::runtime_error);
        FakeConnection* lent = nullptr;
        EXPECT_EQ(pool.use([&](FakeConnection& c) { lent = &c; return 7; }), 7);
        ASSERT_NE(lent, nullptr);
        EXPECT_EQ(lent->users, 0);
    }));
}

}
}
