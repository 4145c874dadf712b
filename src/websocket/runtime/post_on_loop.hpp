#pragma once
// Posting a connection's own next step to its loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace corvane::detail {

/// Posts `fn` to `executor`, straight to its io_context's executor when it has one: a post
/// through the type-erased executor looks up and converts its properties every time, which
/// the connection's several posts per message should not pay.
template <class Fn>
void post_on_loop(const boost::asio::any_io_executor& executor, Fn&& fn) {
    if (const auto* loop = executor.target<boost::asio::io_context::executor_type>())
        boost::asio::post(*loop, std::forward<Fn>(fn));
    else
        boost::asio::post(executor, std::forward<Fn>(fn));
}

}  // namespace corvane::detail
