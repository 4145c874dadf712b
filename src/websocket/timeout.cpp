#include <corvane/timeout.hpp>

#include <charconv>
#include <cmath>

namespace corvane {

std::string Timeout::text() const {
    if (integral_) return std::to_string(static_cast<long long>(seconds_));
    if (std::isinf(seconds_)) return seconds_ > 0 ? "inf" : "-inf";
    if (std::isnan(seconds_)) return "nan";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds_);
    std::string text(buf, end);
    // A fraction always shows a digit after the point: 5.0 reads "5.0", not "5".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace corvane
