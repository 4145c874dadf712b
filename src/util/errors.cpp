#include <corvane/errors.hpp>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <dlfcn.h>

#include <cstdio>
#include <sstream>
#include <string_view>
#include <typeinfo>

namespace corvane {
namespace detail {

// The frames are captured at the throw (cheap: return addresses only) and resolved to
// function names only when a traceback is written.
struct CapturedTrace {
    boost::stacktrace::stacktrace frames;
};

}  // namespace detail

namespace {

// Frames of the Error constructor itself are of no interest to the reader of a traceback.
constexpr std::size_t skipped_frames = 2;
constexpr std::size_t max_frames = 24;

std::string type_name(const std::exception& e) { return boost::core::demangle(typeid(e).name()); }

// Frame names of template code run to kilobytes; template argument lists are elided so that
// a traceback stays readable: "basic_json<...>::at(...)".
std::string shorten(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    int angle = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // "operator<", "operator<<" and "operator->" are names, not argument lists.
        if (name.compare(i, 8, "operator") == 0) {
            std::size_t end = i + 8;
            while (end < name.size() && std::string_view("<>=-").find(name[end]) != std::string_view::npos) ++end;
            if (angle == 0) out.append(name, i, end - i);
            i = end - 1;
            continue;
        }
        if (c == '<') {
            if (angle++ == 0) out += "<...>";
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (angle == 0) {
            out += c;
        }
    }
    return out;
}

using LineOf = std::string (*)(const std::exception&);

void append_nested(std::ostringstream& out, const std::exception& e, LineOf line);

void append_one(std::ostringstream& out, const std::exception& e, LineOf line) {
    if (auto* err = dynamic_cast<const Error*>(&e)) {
        std::string stack = err->stack_text();
        if (!stack.empty()) out << "Stack (most recent call last):\n" << stack;
    }
    out << line(e);
}

void append_nested(std::ostringstream& out, const std::exception& e, LineOf line) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        append_nested(out, inner, line);
        out << "\n\nThe above exception was the direct cause of the following exception:\n\n";
    } catch (...) {
    }
    append_one(out, e, line);
}

// A frame's function by the dynamic linker's symbol tables (dladdr), demangled; a frame
// without an exported symbol shows its address and object file. Source lines would need the
// debug information, which is large enough to stall the loop and take a hundred megabytes
// or more when read; names are found in microseconds and take no memory.
std::string frame_name(const boost::stacktrace::frame& frame) {
    Dl_info info{};
    const void* address = frame.address();
    if (::dladdr(const_cast<void*>(address), &info) != 0 && info.dli_sname)
        return shorten(boost::core::demangle(info.dli_sname));
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    std::string out = text;
    if (info.dli_fname && *info.dli_fname) out += std::string(" in ") + info.dli_fname;
    return out;
}

}  // namespace

Error::Error(const std::string& message)
    : std::runtime_error(message),
      trace_(std::make_shared<detail::CapturedTrace>(
          detail::CapturedTrace{boost::stacktrace::stacktrace(skipped_frames, max_frames)})) {}

// Outermost call first, down to where the error was raised.
std::string Error::stack_text() const {
    if (!trace_) return {};
    std::ostringstream out;
    const auto& frames = trace_->frames.as_vector();
    std::size_t index = 0;
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
        out << "  #" << index++ << ' ' << frame_name(*frame) << '\n';
    return out.str();
}

RPCWorkerError::RPCWorkerError(std::string func_name_, std::string error_text_, std::string traceback_text_,
                               Value call_id_)
    : Error(error_text_),
      func_name(std::move(func_name_)),
      error_text(std::move(error_text_)),
      traceback_text(std::move(traceback_text_)),
      call_id(std::move(call_id_)) {}

std::string kind_name(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "JSONDecodeError";
    if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "TypeError";
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "KeyError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    return type_name(e);
}

std::string describe(const std::exception& e) { return kind_name(e) + ": " + e.what(); }

std::string describe(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "Exception: unknown exception";
    }
}

std::string traceback_text(const std::exception& e) { return traceback_text(e, describe); }

std::string traceback_text(const std::exception& e, std::string (*line)(const std::exception&)) {
    std::ostringstream out;
    append_nested(out, e, line);
    return out.str();
}

std::string traceback_text(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return traceback_text(e);
    } catch (...) {
        return "Exception: unknown exception";
    }
}

}  // namespace corvane
