#pragma once
// The subscriber threads of the topic relay: one per live service key. A thread owns its SUB
// socket, its context and the thread-side end of its key's socket pair; no other thread uses
// them. The relay reaches a thread only through its `SubscriberControl`.

#include <spdlog/common.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace corvane::detail {

/// How long one attempt to hand a frame to the loop-side end may wait before the thread looks
/// again whether its key is still live (the loop-side end is full only while the loop is not
/// reading it).
inline constexpr std::chrono::milliseconds pipe_send_retry{100};

/// What a subscriber thread shares with the relay: whether its key is still live, and the
/// means to wake it from a receive when the key is torn down.
class SubscriberControl {
public:
    /// True until `stop`.
    bool live() const noexcept { return live_.load(); }
    /// The key is gone (any thread): a receive in progress returns at once.
    void stop();
    /// True once the thread has ended.
    bool finished() const noexcept { return finished_.load(); }

    // For the thread itself.
    /// Makes `context` wakeable by `stop` (its receives then fail with ETERM).
    void publish(zmq::context_t& context);
    /// Must come before the thread terminates the published context.
    void withdraw();
    void mark_finished() noexcept { finished_ = true; }

private:
    std::atomic<bool> live_{true};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    zmq::context_t* context_ = nullptr;
};

/// The thread-side end of a key's socket pair, with a share of the pair's context: the
/// context is terminated by whichever of the two ends is closed last.
struct PipeEnd {
    std::shared_ptr<zmq::context_t> context;
    zmq::socket_t socket;
};

/// The body of a subscriber thread: connects a SUB socket of its own context to
/// `service_address`, subscribes to `topic`, and forwards every message it receives, all frames
/// unchanged, into `pipe` until `control` says the key is gone. `verbose` is not consulted.
/// A failure of the set-up, or one the forwarding loop does not handle, is thrown.
void process_subscription(PipeEnd pipe, const std::string& service_address, const std::string& topic, bool verbose,
                          SubscriberControl& control);

/// The log line of a ZeroMQ error in the forwarding loop, by its number: level and text, or
/// none for numbers outside the table.
std::optional<std::pair<spdlog::level::level_enum, std::string>> subscriber_error_line(int errnum);

/// Starts a thread named `name` that runs `process_subscription`. A failure that ends the
/// body is reported on standard error with the thread's name; `control` is marked finished.
std::thread start_subscriber_thread(const std::string& name, PipeEnd pipe, std::string service_address,
                                    std::string topic, std::shared_ptr<SubscriberControl> control);

}  // namespace corvane::detail
