#pragma once
// Coroutines that wait, parked, to be handed their next job. Handing a job to a parked
// coroutine resumes it on the spot: far cheaper than starting a coroutine per job (a new
// coroutine thread, its cancellation state and a trip through the loop's queue).
// Loop thread only: handing over and closing resume the runners on the calling thread.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace corvane::detail {

template <class Job>
class IdleRunners {
public:
    /// How many may wait at once: enough for the calls of one connection that finish without
    /// waiting (one runner serves them all), and a few for those that wait.
    static constexpr std::size_t max_parked = 4;

    IdleRunners() = default;
    IdleRunners(const IdleRunners&) = delete;
    IdleRunners& operator=(const IdleRunners&) = delete;

    /// Whether a runner that finished its job may park; if not, it ends.
    bool has_room() const { return !closed_ && parked_.size() < max_parked; }

    /// The operation `park` returns.
    template <class Owner>
    struct ParkOperation {
        IdleRunners* runners;
        Owner owner;

        template <boost::asio::completion_token_for<void(Job*)> Token>
        auto operator()(Token&& token) {
            return boost::asio::async_initiate<Token, void(Job*)>(
                // The owner, handed in by value, is dropped as the initiation returns.
                [runners = runners](auto handler, Owner) { runners->parked_.emplace_back(std::move(handler)); },
                token, std::move(owner));
        }
    };

    /// `co_await runners.park(std::move(owner))` suspends the awaiting coroutine until it is
    /// handed a job, or the runners close (null). The job stays the caller's of `hand_over`:
    /// the runner must take it over before it waits for anything. `owner` keeps this object
    /// alive until the coroutine is parked and is dropped then, so that a parked runner holds
    /// nothing that owns it. Only when `has_room()`.
    template <class Owner>
    ParkOperation<Owner> park(Owner owner) {
        return {this, std::move(owner)};
    }

    /// Hands `job` to a parked runner, which takes it over and runs it, before this returns,
    /// as far as it goes without waiting. False when none is parked; `job` is then untouched.
    bool hand_over(Job& job) {
        if (parked_.empty()) return false;
        Resume resume = std::move(parked_.back());
        parked_.pop_back();
        std::move(resume)(&job);
        return true;
    }

    /// Wakes every parked runner without a job, so that it ends; none parks afterwards.
    void close() {
        closed_ = true;
        std::vector<Resume> parked = std::move(parked_);
        parked_.clear();
        for (auto& resume : parked) std::move(resume)(nullptr);
    }

    /// Drops the parked runners unresumed: each hands its coroutine to its loop to be torn
    /// down, so only while the loop exists.
    void drop_parked() {
        std::vector<Resume> parked = std::move(parked_);
        parked_.clear();
    }

private:
    using Resume = boost::asio::any_completion_handler<void(Job*)>;
    std::vector<Resume> parked_;
    bool closed_ = false;
};

}  // namespace corvane::detail
