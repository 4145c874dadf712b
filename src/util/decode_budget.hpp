#pragma once
// What the values of one message may take in memory. The readers charge each value as they
// decode it, before its memory is taken, so that a small message of many empty containers
// cannot grow into hundreds of megabytes.

#include <corvane/value.hpp>

#include <cstddef>
#include <limits>
#include <string>

namespace corvane::detail {

/// No bound: for data that does not come from a client.
inline constexpr std::size_t unlimited_decode = std::numeric_limits<std::size_t>::max();

class DecodeBudget {
public:
    /// Each value's own slot (in its array, map or record).
    static constexpr std::size_t slot = sizeof(Value);
    /// The heap block of a container, string or byte string, besides its contents.
    static constexpr std::size_t block = 32;
    /// A map member beside its value: its key's string.
    static constexpr std::size_t member = 32;

    explicit DecodeBudget(std::size_t bytes) : left_(bytes), total_(bytes) {}

    /// Charges `bytes`; false (and nothing charged) when they are more than is left.
    bool take(std::size_t bytes) {
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }
    /// `take` for `count` items of `each` bytes, without overflow.
    bool take(std::size_t count, std::size_t each) { return count <= left_ / each && take(count * each); }

    /// The text of the failure: what the message was refused for.
    std::string refusal() const {
        return "message decodes to more than " + std::to_string(total_) + " bytes of values";
    }

private:
    std::size_t left_;
    std::size_t total_;
};

}  // namespace corvane::detail
