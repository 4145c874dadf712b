/*
 * Runs one subscriber thread per call: it receives ZeroMQ messages on a SUB socket in a context of
 * its own and forwards them, frame by frame, into the pipe. Another thread ends it through
 * SubscriberControl, which clears the live flag and shuts the context down to wake a blocked
 * receive. The context is therefore published after set-up and withdrawn before it is closed.
 */
#include "websocket/relay/subscriber.hpp"

#include "websocket/relay/relay_logger.hpp"

#include <pthread.h>

#include <zmq_addon.hpp>

#include <cerrno>
#include <iostream>
#include <vector>

namespace corvane::detail {

void SubscriberControl::stop() {
    // Cleared before the lock is taken: either `publish` comes later and sees the flag, or the
    // context is already there to be shut down. The woken receive also relies on the flag to tell
    // a stop from a failure.
    live_ = false;
    std::lock_guard lock(mutex_);
    if (context_) context_->shutdown();
}

void SubscriberControl::publish(zmq::context_t& context) {
    std::lock_guard lock(mutex_);
    context_ = &context;
    if (!live_) context_->shutdown();  // stopped while the thread was setting up
}

// Must run before the context is closed or destroyed, or `stop` could use a dangling pointer. The
// lock makes it wait for a `stop` already under way.
void SubscriberControl::withdraw() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
}

// Picks level and text by errno: ETERM gives the info line, EINVAL a warning, and an unlisted
// number gives nothing, so no line is logged for it.
std::optional<std::pair<spdlog::level::level_enum, std::string>> subscriber_error_line(int errnum) {
    switch (errnum) {
    case EINVAL:
    case EPROTONOSUPPORT:
    case ENOCOMPATPROTO:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
        return std::pair{spdlog::level::warn, std::string("ZeroMQ TransportClass / Endpoint cannot be setup for [pipe].")};
    case 19:  // ENODEV on Linux
    case ENOTSOCK:
        return std::pair{spdlog::level::warn,
                         std::string("ZeroMQ request was made against a non-existent device or not using a valid "
                                     "socket [pipe].")};
    case ETERM:
    case EMTHREAD:
        return std::pair{spdlog::level::info,
                         std::string("ZeroMQ Context is not in a state to handle this request for [pipe].")};
    default:
        return std::nullopt;
    }
}

namespace {

using Message = std::vector<zmq::message_t>;

// One whole message, or an empty one when the key was torn down during the wait.
Message receive(zmq::socket_t& subscriber, const SubscriberControl& control) {
    Message parts;
    try {
        if (!zmq::recv_multipart(subscriber, std::back_inserter(parts))) return {};
    } catch (const zmq::error_t& e) {
        // `stop` shut the context down to wake this receive: not a failure.
        if (e.num() == ETERM && !control.live()) return {};
        throw;
    }
    return parts;
}

// Sends every frame in order, waiting as long as the loop-side end is full and the key live.
void forward(zmq::socket_t& pipe, Message& parts, const SubscriberControl& control) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // All frames but the last carry sndmore, which keeps them one message: three frames go out
        // as sndmore, sndmore, none.
        const auto flags = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        // A send that times out returns empty and the same frame is tried again, so none is
        // skipped while the key is live.
        while (!pipe.send(parts[i], flags))
            if (!control.live()) return;
    }
}

// Runs until the key is gone; a ZeroMQ failure is thrown.
void forwarding_loop(zmq::socket_t& subscriber, zmq::socket_t& pipe, const SubscriberControl& control) {
    for (;;) {
        Message parts;
        if (control.live()) parts = receive(subscriber, control);
        if (!control.live()) return;  // a message received meanwhile is dropped
        forward(pipe, parts, control);
    }
}

void log_forwarding_error(const zmq::error_t& e) {
    if (auto line = subscriber_error_line(e.num())) relay_logger()->log(line->first, line->second);
}

void close_quietly(std::optional<zmq::socket_t>& subscriber, std::optional<zmq::context_t>& context) {
    try {
        if (subscriber) subscriber->close();
    } catch (const zmq::error_t& e) {
        log::root()->debug("Error closing subscriber during cleanup: {}", describe_zmq(e));
    }
    try {
        if (context) context->close();
    } catch (const zmq::error_t& e) {
        log::root()->debug("Error terminating context during cleanup: {}", describe_zmq(e));
    }
}

}  // namespace

void process_subscription(PipeEnd pipe, const std::string& service_address, const std::string& topic,
                          bool /*verbose*/, SubscriberControl& control) {
    // Set-up: a failure here ends the thread at once, without the clean-up lines below.
    std::optional<zmq::context_t> context(std::in_place);
    // Declared after the context so that it is destroyed first; terminating a context waits for
    // its sockets to be closed.
    std::optional<zmq::socket_t> subscriber(std::in_place, *context, zmq::socket_type::sub);
    subscriber->connect(service_address);
    subscriber->set(zmq::sockopt::linger, 0);
    // ZeroMQ matches topics by prefix, so "news" also lets "newsroom" through.
    subscriber->set(zmq::sockopt::subscribe, topic);
    const std::string key = service_address + "_" + topic;
    relay_logger()->info("process_subscription forwarder: {}", service_address);
    // Limits each wait on a full pipe, so that `forward` gets back to its check of the live flag.
    pipe.socket.set(zmq::sockopt::sndtimeo, static_cast<int>(pipe_send_retry.count()));
    control.publish(*context);

    std::exception_ptr pending;
    try {
        forwarding_loop(*subscriber, pipe.socket, control);
        control.withdraw();
        subscriber->close();
        context->close();
    } catch (const zmq::error_t& e) {
        // A ZeroMQ failure ends the forwarding but is not rethrown. Other exceptions, and those
        // thrown in this handler, are kept in `pending` until the clean-up is done.
        try {
            log_forwarding_error(e);
            relay_logger()->debug("Closing subscriber socket");
            control.withdraw();
            subscriber.reset();
            context.reset();
        } catch (...) {
            pending = std::current_exception();
        }
    } catch (...) {
        pending = std::current_exception();
    }

    relay_logger()->debug("Cleaning up subscription resources");
    control.withdraw();
    // On some paths these are already closed or reset; an empty optional is skipped, and closing a
    // closed socket or context again does nothing.
    close_quietly(subscriber, context);
    relay_logger()->info("process_subscription thread exiting for {}", key);
    if (pending) std::rethrow_exception(pending);
}

std::thread start_subscriber_thread(const std::string& name, PipeEnd pipe, std::string service_address,
                                    std::string topic, std::shared_ptr<SubscriberControl> control) {
    return std::thread([name, pipe = std::move(pipe), service_address = std::move(service_address),
                        topic = std::move(topic), control = std::move(control)]() mutable {
        // Linux keeps 15 characters of a thread's name; the report below has it whole.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
            process_subscription(std::move(pipe), service_address, topic, false, *control);
        } catch (...) {
            // Caught here because an exception leaving a thread's function would terminate the
            // process.
            std::cerr << "Exception in thread " << name << ":\n" << describe_failure(std::current_exception()) << std::endl;
        }
        // Reached after success and failure alike, and only once `process_subscription` has given
        // up its pipe end.
        control->mark_finished();
    });
}

}  // namespace corvane::detail
