#include <corvane/marks.hpp>

#include "support/fake_connection.hpp"
#include "support/rpc_functions.hpp"
#include "websocket/connection_factory.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;

class Listed : public WebSocketRPCServerProtocol {
public:
    int add(int a, int b) { return a + b; }
    std::string greet(std::string name) { return "hi " + name; }
    std::string status() { return "ok"; }
    // Static, so its listing entry has no "self", unlike those of the other methods.
    static int twice(int n) { return 2 * n; }
};
CORVANE_CLASS(Listed);
// Parameter names are spelled out because C++ does not make them available from the method itself;
// they appear in the listing after "self".
CORVANE_METHOD(Listed, add, "a", "b").doc("Adds two numbers.");
CORVANE_METHOD(Listed, greet, "name");
CORVANE_METHOD(Listed, status).public_access();
CORVANE_METHOD(Listed, twice, "n");

class Guarded : public WebSocketRPCServerProtocol {
public:
    std::string status() { return "ok"; }
    std::string secret() { return "s"; }
};
// Makes login the default for this class's functions; public_access() on a single method lifts it.
CORVANE_CLASS(Guarded, require_auth);
CORVANE_METHOD(Guarded, status).public_access();
CORVANE_METHOD(Guarded, secret);

// Bases and mixins: marked in an order that differs from the order they must register in.
class Base : public WebSocketRPCServerProtocol {
public:
    std::string where() { return "base of " + name_; }

protected:
    std::string name_ = "none";
};
// Not a connection class itself: its functions become callable only through a class such as App
// that also derives from the protocol.
class Mixin {
public:
    virtual ~Mixin() = default;
    int mixed() { return mixin_value_; }

protected:
    int mixin_value_ = 0;
};
class App : public Base, public Mixin {
public:
    // Replaces the defaults "none" and 0, so that a reply shows whether a call reached this
    // object's own base parts.
    App() {
        name_ = "app";
        mixin_value_ = 7;
    }
    std::string own() { return "own"; }
};
// Marked ahead of its bases on purpose: App's functions must still be registered last.
CORVANE_CLASS(App);
CORVANE_METHOD(App, own);
CORVANE_CLASS(Mixin);
CORVANE_METHOD(Mixin, mixed).doc("From the mixin.");
CORVANE_CLASS(Base, require_auth);
CORVANE_METHOD(Base, where);

// A plain function runs on the thread pool: calls of one connection may run at once.
class Counter : public WebSocketRPCServerProtocol {
public:
    int bump() { return ++count; }
    // Atomic because pool threads may run bump() on the same object at the same moment; a plain
    // int could lose counts.
    std::atomic<int> count{0};
};
CORVANE_CLASS(Counter);
CORVANE_METHOD(Counter, bump);

// Registers a function of its own while it is built, before the class's functions.
class Early : public WebSocketRPCServerProtocol {
public:
    Early() { registerPythonFunctionForRPC("early", test::plain_member([](const Value&) { return Value("early"); })); }
    std::string late() { return "late"; }
};
CORVANE_CLASS(Early);
CORVANE_METHOD(Early, late);

// Its function's documentation changes after connections have been made.
class Redocumented : public WebSocketRPCServerProtocol {
public:
    int f() { return 1; }
};
CORVANE_CLASS(Redocumented);
CORVANE_METHOD(Redocumented, f).doc("Before.");

// Session services that answer yes to every login and permission check.
struct LoggedIn : SessionServices {
    bool isLoggedIn() override { return true; }
    bool isPermittedToPerform(const std::string&) override { return true; }
    void stop() override {}
};

template <class C>
Value reply_of(FakeConnection<C>& c, const std::string& name) {
    c.send_value(call(name));
    auto m = c.wait_messages(c.transport->frames.size() + 1);
    return m.back();
}

TEST(ClassRegistration, ListingShowsListingCallsThenTheClassInSourceOrder) {
    FakeConnection<Listed> c(make_connection<Listed>());
    // The two listing calls come first, then the methods in the order of their marks. Comparing
    // the dumped text makes that order part of the check.
    EXPECT_EQ(reply_of(c, "getPythonFunctionLibrary")["return"].dump(),
              R"({"getPythonFunctionLibrary":["self"],"getPythonFunctionLibraryHelp":["self"],)"
              R"("Listed.add":["self","a","b"],"Listed.greet":["self","name"],"Listed.status":["self"],)"
              R"("Listed.twice":["n"]})");
    // A method marked without doc() is listed with null rather than left out.
    EXPECT_EQ(reply_of(c, "getPythonFunctionLibraryHelp")["return"].dump(),
              R"({"getPythonFunctionLibrary":null,"getPythonFunctionLibraryHelp":null,)"
              R"("Listed.add":"Adds two numbers.","Listed.greet":null,"Listed.status":null,"Listed.twice":null})");
}

