/*
 * Checks the path of a mark from the macros to a registered call. The macros record functions,
 * with their doc, timeout and cpu_bound settings, in the registry that PLUGINS() returns;
 * make_connection then turns a class's records into entries of the connection's switcher, which
 * the tests look up by name. The registry outlives each test, so a test that records something
 * changes it for those that follow.
 */
#include <corvane/marks.hpp>

#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"
#include "websocket/cpu_target.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

double scale(double x) { return x * 2; }
int unlisted(int x) { return x; }

class Recorded : public WebSocketRPCServerProtocol {
public:
    int first(int a) { return a; }
    static int second(int b) { return b; }
    std::string third() { return "3"; }
    static double heavy(int n) { return n * 1.5; }
    int heavy_member(int n) { return n; }
};

// Kept apart from Recorded because one test records a member again, which would alter entries that
// other tests read.
class Replaced : public WebSocketRPCServerProtocol {
public:
    int one() { return 1; }
    static int two(int b) { return b; }
    int three() { return 3; }
};

// Marks at namespace scope take effect during static initialisation, in the order written; scale
// sits between two Recorded members and must not disturb their order.
CORVANE_CLASS(Recorded);
CORVANE_METHOD(Recorded, first, "a").doc("The first.");
CORVANE_FUNC(scale, "x").cpu_bound().timeout(2.5);
CORVANE_METHOD(Recorded, second, "b").timeout(5);
CORVANE_METHOD(Recorded, third);
CORVANE_METHOD(Recorded, heavy, "n").cpu_bound();
CORVANE_METHOD(Recorded, heavy_member, "n").cpu_bound();
CORVANE_METHOD(Replaced, one);
CORVANE_METHOD(Replaced, two, "b").doc("First.");
CORVANE_METHOD(Replaced, three);

std::vector<std::string> keys_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& k : PLUGINS().keys())
        if (k.starts_with(prefix)) out.push_back(k);
    return out;
}

TEST(Plugins, RecordsInSourceOrderUnderQualifiedNames) {
    EXPECT_EQ(keys_starting("Recorded."),
              (std::vector<std::string>{"Recorded.first", "Recorded.second", "Recorded.third", "Recorded.heavy",
                                        "Recorded.heavy_member"}));
    auto scale_entry = PLUGINS().find("scale");
    ASSERT_TRUE(scale_entry);
    // scale was marked without a namespace, so its module is "::".
    EXPECT_EQ(scale_entry->module_name, "::");
    EXPECT_FALSE(scale_entry->is_member);
    EXPECT_EQ(scale_entry->function->parameter_names, std::vector<std::string>{"x"});
    EXPECT_EQ(scale_entry->function->timeout_mark, Timeout(2.5));
    EXPECT_TRUE(scale_entry->cpu_bound);

    auto first = PLUGINS().find("Recorded.first");
    // An instance member is read through its prototype and lists self, although the mark names
    // just a.
    EXPECT_EQ(first->prototype.parameter_names, (std::vector<std::string>{"self", "a"}));
    EXPECT_EQ(first->prototype.doc, "The first.");
    EXPECT_FALSE(first->prototype.timeout_mark);
    // A static member is listed without "self" and is the one object every registration uses.
    auto second = PLUGINS().find("Recorded.second");
    EXPECT_EQ(second->function->parameter_names, std::vector<std::string>{"b"});
    EXPECT_EQ(second->function->timeout_mark, Timeout(5));
    // 5 was given as a whole number and has to stay one, unlike scale's 2.5.
    EXPECT_TRUE(second->function->timeout_mark->is_integral());
    EXPECT_FALSE(PLUGINS().find("Recorded.third")->prototype.doc);
}

TEST(Plugins, RecordingAgainReplacesInPlace) {
    const auto before = PLUGINS().keys();
    auto old_entry = PLUGINS().find("Replaced.two");

    detail::record_method<Replaced, &Replaced::two>("Replaced", "two", detail::param_names("b")).doc("Again.");

    // Compared before unlisted is recorded below, which adds a key of its own.
    EXPECT_EQ(PLUGINS().keys(), before);
    EXPECT_EQ(keys_starting("Replaced."), (std::vector<std::string>{"Replaced.one", "Replaced.two", "Replaced.three"}));
    auto now = PLUGINS().find("Replaced.two");
    EXPECT_NE(now, old_entry);
    EXPECT_EQ(now->function->doc, "Again.");

    // A free function recorded again under a namespace-qualified mark keeps the bare key.
    detail::record_func<&unlisted>("::outer::unlisted", detail::param_names("x"));
    auto e = PLUGINS().find("unlisted");
    ASSERT_TRUE(e);
    // The key drops the namespace and module_name keeps it: ::outer::unlisted gives key unlisted
    // and module outer.
    EXPECT_EQ(e->module_name, "outer");
}

TEST(Plugins, CpuBoundMarksReachRegistration) {
    // Has to exist before make_connection, because the warning checked below is logged while the
    // marks are registered.
    test::LogCapture logs;
    auto conn = make_connection<Recorded>();
    auto& switcher = detail::state_of(*conn).switcher;

    auto heavy = switcher.find("Recorded.heavy");
    EXPECT_TRUE(heavy->cpu_bound);
    ASSERT_TRUE(heavy->cpu_target);
    // The target is a module and a key rather than a pointer, so that another process can look the
    // function up in its own registry.
    EXPECT_EQ(*heavy->cpu_target, (detail::CpuTarget{"::", "Recorded.heavy", false}));
    // The worker process finds the very object that was registered.
    EXPECT_EQ(detail::_resolve_cpu_bound_target("::", "Recorded.heavy"), heavy->func);
    EXPECT_EQ(detail::_resolve_cpu_bound_target("::", "scale"), PLUGINS().find("scale")->function);
    // The module has to match as well as the key.
    EXPECT_THROW(detail::_resolve_cpu_bound_target("elsewhere", "scale"), LookupError);

    auto member = switcher.find("Recorded.heavy_member");
    EXPECT_FALSE(member->cpu_bound);
    EXPECT_FALSE(member->cpu_target);
    EXPECT_FALSE(switcher.find("Recorded.first")->cpu_bound);
    EXPECT_EQ(logs.texts("corvane.websocket.rpc", spdlog::level::warn),
              std::vector<std::string>{
                  "@cpu_bound Recorded.heavy_member cannot be resolved in a worker process (Recorded.heavy_member is a "
                  "member function bound to its connection); it must be a module-level def or a plain class-level "
                  "method. Falling back to the shared thread pool."});

    // Registering a recorded free function by hand resolves it too.
    conn->registerPythonFunctionForRPC("scale", PLUGINS().find("scale")->function, true);
    EXPECT_EQ(*switcher.find("scale")->cpu_target, (detail::CpuTarget{"::", "scale", false}));
}

TEST(Plugins, TimeoutMarkAppliesWithoutExplicitTimeout) {
    auto conn = make_connection<Recorded>();
    auto& switcher = detail::state_of(*conn).switcher;
    EXPECT_EQ(switcher.find("Recorded.second")->timeout, Timeout(5));
    EXPECT_FALSE(switcher.find("Recorded.first")->timeout);
    // An explicit timeout beats the mark's 5, and zero counts as given, not as absent.
    conn->registerPythonFunctionForRPC("again", PLUGINS().find("Recorded.second")->function, false, false, Timeout(0));
    EXPECT_EQ(switcher.find("again")->timeout, Timeout(0));
}

}  // namespace
}  // namespace corvane
