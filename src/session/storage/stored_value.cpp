/*
 * Reads a stored session column back into a value. decode_variable first brings the column to
 * text, then chooses by prefix: marked text goes to the JSON reader, the rest to the legacy
 * reader, provided the environment permits it.
 */
#include "session/storage/stored_value.hpp"

#include "session/storage/base64_text.hpp"
#include "session/storage/legacy_value_reader.hpp"
#include "session/storage/stored_json_reader.hpp"

#include "util/utf8.hpp"

#include <corvane/errors.hpp>

#include <cstdlib>

namespace corvane::detail {

namespace {

constexpr const char* refusal =
    "Refusing to unpickle legacy session variable. Run the migration (corvane-setup migrate-sessions) "
    "or set CORVANE_ALLOW_PICKLE_SESSIONS=1 temporarily to allow legacy reads.";

}  // namespace

std::string stored_text(const Value& raw) {
    if (raw.is_string()) return raw.get<std::string>();
    if (!raw.is_binary()) throw TypeError(std::string("stored session variable is ") + raw.type_name() + ", not text");
    const auto& b = raw.get_binary();
    std::string text(b.begin(), b.end());
    // first_invalid_utf8 returns the text's size when nothing is wrong, so any other result is the
    // offending position.
    if (auto bad = first_invalid_utf8(text); bad != text.size())
        throw UnicodeDecodeError("'utf-8' codec can't decode byte at position " + std::to_string(bad) +
                                 ": invalid UTF-8");
    return text;
}

namespace {

bool legacy_reads_allowed() {
    // Looked up on each call rather than cached. Only the exact text "1" counts; "true" is refused
    // like an unset variable.
    const char* v = std::getenv("CORVANE_ALLOW_PICKLE_SESSIONS");
    return v && std::string_view(v) == "1";
}

}  // namespace

Value read_legacy_text(std::string_view text) { return read_legacy_pickle(base64_decode_lenient(text)); }

Value decode_variable(const Value& raw) {
    std::string text = stored_text(raw);
    // A colon is outside the Base64 alphabet, so well-formed legacy text cannot start with this
    // prefix.
    if (text.starts_with(json_prefix)) return read_stored_json(std::string_view(text).substr(json_prefix.size()));
    if (!legacy_reads_allowed()) throw ValueError(refusal);
    return read_legacy_text(text);
}

}  // namespace corvane::detail
