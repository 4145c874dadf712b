#include <corvane/error_trace.hpp>

#include <corvane/errors.hpp>
#include <corvane/log.hpp>

#include <boost/core/demangle.hpp>

#include <exception>
#include <typeinfo>

namespace corvane {
namespace {

const log::Logger& logger() {
    static const log::Logger instance = log::get("corvane.error_printing.ErrorTrace");
    return instance;
}

// The (type, exception, trace) triple of the exception being handled, as text. Outside a
// handler all three are empty.
std::string triple_text(std::exception_ptr current, const std::string& trace) {
    if (!current) return "(None, None, None)";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return "(" + boost::core::demangle(typeid(e).name()) + ", " + describe(e) + ", <trace of " +
               std::to_string(trace.size()) + " bytes>)";
    } catch (...) {
        return "(unknown, unknown exception, None)";
    }
}

}  // namespace

void printExceptionWithStackTrace() {
    const auto& log = logger();
    // Both texts are taken on every call, whether or not the record is then written.
    std::exception_ptr current = std::current_exception();
    std::string trace = current ? traceback_text(current) : std::string("NoneType: None");
    std::string triple = triple_text(current, trace);
    log->error("Exception: {}\nTraceback: {}", triple, trace);
}

}  // namespace corvane
