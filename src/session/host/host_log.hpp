#pragma once
// The session host's logger and the texts it shares between its files.

#include <corvane/log.hpp>

#include <optional>
#include <string>

namespace corvane::detail {

/// The logger "corvane.session.SessionHost".
const log::Logger& host_logger();

/// A session token as a log line may show it: never the token itself.
std::string masked_token(const std::optional<std::string>& token);

}  // namespace corvane::detail
