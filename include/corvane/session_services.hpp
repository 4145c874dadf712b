#pragma once
/// \file
/// What the protocol and the guards use of a connection's session: its login state, its
/// permissions, and stopping it when the connection closes.

#include <string>

namespace corvane {

class SessionServices {
public:
    virtual ~SessionServices() = default;
    /// True when the connection's session is logged in and not expired; may throw.
    virtual bool isLoggedIn() = 0;
    /// True when the logged-in user may perform `action`.
    virtual bool isPermittedToPerform(const std::string& action) = 0;
    /// Marks the session closed in storage; may throw.
    virtual void stop() = 0;
};

}  // namespace corvane
