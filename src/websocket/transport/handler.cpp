#include "websocket/transport/handler.hpp"

#include "websocket/runtime/spawn.hpp"

namespace corvane::detail {

const log::Logger& transport_logger();

void MessageHandler::start_message(const boost::asio::any_io_executor& loop, Payload payload, bool isBinary) {
    spawn_logged(loop, transport_logger(), "onMessage", on_message(std::move(payload), isBinary));
}

}  // namespace corvane::detail
