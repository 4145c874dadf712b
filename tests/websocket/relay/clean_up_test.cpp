// clean_up closes what it is given and goes on past a socket that will not close.
#include <corvane/relay/clean_up.hpp>

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace corvane::test {
namespace {

// True when the context terminates within a generous time, which it can only do once every
// socket of it is closed.
bool terminates(zmq::context_t& ctx) {
    auto done = std::async(std::launch::async, [&] { ctx.close(); });
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(RelayCleanUp, ClosesEverySocketPastOneThatFailsAndLeavesTheContextAlone) {
    LogCapture capture;
    zmq::context_t ctx;
    zmq::context_t other;
    void* first = zmq_socket(ctx.handle(), ZMQ_PAIR);
    void* third = zmq_socket(ctx.handle(), ZMQ_PAIR);
    // A handle that is no socket: closing it fails with ENOTSOCK.
    zmq::socket_ref not_a_socket(zmq::from_handle, other.handle());

    clean_up(ctx, {zmq::socket_ref(zmq::from_handle, first), not_a_socket, zmq::socket_ref(zmq::from_handle, third)});

    EXPECT_EQ(capture.texts("root", spdlog::level::debug),
              std::vector<std::string>{"Error closing socket during cleanup: ZMQError: Socket operation on non-socket"});
    zmq::socket_t still_usable(ctx, zmq::socket_type::pair);
    still_usable.close();
    EXPECT_TRUE(terminates(ctx));
}

TEST(RelayCleanUp, AContextAloneIsLeftAsItIs) {
    LogCapture capture;
    zmq::context_t ctx;
    clean_up(ctx);
    zmq::socket_t usable(ctx, zmq::socket_type::pair);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace corvane::test
