#pragma once
/// \file
/// Named loggers. Every corvane module logs through a logger named after it
/// ("corvane.websocket.rpc", "corvane.session.Email", ...); all of them write to the sinks of
/// the root logger, so one `add_sink` captures or redirects everything.

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvane::log {

using Logger = std::shared_ptr<spdlog::logger>;

/// The logger named `name`, created on first use with the shared sinks and the default level.
Logger get(std::string_view name);

/// The root logger (named "root"), used where a module logs through the root logger.
Logger root();

/// Sets the level of every corvane logger, present and future (default: info).
void set_level(spdlog::level::level_enum level);

/// Adds a sink that every corvane logger writes to.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
/// Removes a sink added with `add_sink`.
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
/// Removes the default standard-error sink (for applications that bring their own).
void remove_default_sink();

}  // namespace corvane::log
