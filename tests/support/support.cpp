#include "support/log_capture.hpp"
#include "support/test_servers.hpp"

namespace {

// Tests check log lines through LogCapture; the standard-error sink would only add noise.
const bool quiet_logs = [] {
    corvane::log::remove_default_sink();
    return true;
}();

}  // namespace
