#pragma once
/// \file
/// Marks: how an application makes its functions callable from browsers.
///
///     class Calc : public corvane::WebSocketRPCServerProtocol {
///     public:
///         int add(int a, int b);
///         corvane::Task<std::string> greet(std::string name);   // runs on the event loop
///         static double heavy(int n);                           // may run in a worker process
///         std::string edit(std::string x);
///     };
///     CORVANE_CLASS(Calc);                                      // or CORVANE_CLASS(Calc, corvane::require_auth)
///     CORVANE_METHOD(Calc, add, "a", "b").doc("Adds two numbers.");
///     CORVANE_METHOD(Calc, greet, "name").timeout(5);
///     CORVANE_METHOD(Calc, heavy, "n").cpu_bound();
///     CORVANE_METHOD(Calc, edit, "x").permitted_to("edit");
///
/// The marks run during static initialisation and record into `PLUGINS` (corvane/plugins.hpp)
/// under "Class.method" (`CORVANE_FUNC(f, ...)`: the bare name "f"). Every connection object
/// built for a marked class (`make_connection<Calc>()`, or by the server for each accepted
/// connection) then registers, after its constructors have run, the functions recorded for
/// each marked class that it is: marked bases and mixins first, then its own class, each
/// member function bound to that very object.
///
/// Parameters: give one name per C++ parameter, in order, and nothing for the object of a
/// member function (the registration puts "self" first in a member's parameter names, as the
/// function listing shows them). Each named argument of a call is converted to its parameter's type
/// (corvane/impl/arguments.hpp); a missing, unknown or mistyped argument is answered with a
/// TypeError naming it. A `std::optional<T>` parameter may be left out. A parameter of type
/// `corvane::Value` named "kwargs" receives the whole argument map (and is not listed). A
/// first parameter named "session_id" receives the call's session id. An uploaded blob is the
/// argument "blob": take it as `const corvane::Bytes&` or `std::span<const std::uint8_t>` to
/// read it without a copy. A function returning `corvane::Task<T>` runs on the event loop;
/// any other runs on the shared thread pool. Results go through `corvane::to_value`.
///
/// A marked mixin that needs its connection object (as `SessionHost` does, to set the
/// connection's session) declares `void corvane_attach(WebSocketRPCServerProtocol& conn)`: it
/// runs on every new connection object that is that class, just before that class's functions
/// are registered, with the object itself as `conn`.
///
/// Marks on a function (builder calls, in any order):
///  - `.doc(text)`: documentation shown by the help listing (none without it);
///  - `.timeout(seconds)`: the call's deadline when registration gives none;
///  - `.cpu_bound()`: may run in a worker process (free and static functions only; a
///    non-static member falls back to the thread pool with a warning);
///  - `.public_access()`: callable without login in a class marked with `require_auth`;
///  - `.login_required()`, `.permitted_to(action)`: guards of member functions, checked against
///    the connection's `session_context()` before every call. A guard keeps the function's
///    kind, parameters and documentation; the last guard given applies.

#include <corvane/plugins.hpp>
#include <corvane/protocol.hpp>
#include <corvane/timeout.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

/// The class option of `CORVANE_CLASS`: every function of the class requires a logged-in
/// session unless marked `.public_access()`.
struct RequireAuth {
    bool value = true;
};
inline constexpr RequireAuth require_auth{};

/// Builds a connection object of class `C` as the server does: constructs it without
/// arguments, then registers the recorded functions of every marked class that it is.
template <class C>
std::shared_ptr<C> make_connection();

namespace detail {

/// The builder that a function mark returns; `Member` enables the guards.
template <bool Member>
class FunctionMark {
public:
    explicit FunctionMark(std::shared_ptr<RecordedFunction> entry) : entry_(std::move(entry)) {}

    FunctionMark& doc(std::string text);
    FunctionMark& timeout(Timeout seconds);
    FunctionMark& cpu_bound();
    FunctionMark& public_access();
    FunctionMark& login_required() requires Member;
    FunctionMark& permitted_to(std::string action) requires Member;

private:
    std::shared_ptr<RecordedFunction> entry_;
};

}  // namespace detail
}  // namespace corvane

#define CORVANE_DETAIL_CAT2(a, b) a##b
#define CORVANE_DETAIL_CAT(a, b) CORVANE_DETAIL_CAT2(a, b)
#define CORVANE_DETAIL_UNIQUE(prefix) CORVANE_DETAIL_CAT(prefix, __COUNTER__)

/// Marks a class: `CORVANE_CLASS(Calc);` or `CORVANE_CLASS(Calc, corvane::require_auth);`.
#define CORVANE_CLASS(C, ...)                                                  \
    [[maybe_unused]] static const bool CORVANE_DETAIL_UNIQUE(corvane_class_) = \
        ::corvane::detail::record_class<C>(#C __VA_OPT__(, ) __VA_ARGS__)

/// Marks a member function (static or not) of a class: `CORVANE_METHOD(Calc, add, "a", "b")`.
#define CORVANE_METHOD(C, method, ...)                                     \
    [[maybe_unused]] static auto CORVANE_DETAIL_UNIQUE(corvane_method_) = \
        ::corvane::detail::record_method<C, &C::method>(#C, #method, ::corvane::detail::param_names(__VA_ARGS__))

/// Marks a free function under its bare name: `CORVANE_FUNC(scale, "x")`.
#define CORVANE_FUNC(f, ...)                                             \
    [[maybe_unused]] static auto CORVANE_DETAIL_UNIQUE(corvane_func_) = \
        ::corvane::detail::record_func<&f>(#f, ::corvane::detail::param_names(__VA_ARGS__))

#include <corvane/impl/marks.hpp>
