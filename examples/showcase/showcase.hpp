// The showcase: one class whose functions show every kind of call corvane serves. Browsers
// call them as "Showcase.<name>"; main.cpp marks them and starts the server.
#pragma once

#include <corvane/async_generator.hpp>
#include <corvane/convert.hpp>
#include <corvane/generator.hpp>
#include <corvane/protocol.hpp>
#include <corvane/task.hpp>
#include <corvane/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

class Showcase : public corvane::WebSocketRPCServerProtocol {
public:
    /// Calls of one function a connection may make per minute (`--rate-limit`; the benchmark
    /// raises it, since it makes far more calls than a browser would).
    static inline std::int64_t calls_per_minute = 100;
    /// The largest message the server takes, and the largest blob sendBlob sends.
    static constexpr std::size_t max_message_size = 16 * 1024 * 1024;
    Showcase() { _rate_limit_max_calls = calls_per_minute; }

    // ---- plain and asynchronous calls ----------------------------------------------------
    // A plain function runs on the shared thread pool; one returning corvane::Task runs on the
    // event loop and may co_await there.
    double add(double a, double b) { return a + b; }
    corvane::Task<corvane::Value> echo(corvane::Value value);
    corvane::Value echoPlain(corvane::Value value) { return value; }
    bool fail(std::string message);                        // throws ValueError(message)
    corvane::Task<bool> failAsync(std::string message);    // the same, on the loop

    // ---- deadlines (marked with .timeout(1)) ---------------------------------------------
    // Each takes 0 to 3600 seconds; anything else is a ValueError.
    double sleepPlain(double seconds);                     // blocks its pool thread
    corvane::Task<double> sleepAsync(double seconds);      // waits on the loop

    // ---- streams: each item becomes one row --------------------------------------------
    corvane::Generator<int> count(int n);
    corvane::AsyncGenerator<int> countAsync(int n, int delay_ms);
    corvane::Generator<std::pair<int, int>> countPairs(int n);  // (item, total) rows
    corvane::OrderedMap<std::variant<int, corvane::Generator<int>>> countInMap(int n);

    // ---- an upload: the blob arrives in the binary frame after the call ------------------
    corvane::Value upload(const corvane::Bytes& blob, std::string name);

    // ---- who is calling ------------------------------------------------------------------
    corvane::Value whoAmI(const corvane::Value& session_id) { return session_id; }
    std::int64_t pid();
    // cpu_bound functions run in a worker process, so they must be static (or free).
    static std::int64_t cpuPid();
    static double cpuSquare(double x) { return x * x; }

    // ---- calling the browser -------------------------------------------------------------
    bool notify(std::string text);
    bool sendBlob(std::size_t size);                      // ValueError above max_message_size
    bool ask(std::string question);
    std::optional<corvane::Value> lastAnswer();

    // ---- how C++ values reach the browser ------------------------------------------------
    corvane::Value conversions();

private:
    // The answer to "onAsk" arrives in a callback on a pool thread, while lastAnswer may run
    // on another: the callback shares this box, not the whole connection object.
    struct AnswerBox {
        std::mutex mutex;
        std::optional<corvane::Value> answer;
    };
    std::shared_ptr<AnswerBox> answers_ = std::make_shared<AnswerBox>();
};
