#pragma once
// The in-memory session host's logger.

#include <corvane/log.hpp>

namespace corvane::detail {

/// The logger "corvane.session.SimpleSessionHost".
const log::Logger& simple_host_logger();

}  // namespace corvane::detail
