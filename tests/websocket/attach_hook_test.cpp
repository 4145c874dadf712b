// A marked mixin's corvane_attach runs on each new connection object, once per class that
// declares it, before that class's functions are registered.

#include <corvane/marks.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

class Attaching {
public:
    virtual ~Attaching() = default;
    void corvane_attach(WebSocketRPCServerProtocol& conn) {
        attached_to = &conn;
        seen.push_back("Attaching saw " + std::to_string(conn.getPythonFunctionLibrary().size()) + " functions");
    }
    std::string ping() { return "pong"; }

    WebSocketRPCServerProtocol* attached_to = nullptr;
    std::vector<std::string> seen;
};
CORVANE_CLASS(Attaching);
CORVANE_METHOD(Attaching, ping);

// Inherits the mixin's hook without declaring one: the hook runs once, for the mixin's mark.
class Inheriting : public WebSocketRPCServerProtocol, public Attaching {};
CORVANE_CLASS(Inheriting);

// Declares a hook of its own as well: each runs, the mixin's first.
class Declaring : public WebSocketRPCServerProtocol, public Attaching {
public:
    void corvane_attach(WebSocketRPCServerProtocol& conn) {
        seen.push_back("Declaring saw " + std::to_string(conn.getPythonFunctionLibrary().size()) + " functions");
    }
    std::string pong() { return "ping"; }
};
CORVANE_CLASS(Declaring);
CORVANE_METHOD(Declaring, pong);

TEST(AttachHook, RunsOncePerDeclaringClassBeforeItsFunctionsAreRegistered) {
    auto inheriting = make_connection<Inheriting>();
    EXPECT_EQ(inheriting->attached_to, inheriting.get());
    EXPECT_EQ(inheriting->seen, std::vector<std::string>{"Attaching saw 2 functions"}) << "only the two listings";

    auto declaring = make_connection<Declaring>();
    EXPECT_EQ(declaring->seen,
              (std::vector<std::string>{"Attaching saw 2 functions", "Declaring saw 3 functions"}));
}

}  // namespace
}  // namespace corvane