TEST(ClassRegistration, RequiresAuthFollowsTheClassUnlessPublic) {
    struct Case {
        std::string name;
        bool requires_auth;
    };
    // These own the objects for the whole test; the table below holds only raw pointers to them.
    auto listed = make_connection<Listed>();
    auto guarded = make_connection<Guarded>();
    for (const auto& [conn, cases] :
         {std::pair<WebSocketRPCServerProtocol*, std::vector<Case>>{
              listed.get(), {{"Listed.add", false}, {"Listed.status", false}, {"Listed.twice", false}}},
          {guarded.get(), {{"Guarded.status", false}, {"Guarded.secret", true}, {"getPythonFunctionLibrary", false}}}}) {
        for (const auto& c : cases) {
            // Reads the flag from the registered entry without making a call, so no login or reply
            // is involved.
            auto entry = detail::state_of(*conn).switcher.find(c.name);
            ASSERT_TRUE(entry) << c.name;
            EXPECT_EQ(entry->requires_auth, c.requires_auth) << c.name;
        }
    }
}

TEST(ClassRegistration, RequireAuthRefusesWithoutLoginButNotPublicFunctions) {
    FakeConnection<Guarded> c(make_connection<Guarded>());
    c.send_value(call("Guarded.secret", Value::object(), 1));
    c.send_value(call("Guarded.status", Value::object(), 2));
    auto m = c.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    // The refusal and the pool function's result may arrive in either order, so callId decides
    // which is which.
    std::sort(m.begin(), m.end(), [](const Value& a, const Value& b) { return a["callId"] < b["callId"]; });
    EXPECT_EQ(m[0]["error"], "Access denied! Login required.");
    EXPECT_EQ(m[1]["return"], "ok");

    // Logs in on the same connection, so the call refused before must now succeed without
    // registering anything again.
    c.conn->set_session_context(std::make_shared<LoggedIn>());
    c.send_value(call("Guarded.secret", Value::object(), 3));
    // Waits for a total of three, as the two earlier replies are still counted; the new one is
    // therefore at index 2.
    m = c.wait_messages(3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2]["return"], "s");
}

TEST(ClassRegistration, BasesAndMixinsRegisterFirstAndBindToTheObject) {
    FakeConnection<App> c(make_connection<App>());
    std::vector<std::string> names;
    for (auto& [name, entry] : c.state().switcher.snapshot()->entries) names.push_back(name);
    // App.own comes last although App was marked first, so the order of the marks alone does not
    // decide.
    EXPECT_EQ(names, (std::vector<std::string>{"getPythonFunctionLibrary", "getPythonFunctionLibraryHelp", "Mixin.mixed",
                                               "Base.where", "App.own"}));
    // Each class's own require_auth setting applies to its own functions.
    EXPECT_TRUE(c.state().switcher.find("Base.where")->requires_auth);
    // Base asks for login and Mixin does not, and App inheriting from both mixes neither setting
    // into the other.
    EXPECT_FALSE(c.state().switcher.find("Mixin.mixed")->requires_auth);

    c.send_value(call("Mixin.mixed", Value::object(), 1));
    c.send_value(call("App.own", Value::object(), 2));
    auto m = c.wait_messages(2);
    std::sort(m.begin(), m.end(), [](const Value& a, const Value& b) { return a["callId"] < b["callId"]; });
    // App's constructor set this 7; a separate Mixin object would have answered 0.
    EXPECT_EQ(m[0]["return"], 7);  // the mixin part of this very object
    EXPECT_EQ(m[1]["return"], "own");
}

TEST(ClassRegistration, EveryConnectionCallsItsOwnObject) {
    FakeConnection<Counter> a(make_connection<Counter>());
    FakeConnection<Counter> b(make_connection<Counter>());
    for (int i = 0; i < 3; ++i) a.send_value(call("Counter.bump", Value::object(), i));
    a.wait_messages(3);
    b.send_value(call("Counter.bump"));
    auto m = b.wait_messages(1);
    EXPECT_EQ(m[0]["return"], 1);
    EXPECT_EQ(a.conn->count, 3);
    EXPECT_EQ(b.conn->count, 1);
    // An object built later binds to itself, not to any earlier one.
    auto later = make_connection<Counter>();
    auto entry = detail::state_of(*later).switcher.find("Counter.bump");
    EXPECT_EQ(entry->call(*later, nullptr, Value::object()).value, 1);
    EXPECT_EQ(later->count, 1);
    EXPECT_EQ(a.conn->count, 3);
}

