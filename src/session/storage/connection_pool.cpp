/*
 * Lends out database connections and takes them back for reuse. `checkout` wraps a raw connection
 * in a handle that also owns a share of the pool, so the pool outlives its loans. Closing the
 * handle goes through `release`, which rolls back before the connection becomes idle again.
 */
#include "session/storage/connection_pool.hpp"

#include <map>

namespace corvane::detail {

PooledConnection::PooledConnection(std::unique_ptr<dbtidy::Connection> raw, std::shared_ptr<ConnectionPool> pool)
    : raw_(std::move(raw)), pool_(std::move(pool)) {}

void PooledConnection::close() noexcept {
    // The move empties `raw_`, which is why a second close finds nothing to return.
    if (raw_ && pool_) pool_->release(std::move(raw_));
    raw_.reset();
}

ConnectionPool::ConnectionPool(std::string connector, Value db_config, int pool_size)
    : connector_(std::move(connector)), db_config_(std::move(db_config)), pool_size_(pool_size) {}

std::shared_ptr<ConnectionPool> ConnectionPool::shared(const std::string& connector, const Value& db_config,
                                                       int pool_size) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<ConnectionPool>> pools;
    // The pool size is part of the key, so the same configuration with two sizes gets two pools.
    std::string key = connector + '\n' + std::to_string(pool_size) + '\n' + db_config.dump();
    std::lock_guard lock(mutex);
    auto& pool = pools[key];
    if (!pool) pool = std::make_shared<ConnectionPool>(connector, db_config, pool_size);
    return pool;
}

PooledConnection ConnectionPool::checkout() {
    for (;;) {
        std::unique_ptr<dbtidy::Connection> raw;
        {
            // The lock covers only the queue; pinging and connecting can be slow and run without
            // it.
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                raw = std::move(idle_.front());
                idle_.pop_front();
            }
        }
        if (!raw) return PooledConnection(dbtidy::Connection::create(connector_, db_config_), shared_from_this());
        try {
            raw->ping(true, 1);
        } catch (const std::exception&) {
            raw->close();  // dead and not reconnectable: drop it, try the next one
            continue;
        }
        return PooledConnection(std::move(raw), shared_from_this());
    }
}

void ConnectionPool::release(std::unique_ptr<dbtidy::Connection> raw) noexcept {
    try {
        raw->rollback();
    } catch (const std::exception&) {
        raw->close();  // a connection that cannot roll back is never reused
        return;
    }
    std::lock_guard lock(mutex_);
    // The bound applies to idle connections only, not to those on loan: with size 5 and five idle,
    // a sixth that comes back is closed.
    if (pool_size_ > 0 && idle_.size() >= static_cast<std::size_t>(pool_size_)) {
        raw->close();
        return;
    }
    idle_.push_back(std::move(raw));
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace corvane::detail
