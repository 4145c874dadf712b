#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::dbtidy::detail {

/// A statement in the form Connector/C prepares.
struct PreparedText {
    std::string sql;          ///< "%s" replaced by "?", "%%" by "%"
    std::size_t placeholders; ///< how many "%s" there were
};

/// Translates "%s" placeholders into "?" markers. Quoted text ('...', "...", `...`) is copied
/// as it stands, so a "?" inside a literal or an identifier never becomes a marker.
PreparedText translate_placeholders(std::string_view statement);

}  // namespace corvane::dbtidy::detail
