#pragma once
/// \file
/// A call's deadline in seconds, as an integer or a fraction.

#include <string>

namespace corvane {

/// A deadline in seconds. It remembers whether it was given as a whole number, because its
/// text form differs: 5 reads "5", 5.0 reads "5.0", 2.5 reads "2.5". A deadline that is zero
/// means "no deadline"; a negative one has already passed.
class Timeout {
public:
    Timeout(int seconds) : seconds_(seconds), integral_(true) {}            // NOLINT: implicit by design
    Timeout(long long seconds) : seconds_(static_cast<double>(seconds)), integral_(true) {}  // NOLINT
    Timeout(double seconds) : seconds_(seconds), integral_(false) {}        // NOLINT

    double seconds() const noexcept { return seconds_; }
    bool is_integral() const noexcept { return integral_; }
    /// True when a deadline applies (the value is not zero).
    bool applies() const noexcept { return seconds_ != 0; }
    /// "5" for the integer 5, "5.0" for the fraction 5.0, the shortest round-trip text otherwise.
    std::string text() const;

    friend bool operator==(const Timeout&, const Timeout&) = default;

private:
    double seconds_;
    bool integral_;
};

}  // namespace corvane
