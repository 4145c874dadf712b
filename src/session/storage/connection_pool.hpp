#pragma once
// The pool of idle MySQL connections behind MySQLSessionStorage: one per configuration for the
// whole process, so every storage object built with the same db_config shares it.

#include <corvane/dbtidy/connection.hpp>
#include <corvane/value.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::detail {

class ConnectionPool;

/// A connection checked out of a pool for one operation; closing it (or destroying it) rolls
/// back what was not committed and returns the connection to the pool.
class PooledConnection {
public:
    PooledConnection(std::unique_ptr<dbtidy::Connection> raw, std::shared_ptr<ConnectionPool> pool);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) = delete;
    ~PooledConnection() { close(); }

    dbtidy::Connection& operator*() { return *raw_; }
    dbtidy::Connection* operator->() { return raw_.get(); }

    /// Releases the connection; a second close does nothing.
    void close() noexcept;

private:
    std::unique_ptr<dbtidy::Connection> raw_;
    std::shared_ptr<ConnectionPool> pool_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    /// At most `pool_size` idle connections wait; zero or less means no bound.
    ConnectionPool(std::string connector, Value db_config, int pool_size);

    /// The process-wide pool of this configuration, made on first use.
    static std::shared_ptr<ConnectionPool> shared(const std::string& connector, const Value& db_config,
                                                  int pool_size);

    /// The oldest idle connection that still answers (one reconnection attempt allowed), or a
    /// new one when none is idle. Never waits for another user's connection.
    PooledConnection checkout();

    std::size_t idle_count() const;

private:
    friend class PooledConnection;
    void release(std::unique_ptr<dbtidy::Connection> raw) noexcept;

    const std::string connector_;
    const Value db_config_;
    const int pool_size_;
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<dbtidy::Connection>> idle_;
};

}  // namespace corvane::detail
