#pragma once

#include <string>

namespace corvane::detail {

/// 32 bytes from the operating system's secure random source as 64 lower-case hex characters.
std::string new_session_token();

}  // namespace corvane::detail
