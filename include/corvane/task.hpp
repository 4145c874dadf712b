#pragma once
/// \file
/// Asynchronous functions: a registered function that returns `corvane::Task<T>` runs on the
/// event loop as a coroutine, so it may `co_await` timers, sockets and other tasks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace corvane
