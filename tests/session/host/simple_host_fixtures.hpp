#pragma once
// What the in-memory session host's tests share: setting an environment variable for one
// scope, and calling a registered function of a connection object directly.

#include "support/fake_connection.hpp"

#include <corvane/errors.hpp>
#include <corvane/value.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvane::test {

/// Sets (or unsets) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// A call through a connection, as a browser makes it: the answer is the reply's "return"
/// or, for an error envelope, {"error": text}.
template <class P>
Value ask(FakeConnection<P>& c, const std::string& name, Value args) {
    const std::size_t before = c.transport->frames.size();
    c.send_value(call(name, std::move(args), static_cast<int>(before) + 1));
    auto messages = c.wait_messages(before + 1, 30);
    if (messages.size() <= before) return Value{{"error", "no answer"}};
    const Value& m = messages[before];
    if (m.contains("error")) return Value{{"error", m["error"]}};
    return m.value("return", Value());
}

}  // namespace corvane::test
