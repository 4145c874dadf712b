#pragma once
// What the in-memory session host's tests share: setting an environment variable for one
// scope, and calling a registered function of a connection object directly.

#include "support/scoped_env.hpp"
#include "support/fake_connection.hpp"

#include <corvane/errors.hpp>
#include <corvane/value.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace corvane::test {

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

/// An SMTP login no other test (nor another run) uses: the test SMTP server accepts any login
/// with its password, and the spool finds a test's mail by it.
inline std::string unique_smtp_login(const std::string& tag) {
    static int counter = 0;
    return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "@x.test";
}

/// The finished SMTP session of `login` from the test server's spool (the server writes it
/// when the connection ends, a little after the client returns); null after a generous wait.
inline Value smtp_session_of(const std::string& login) {
    using namespace std::chrono_literals;
    const std::filesystem::path spool = std::getenv("CORVANE_TEST_SMTP_SPOOL");
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        for (const auto& entry : std::filesystem::directory_iterator(spool)) {
            if (entry.path().extension() != ".json") continue;
            std::ifstream in(entry.path());
            Value session = Value::parse(in, nullptr, false);
            if (session.is_discarded()) continue;  // still being written
            for (const auto& auth : session["auth"])
                if (auth["user"] == login) return session;
        }
    }
    return nullptr;
}

}  // namespace corvane::test
