#pragma once
// The class-wide pool of worker threads that runs plain functions for every connection.

#include <boost/asio/thread_pool.hpp>

#include <cstddef>

namespace corvane::detail {

inline constexpr std::size_t worker_thread_count = 20;

/// The shared pool, started on first use (after any worker processes have been forked).
boost::asio::thread_pool& thread_pool();

}  // namespace corvane::detail
