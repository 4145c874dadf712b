#include "websocket/runtime/thread_pool.hpp"

#include <openssl/ssl.h>

namespace corvane::detail {
namespace {

// Functions on the pool may use OpenSSL (mail over TLS, for one). OpenSSL frees its state in an
// exit handler; initialised before the pool exists, that handler runs after the pool's
// destructor has joined the threads, so their per-thread state is released with them.
boost::asio::thread_pool& make_pool() {
    OPENSSL_init_ssl(0, nullptr);
    static boost::asio::thread_pool pool(worker_thread_count);
    return pool;
}

}  // namespace

boost::asio::thread_pool& thread_pool() {
    static boost::asio::thread_pool& pool = make_pool();
    return pool;
}

}  // namespace corvane::detail
