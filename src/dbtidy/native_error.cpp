/*
 * Turns Connector/C errors into exceptions. The two handle overloads read code, state and text and
 * pass them to the general one, which redacts the message and picks the exception type.
 */
#include "dbtidy/native.hpp"

#include <mysqld_error.h>

namespace corvane::dbtidy::detail {

std::string redact_message(unsigned code, const std::string& message) {
    if (code != ER_DUP_ENTRY && code != ER_DUP_ENTRY_WITH_KEY_NAME) return message;
    // "Duplicate entry 'VALUE' for key 'NAME'": the value may be a credential.
    auto key = message.rfind(" for key ");
    // The last " for key " is searched for because the value itself may contain that phrase;
    // cutting at the first would leave part of it in the message. Text in another form is replaced
    // whole.
    if (message.rfind("Duplicate entry ", 0) != 0 || key == std::string::npos)
        return "Duplicate entry";
    return "Duplicate entry" + message.substr(key);
}

void throw_error(unsigned code, const char* sqlstate, const char* message) {
    // A null message becomes empty text, and a null state the general "HY000".
    std::string text = redact_message(code, message ? message : "");
    std::string state = sqlstate ? sqlstate : "HY000";
    switch (code) {
        case ER_DUP_ENTRY:
        case ER_DUP_ENTRY_WITH_KEY_NAME:
        case ER_DUP_KEY:
        case ER_BAD_NULL_ERROR:
        case ER_NO_REFERENCED_ROW:
        case ER_ROW_IS_REFERENCED:
        case ER_NO_REFERENCED_ROW_2:
        case ER_ROW_IS_REFERENCED_2:
            throw IntegrityError(code, state, text);
        default:
            throw DatabaseError(code, state, text);
    }
}

void throw_error(MYSQL* handle) {
    throw_error(mysql_errno(handle), mysql_sqlstate(handle), mysql_error(handle));
}

void throw_error(MYSQL_STMT* stmt) {
    throw_error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

}  // namespace corvane::dbtidy::detail
