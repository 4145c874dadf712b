#pragma once
/// \file
/// The failure kinds a registered function, the protocol and the storage raise.
///
/// A caught failure becomes text as "Kind: message" (see `describe`). Throw the kind that
/// says what went wrong; the protocol turns it into the error envelope the browser sees.

#include <corvane/value.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane {

namespace detail {
struct CapturedTrace;
}

/// The general error kind ("Exception"). Remembers the call stack where it was thrown, for
/// tracebacks.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    /// The kind name that prefixes the message in "Kind: message".
    virtual const char* kind() const noexcept { return "Exception"; }
    /// The call stack at the throw, one frame per line (empty when none was taken).
    std::string stack_text() const;

private:
    std::shared_ptr<const detail::CapturedTrace> trace_;
};

#define CORVANE_ERROR_KIND(Name, Base)                                   \
    class Name : public Base {                                           \
    public:                                                              \
        using Base::Base;                                                \
        const char* kind() const noexcept override { return #Name; }     \
    }

/// A value that was refused: its message says what is wrong.
CORVANE_ERROR_KIND(ValueError, Error);
/// A value of the wrong kind.
CORVANE_ERROR_KIND(TypeError, Error);
/// A record, user or name that is missing or already taken.
CORVANE_ERROR_KIND(LookupError, Error);
/// A map entry that is missing.
CORVANE_ERROR_KIND(KeyError, LookupError);
/// A facility that is not available here.
CORVANE_ERROR_KIND(RuntimeError, Error);
/// A send on a connection that has closed.
CORVANE_ERROR_KIND(Disconnected, Error);
/// A frame that could not be decoded (invalid UTF-8, JSON or MessagePack).
CORVANE_ERROR_KIND(DecodeError, ValueError);
/// Text that is not valid UTF-8.
CORVANE_ERROR_KIND(UnicodeDecodeError, DecodeError);
/// Text that is not one valid JSON document.
CORVANE_ERROR_KIND(JSONDecodeError, DecodeError);
/// Bytes that are not one valid MessagePack value.
CORVANE_ERROR_KIND(MsgpackDecodeError, DecodeError);

#undef CORVANE_ERROR_KIND

/// The failure of a registered function's own body, carried to the error envelope.
/// Its message (`what()`) is exactly `error_text`.
class RPCWorkerError : public Error {
public:
    RPCWorkerError(std::string func_name, std::string error_text, std::string traceback_text,
                   Value call_id = nullptr);
    const char* kind() const noexcept override { return "RPCWorkerError"; }

    std::string func_name;
    std::string error_text;
    std::string traceback_text;
    Value call_id;
};

/// The kind name of any exception: a corvane kind's own name, the decoder's kind for
/// nlohmann parse failures, otherwise the exception's type name.
std::string kind_name(const std::exception& e);

/// "Kind: message" for a caught exception.
std::string describe(const std::exception& e);

/// "Kind: message" for the exception being handled (inside a catch block), or for `p`.
std::string describe(std::exception_ptr p);

/// A traceback text for a caught exception: the stack where it was thrown (when known), the
/// exceptions nested in it, and a last line "Kind: message".
std::string traceback_text(const std::exception& e);
std::string traceback_text(std::exception_ptr p);

/// The same traceback with the line of each exception written by `line` instead of `describe`.
std::string traceback_text(const std::exception& e, std::string (*line)(const std::exception&));

}  // namespace corvane
