#include "websocket/runtime/thread_pool.hpp"

namespace corvane::detail {

boost::asio::thread_pool& thread_pool() {
    static boost::asio::thread_pool pool(worker_thread_count);
    return pool;
}

}  // namespace corvane::detail
