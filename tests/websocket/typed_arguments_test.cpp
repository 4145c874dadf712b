/*
 * Checks how a method registered with CORVANE_METHOD receives a JSON argument object as typed C++
 * parameters. Typed supplies small methods covering the parameter kinds, and a table of calls sent
 * through a fake connection compares each reply's return value or exact error text. Other tests
 * look into the connection's switcher for the recorded parameter names, pair a call with a
 * separately sent binary message, and compare buffer addresses to prove that large arguments are
 * not copied.
 */
#include <corvane/marks.hpp>

#include "support/fake_connection.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

namespace shop {
struct Price {
    // Whole cents. from_value rounds rather than truncates because decimal prices are inexact in
    // binary: 0.29 * 100 comes out just below 29, and a plain cast would give 28.
    long cents = 0;
};
// The application's own reading of its type, found beside it.
void from_value(const corvane::Value& v, Price& p) { p.cents = std::lround(v.get<double>() * 100); }
}  // namespace shop

namespace corvane {
namespace {

using test::call;
using test::FakeConnection;

// Method bodies stay trivial so that a wrong reply points at argument conversion. The async
// methods and borrowed also leave an address in a field for the last test to inspect.
class Typed : public WebSocketRPCServerProtocol {
public:
    int add(int a, int b) { return a + b; }
    // An absent "times" and an explicit null both arrive as an empty optional, so x = 1.5 stays
    // 1.5, while times = 4 gives 6.0.
    double scale(double x, std::optional<int> times) { return x * times.value_or(1); }
    std::string join(const std::vector<std::string>& parts, std::string_view sep) {
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
        return out;
    }
    int total(std::map<std::string, int> m) {
        int t = 0;
        for (auto& [k, v] : m) t += v;
        return t;
    }
    // The registered name "kwargs" makes this parameter take the entire argument object. The
    // method any has the same signature but is registered with "v", so it gets just the value
    // under that key.
    Value whole(const Value& kwargs) { return kwargs; }
    // Named parameters are not removed from the map: {a: 1, z: 2} returns [1, {a: 1, z: 2}]. Extra
    // keys such as z are accepted here, whereas add rejects them.
    Value first_and_rest(int a, const Value& kwargs) { return Value::array({a, kwargs}); }
    Value any(const Value& v) { return v; }
    bool negate(bool on) { return !on; }
    // The narrow type exercises the range check: 300 must be refused, not wrapped to 44.
    int tiny(std::int8_t n) { return n; }
    long price(shop::Price p) { return p.cents; }
    std::string with_session(std::optional<std::string> session_id, int x) {
        return session_id.value_or("none") + ":" + std::to_string(x);
    }
    void nothing() {}
    std::size_t blob_size(const Bytes& blob, std::string name) { return blob.size() + name.size(); }
    // Taking the blob by value lets the coroutine own it across suspension. Moving the buffer in
    // keeps its address, which is recorded here for comparison.
    Task<std::size_t> async_blob(Bytes blob) {
        moved_from = blob.data();
        co_return blob.size();
    }
    std::size_t borrowed(const Bytes& blob) {
        borrowed_from = blob.data();
        return blob.size();
    }
    Task<std::string> async_greet(std::string name) { co_return "hi " + name; }
    Task<std::size_t> async_items(Value items) {
        // Records the address of the array object itself, which a moved Value hands over and a
        // copied one would allocate anew.
        items_from = &items.get_ref<const Value::array_t&>();
        co_return items.size();
    }

