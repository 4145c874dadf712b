// A subscriber thread on its own: how it reports the ZeroMQ failures that end it, and a
// set-up failure that ends it before it forwards anything.
#include "websocket/relay/subscriber.hpp"

#include "relay_fixture.hpp"
#include "websocket/relay/zpipe.hpp"

#include <zmq_addon.hpp>

namespace corvane::test {
namespace {

using detail::PipeEnd;
using detail::SubscriberControl;

// Checks the subscriber side without a relay or a loop: first the table from error numbers to log
// lines, then a live thread that forwards until its context is shut down, then a thread whose
// endpoint is refused. The thread owns one end of a socket pair and the test holds the other, so
// the test reads what is forwarded directly. Log lines are compared only after the thread is
// joined, when no more can come.
TEST(RelaySubscriber, ZeroMQErrorsMapToTheirLogLines) {
    const std::string setup = "ZeroMQ TransportClass / Endpoint cannot be setup for [pipe].";
    const std::string device = "ZeroMQ request was made against a non-existent device or not using a valid socket [pipe].";
    const std::string context = "ZeroMQ Context is not in a state to handle this request for [pipe].";
    struct Case {
        int errnum;
        // Empty for an error that ends the thread without a log line, as for EAGAIN.
        std::optional<std::pair<spdlog::level::level_enum, std::string>> line;
    };
    const Case cases[] = {
        {EINVAL, std::pair{spdlog::level::warn, setup}},          {EPROTONOSUPPORT, std::pair{spdlog::level::warn, setup}},
        {ENOCOMPATPROTO, std::pair{spdlog::level::warn, setup}},  {EADDRINUSE, std::pair{spdlog::level::warn, setup}},
        {EADDRNOTAVAIL, std::pair{spdlog::level::warn, setup}},   {19, std::pair{spdlog::level::warn, device}},
        {ENOTSOCK, std::pair{spdlog::level::warn, device}},       {ETERM, std::pair{spdlog::level::info, context}},
        {EMTHREAD, std::pair{spdlog::level::info, context}},      {EAGAIN, std::nullopt},
        {EHOSTUNREACH, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::subscriber_error_line(c.errnum), c.line) << c.errnum;
}

// The loop side of a pair whose context the test can end under the thread.
struct Pair {
    // Declared before the sockets made from it, so it is built first and released after they are
    // closed. The thread's end shares ownership of it.
    std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
    std::pair<zmq::socket_t, zmq::socket_t> ends = detail::zpipe(*context);
    // Moves the second socket out, so it can be called only once for a Pair.
    PipeEnd thread_end() { return PipeEnd{context, std::move(ends.second)}; }
};

TEST(RelaySubscriber, ForwardsWholeMessagesAndEndsWithTheLinesOfAFailedSend) {
    LogCapture capture;
    Publisher publisher;
    Pair pair;
    SubscriberControl control;
    std::atomic<bool> ended{false};
    // The lambda owns the pipe end and is mutable so that it can move it on. control and ended are
    // captured by reference, so the thread has to be joined before they go out of scope.
    std::thread thread([&, end = pair.thread_end()]() mutable {
        detail::process_subscription(std::move(end), publisher.endpoint, "t", false, control);
        ended = true;
    });
    publisher.wait_subscription("t");

    publisher.publish({"t", "a", "b"});
    std::vector<zmq::message_t> parts;
    ASSERT_TRUE(zmq::recv_multipart(pair.ends.first, std::back_inserter(parts)));
    // The topic frame is forwarded along with the payload: "t", "a" and "b".
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].to_string(), "b");

    // The pair's context ends while the key is live: a forward fails with ETERM (ZeroMQ
    // notices the shutdown at a later send, not always at the first).
    pair.ends.first.close();
    // Unlike closing the context, shutdown does not wait for open sockets; it makes further calls
    // on them fail with ETERM while the thread still holds its end.
    pair.context->shutdown();
    // Each publication gives the thread something to forward and so a chance to meet the error;
    // 1000 rounds of 10 ms bound the wait to about 10 s.
    for (int i = 0; i < 1000 && !ended; ++i) {
        publisher.publish({"t", "c"});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread.join();
    const std::string key = publisher.endpoint + "_t";
    std::vector<std::string> lines;
    // Reads records of all levels together, so the order between info and debug lines is checked
    // too.
    for (auto& r : capture.records())
        if (r.logger == relay_log) lines.push_back(r.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"process_subscription forwarder: " + publisher.endpoint,
                                               "ZeroMQ Context is not in a state to handle this request for [pipe].",
                                               "Closing subscriber socket", "Cleaning up subscription resources",
                                               "process_subscription thread exiting for " + key}));
}

TEST(RelaySubscriber, AnEndpointZeroMQRefusesEndsTheThreadWithAReportOnStandardError) {
    LogCapture capture;
    Pair pair;
    auto control = std::make_shared<SubscriberControl>();
    testing::internal::CaptureStderr();
    // Joining at once is possible because the refused endpoint ends the thread by itself. It also
    // ensures the report is complete before standard error is read.
    detail::start_subscriber_thread("SubscriptionThread-nowhere-t", pair.thread_end(), "nowhere", "t", control).join();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Exception in thread SubscriptionThread-nowhere-t:\nZMQError: Invalid argument"),
              std::string::npos)
        << report;
    // The control is marked finished even though set-up failed.
    EXPECT_TRUE(control->finished());
    EXPECT_TRUE(capture.texts(relay_log, spdlog::level::info).empty());
    EXPECT_TRUE(capture.texts(relay_log, spdlog::level::debug).empty());
}

}  // namespace
}  // namespace corvane::test
