#pragma once
/// \file
/// One shared way to log a caught exception with its stack trace.

namespace corvane {

/// Logs the exception being handled at error level, through the logger
/// "corvane.error_printing.ErrorTrace", as "Exception: <type, exception, trace>\nTraceback: <trace>".
/// Call it inside a catch block; outside one it logs an empty triple.
void printExceptionWithStackTrace();

}  // namespace corvane