    // These pointers serve for address comparison and must not be dereferenced, since the
    // arguments they point into may be gone once the call ends.
    const Value::array_t* items_from = nullptr;
    const std::uint8_t* moved_from = nullptr;
    const std::uint8_t* borrowed_from = nullptr;
};
CORVANE_CLASS(Typed);
// Names pair with parameters by position. They are the keys looked up in the argument object and
// the names quoted in error messages, so their order must follow the signature.
CORVANE_METHOD(Typed, add, "a", "b");
CORVANE_METHOD(Typed, scale, "x", "times");
CORVANE_METHOD(Typed, join, "parts", "sep");
CORVANE_METHOD(Typed, total, "m");
CORVANE_METHOD(Typed, whole, "kwargs");
CORVANE_METHOD(Typed, first_and_rest, "a", "kwargs");
CORVANE_METHOD(Typed, any, "v");
CORVANE_METHOD(Typed, negate, "on");
CORVANE_METHOD(Typed, tiny, "n");
CORVANE_METHOD(Typed, price, "p");
CORVANE_METHOD(Typed, with_session, "session_id", "x");
CORVANE_METHOD(Typed, nothing);
CORVANE_METHOD(Typed, blob_size, "blob", "name");
CORVANE_METHOD(Typed, async_blob, "blob");
CORVANE_METHOD(Typed, borrowed, "blob");
CORVANE_METHOD(Typed, async_greet, "name");
CORVANE_METHOD(Typed, async_items, "items");

TEST(TypedArguments, ConversionAndErrors) {
    struct Case {
        std::string func;
        Value args;
        Value expected;  // the reply's return value, or null when `error` is given
        std::string error;
    };
    // Nested braces become an object when every element is a pair starting with a string,
    // otherwise an array. Two entries fix the order of checks: async_greet with "nom" reports the
    // unexpected key, not the missing name.
    const std::vector<Case> cases{
        {"add", {{"a", 2}, {"b", 3}}, 5, ""},
        {"add", {{"b", 3}, {"a", 2}}, 5, ""},
        {"add", {{"a", 2}}, nullptr, "add() missing 1 required positional argument: 'b'"},
        {"add", Value::object(), nullptr, "add() missing 2 required positional arguments: 'a' and 'b'"},
        {"join", Value::object(), nullptr, "join() missing 2 required positional arguments: 'parts' and 'sep'"},
        {"add", {{"a", 1}, {"b", 2}, {"c", 3}}, nullptr, "add() got an unexpected keyword argument 'c'"},
        {"add", {{"a", "2"}, {"b", 3}}, nullptr, "add() argument 'a' must be int, not str"},
        {"add", {{"a", 2.5}, {"b", 3}}, nullptr, "add() argument 'a' must be int, not float"},
        {"add", {{"a", true}, {"b", 3}}, nullptr, "add() argument 'a' must be int, not bool"},
        {"add", {{"a", nullptr}, {"b", 3}}, nullptr, "add() argument 'a' must be int, not None"},
        {"tiny", {{"n", 300}}, nullptr, "tiny() argument 'n' is out of range for signed char: 300"},
        {"tiny", {{"n", -5}}, -5, ""},
        {"scale", {{"x", 2}}, 2.0, ""},
        {"scale", {{"x", 1.5}, {"times", 4}}, 6.0, ""},
        {"scale", {{"x", 1.5}, {"times", nullptr}}, 1.5, ""},
        {"scale", {{"x", 1.5}, {"times", "4"}}, nullptr, "scale() argument 'times' must be int or None, not str"},
        {"join", {{"parts", {"a", "b"}}, {"sep", "-"}}, "a-b", ""},
        {"join", {{"parts", {"a", 2}}, {"sep", "-"}}, nullptr, "join() argument 'parts[1]' must be str, not int"},
        {"join", {{"parts", "ab"}, {"sep", "-"}}, nullptr, "join() argument 'parts' must be list[str], not str"},
        {"total", {{"m", {{"x", 1}, {"y", 2}}}}, 3, ""},
        {"total", {{"m", {{"x", 1}, {"y", "2"}}}}, nullptr, "total() argument 'm['y']' must be int, not str"},
        {"whole", {{"q", 1}, {"r", {1, 2}}}, {{"q", 1}, {"r", {1, 2}}}, ""},
        {"whole", Value::object(), Value::object(), ""},
        {"first_and_rest", {{"a", 1}, {"z", 2}}, {1, {{"a", 1}, {"z", 2}}}, ""},
        {"first_and_rest", {{"z", 2}}, nullptr, "first_and_rest() missing 1 required positional argument: 'a'"},
        {"any", {{"v", {{"deep", {1, "x"}}}}}, {{"deep", {1, "x"}}}, ""},
        {"negate", {{"on", false}}, true, ""},
        {"negate", {{"on", 0}}, nullptr, "negate() argument 'on' must be bool, not int"},
        {"price", {{"p", 12.34}}, 1234, ""},
        {"price", {{"p", "x"}}, nullptr,
         "price() argument 'p' must be shop::Price, not str ([json.exception.type_error.302] type must be number, "
         "but is string)"},
        {"with_session", {{"x", 1}}, "abc:1", ""},
        {"with_session", {{"x", 1}, {"session_id", "s"}}, nullptr,
         "with_session() got multiple values for argument 'session_id'"},
        {"nothing", Value::object(), nullptr, ""},
        {"async_greet", {{"name", "Ann"}}, "hi Ann", ""},
        {"async_greet", {{"name", 5}}, nullptr, "async_greet() argument 'name' must be str, not int"},
        {"async_greet", {{"nom", "Ann"}}, nullptr, "async_greet() got an unexpected keyword argument 'nom'"},
    };
    // One connection serves all cases, so replies accumulate and id doubles as the number of
    // messages expected so far.
    FakeConnection<Typed> c(make_connection<Typed>());
    int id = 0;
    for (const auto& k : cases) {
        Value msg = call("Typed." + k.func, k.args, ++id);
        // The session id sits beside the arguments, not among them. with_session receives it as
        // "abc:1", methods that do not want it are unaffected, and also passing it as an argument
        // is a "multiple values" error.
        msg["session_id"] = "abc";
        c.send_value(msg);
        auto m = c.wait_messages(static_cast<std::size_t>(id));
        // Fatal, because a lost or extra reply would shift every later comparison.
        ASSERT_EQ(m.size(), static_cast<std::size_t>(id)) << k.func << " " << k.args.dump();
        const Value& reply = m.back();
        if (k.error.empty()) {
            EXPECT_FALSE(reply.contains("error")) << k.func << " " << k.args.dump() << ": " << reply.dump();
            // The "missing" fallback tells an absent return from a null one: nothing() must still
            // send an explicit null.
            EXPECT_EQ(reply.value("return", Value("missing")), k.expected) << k.func << " " << k.args.dump();
        } else {
            EXPECT_EQ(reply.value("error", Value()), k.error) << k.func << " " << k.args.dump();
        }
    }
}

TEST(TypedArguments, SessionIdParameterIsListedAndWanted) {
    auto conn = make_connection<Typed>();
    auto entry = detail::state_of(*conn).switcher.find("Typed.with_session");
    EXPECT_TRUE(entry->wants_session_id);
    // "self" comes first although CORVANE_METHOD does not list it.
    EXPECT_EQ(entry->func->parameter_names, (std::vector<std::string>{"self", "session_id", "x"}));
    // The whole-map parameter is not a named parameter.
    EXPECT_EQ(detail::state_of(*conn).switcher.find("Typed.first_and_rest")->func->parameter_names,
              (std::vector<std::string>{"self", "a"}));
    EXPECT_FALSE(detail::state_of(*conn).switcher.find("Typed.first_and_rest")->wants_session_id);
}

TEST(TypedArguments, UploadedBlobReachesBytesParameter) {
    FakeConnection<Typed> c(make_connection<Typed>());
    // The blob argument is left out and "isBinary" announces it; the bytes follow in their own
    // message.
    c.send_value(call("Typed.blob_size", {{"isBinary", true}, {"name", "ab"}}, 4));
    // Gives the text call time to be handled before its bytes arrive.
    c.run_for(0.02);
    c.send_binary(std::string("\x01\x02\x03", 3));
    auto m = c.wait_messages(1);
    ASSERT_EQ(m.size(), 1u);
    // Three uploaded bytes plus the two characters of "ab".
    EXPECT_EQ(m[0]["return"], 5) << m[0].dump();
}

TEST(TypedArguments, ArgumentIsBorrowedOrMovedNotCopied) {
    auto conn = make_connection<Typed>();
    auto& switcher = detail::state_of(*conn).switcher;

    Value kwargs = {{"blob", Value::binary({1, 2, 3})}};
    const auto* original = kwargs["blob"].get_binary().data();
    EXPECT_EQ(switcher.find("Typed.borrowed")->call(*conn, nullptr, kwargs).value, 3);
    EXPECT_EQ(conn->borrowed_from, original);

    // An asynchronous function owns its arguments, so a by-value blob moves into it.
    boost::asio::io_context ctx;
    Value owned = {{"blob", Value::binary({1, 2, 3, 4})}};
    // Must be read before owned is moved from below.
    const auto* buffer = owned["blob"].get_binary().data();
    std::optional<CallResult> result;
    boost::asio::co_spawn(ctx, switcher.find("Typed.async_blob")->call_async(*conn, nullptr, std::move(owned)),
                          [&](std::exception_ptr e, CallResult r) {
                              // A failed assertion here leaves just the lambda; result then stays
                              // empty and the check after run() stops the test.
                              ASSERT_FALSE(e);
                              result = std::move(r);
                          });
    ctx.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value, 4);
    EXPECT_EQ(conn->moved_from, buffer);

    // So does a by-value Value.
    Value listed = {{"items", {1, 2, 3}}};
    const auto* items = &listed["items"].get_ref<const Value::array_t&>();
    // Clears the earlier 4 so that a call that never completes cannot pass on a stale result.
    result.reset();
    boost::asio::co_spawn(ctx, switcher.find("Typed.async_items")->call_async(*conn, nullptr, std::move(listed)),
                          [&](std::exception_ptr e, CallResult r) {
                              ASSERT_FALSE(e);
                              result = std::move(r);
                          });
    // The first run() ended for lack of work and left the context stopped; without restart() the
    // next run() would return at once.
    ctx.restart();
    ctx.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value, 3);
    EXPECT_EQ(conn->items_from, items);
}

}  // namespace
}  // namespace corvane
