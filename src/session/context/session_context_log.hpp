#pragma once
// The session context's logger, and how its log lines write a missing value.

#include <corvane/log.hpp>
#include <corvane/session/storage/records.hpp>

#include <string>

namespace corvane::detail {

inline log::Logger session_context_logger() {
    static const log::Logger logger = log::get("corvane.session.SessionContext");
    return logger;
}

inline std::string text_or_none(const OptionalText& text) { return text ? *text : "None"; }

}  // namespace corvane::detail