TEST(ClassRegistration, EachConnectionChangesOnlyItsOwnRegistry) {
    const std::string standard = reply_of(*std::make_unique<FakeConnection<Listed>>(make_connection<Listed>()),
                                          "getPythonFunctionLibrary")["return"].dump();
    FakeConnection<Listed> a(make_connection<Listed>());
    FakeConnection<Listed> b(make_connection<Listed>());
    a.conn->registerPythonFunctionForRPC("extra", test::plain_member([](const Value&) { return Value("extra"); }));
    a.conn->registerPythonFunctionForRPC(
        "Listed.greet", test::plain_member([](const Value&) { return Value("replaced"); }, {"self", "who"}));
    b.conn->registerPythonFunctionForRPC("getPythonFunctionLibraryHelp",
                                         test::plain_member([](const Value&) { return Value("own help"); }));

    // The replaced name keeps its place; the new one comes last.
    EXPECT_EQ(reply_of(a, "getPythonFunctionLibrary")["return"].dump(),
              R"({"getPythonFunctionLibrary":["self"],"getPythonFunctionLibraryHelp":["self"],)"
              R"("Listed.add":["self","a","b"],"Listed.greet":["self","who"],"Listed.status":["self"],)"
              R"("Listed.twice":["n"],"extra":["self"]})");
    EXPECT_EQ(reply_of(a, "Listed.greet")["return"], "replaced");
    EXPECT_EQ(reply_of(b, "getPythonFunctionLibraryHelp")["return"], "own help");
    EXPECT_EQ(reply_of(a, "getPythonFunctionLibraryHelp")["return"]["Listed.add"], "Adds two numbers.");
    // Neither change reached the other connection, nor one made afterwards.
    EXPECT_EQ(reply_of(b, "getPythonFunctionLibrary")["return"].dump(), standard);
    EXPECT_FALSE(b.state().switcher.contains("extra"));
    b.send_value(call("Listed.greet", {{"name", "b"}}));
    EXPECT_EQ(b.wait_messages(b.transport->frames.size() + 1).back()["return"], "hi b");
    FakeConnection<Listed> later(make_connection<Listed>());
    EXPECT_EQ(reply_of(later, "getPythonFunctionLibrary")["return"].dump(), standard);
    EXPECT_EQ(reply_of(later, "getPythonFunctionLibraryHelp")["return"]["Listed.add"], "Adds two numbers.");
}

TEST(ClassRegistration, FunctionsRegisteredWhileBuildingComeBeforeTheMarkedOnes) {
    for (int i = 0; i < 2; ++i) {  // the second object is registered from what the first one made
        FakeConnection<Early> c(make_connection<Early>());
        EXPECT_EQ(reply_of(c, "getPythonFunctionLibrary")["return"].dump(),
                  R"({"getPythonFunctionLibrary":["self"],"getPythonFunctionLibraryHelp":["self"],)"
                  R"("early":["self"],"Early.late":["self"]})");
        EXPECT_EQ(reply_of(c, "Early.late")["return"], "late");
    }
}

TEST(ClassRegistration, MarksChangedAfterAConnectionReachTheNextOne) {
    auto before = make_connection<Redocumented>();
    auto recorded = std::const_pointer_cast<RecordedFunction>(PLUGINS().find("Redocumented.f"));
    ASSERT_TRUE(recorded);
    detail::FunctionMark<true>(recorded).doc("After.");
    auto after = make_connection<Redocumented>();
    EXPECT_EQ(after->getPythonFunctionLibraryHelp()["Redocumented.f"], "After.");
    EXPECT_EQ(before->getPythonFunctionLibraryHelp()["Redocumented.f"], "Before.");
}

TEST(ClassRegistration, MarkedClassesHaveAConnectionFactory) {
    auto made = detail::connection_factory_for(typeid(Listed))();
    // The factory returns a pointer to the base class, so the cast is needed to show that a Listed
    // was really built.
    ASSERT_TRUE(dynamic_cast<Listed*>(made.get()));
    EXPECT_TRUE(detail::state_of(*made).switcher.contains("Listed.add"));
    // The protocol class carries no mark of its own, so asking for its factory is an error and not
    // an empty result.
    EXPECT_THROW(detail::connection_factory_for(typeid(WebSocketRPCServerProtocol)), TypeError);
}

}  // namespace
}  // namespace corvane
