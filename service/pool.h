#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace larkspan::service {

// A fixed set of database connections, each lent to one caller at a time. A caller that finds all
// of them in use waits until one is given back.
template<typename Connection>
class Pool {
public:
    explicit Pool(std::vector<std::unique_ptr<Connection>> connections) : connections_(std::move(connections))
    {
        for (auto& connection : connections_)
            idle_.push_back(connection.get());
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs `body` with an idle connection, which goes back to the pool however `body` ends.
    template<typename Body>
    auto use(Body&& body) -> decltype(body(std::declval<Connection&>()))
    {
        Lent lent(*this);
        return body(*lent.connection);
    }

private:
    struct Lent {
        explicit Lent(Pool& pool) : pool(pool)
        {
            std::unique_lock lock(pool.mutex_);
            pool.idle_changed_.wait(lock, [&] { return !pool.idle_.empty(); });
            connection = pool.idle_.back();
            pool.idle_.pop_back();
        }
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        ~Lent()
        {
            {
                std::lock_guard lock(pool.mutex_);
                pool.idle_.push_back(connection);
            }
            pool.idle_changed_.notify_one();
        }

        Pool& pool;
        Connection* connection = nullptr;
    };

    std::vector<std::unique_ptr<Connection>> connections_;
    std::mutex mutex_;
    std::condition_variable idle_changed_;
    std::vector<Connection*> idle_;
};

}
