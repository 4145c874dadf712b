#include "websocket/transport/handler.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace corvane::detail {

void log_message_failure(std::exception_ptr e);

void MessageHandler::start_message(const boost::asio::any_io_executor& loop, Payload payload, bool isBinary) {
    // A completion without captures: nothing to copy or allocate per message.
    boost::asio::co_spawn(loop, on_message(std::move(payload), isBinary), [](std::exception_ptr e) {
        if (e) log_message_failure(e);
    });
}

}  // namespace corvane::detail
