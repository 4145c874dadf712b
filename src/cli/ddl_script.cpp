/*
 * Builds, as one string, the SQL script that creates a database and its tables. Only the schema
 * name varies between calls: `generate_ddl_script` filters it and places it twice, between the
 * fixed texts `header`, `middle` and the tail. The tail comes from `body`, which strings together
 * a title line and a CREATE TABLE statement for each table. Each fixed part ends or begins inside
 * a backquoted name, so the pieces fit together only in this order.
 */
#include <corvane/ddl_script.hpp>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace corvane {

namespace {

// One column line of a CREATE TABLE statement. `extra` is dereferenced when the line is written,
// so a column with nothing to add passes "" and not a null pointer.
struct Column {
    const char* name;
    const char* type;
    bool not_null;
    const char* extra;
};

// Pads on the right and never cuts: text that already fills `width` comes back unchanged, with no
// space after it. Callers must therefore pass a width larger than their longest text.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

/// "-- ── Title ─────…": the rule characters run on for `rule` characters.
std::string section_line(const char* title, int rule) {
    std::string line = "-- \u2500\u2500 ";
    line += title;
    line += ' ';
    // The rule character takes several bytes in UTF-8, so it is appended as a string each time;
    // the `std::string(count, char)` constructor could not repeat it.
    for (int i = 0; i < rule; ++i) line += "\u2500";
    return line + "\n";
}

/// A CREATE TABLE statement with its columns aligned and its key lines as given.
std::string table(const char* name, std::initializer_list<Column> columns, std::initializer_list<const char*> keys) {
    // The width is the longest name plus its two backquotes, and names are then padded to one
    // more, which leaves at least one space before the type. In `address` the longest name is
    // `create_time` with 11 characters, so the width is 13 and each quoted name fills 14.
    std::size_t width = 0;
    for (const auto& c : columns) width = std::max(width, std::string(c.name).size() + 2);
    std::string out = std::string("CREATE TABLE IF NOT EXISTS `") + name + "` (\n";
    for (const auto& c : columns) {
        // The type field is 13 wide because the longest type in use, such as VARCHAR(255), has 12
        // characters. A longer type would run into the NULL column.
        out += "  " + padded(std::string("`") + c.name + "`", width + 1) + padded(c.type, 13);
        // Both texts are eight characters long, which keeps the extras aligned.
        out += c.not_null ? "NOT NULL" : "    NULL";
        if (*c.extra) out += std::string(" ") + c.extra;
        // Every column line ends in a comma, so `keys` must hold at least one line; without it the
        // comma would stand before the closing parenthesis and the SQL would be invalid.
        out += ",\n";
    }
    std::size_t i = 0;
    // `i` is raised before the comparison, so every key line but the last gets a comma. With one
    // key, 1 < 1 is false and only the newline follows.
    for (const char* key : keys) out += std::string(key) + (++i < keys.size() ? ",\n" : "\n");
    return out + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n\n";
}

// The part of the script that follows the second schema name, starting with the backquote that
// closes it. Table order matters: `address` comes before `user` and `session_state` before
// `session_variable_blob`, because a foreign key needs its parent table to exist.
std::string body() {
    std::string out = "`;\n\n";
    out += section_line("Address", 66);
    out += table("address",
                 {{"id", "INT", true, "AUTO_INCREMENT"},
                  {"street", "VARCHAR(255)", false, ""},
                  {"city", "VARCHAR(255)", false, ""},
                  {"country", "VARCHAR(255)", false, ""},
                  {"zip", "VARCHAR(32)", false, ""},
                  {"line2", "VARCHAR(255)", false, ""},
                  {"create_time", "DATETIME", true, "DEFAULT CURRENT_TIMESTAMP"},
                  {"update_time", "DATETIME", false, "ON UPDATE CURRENT_TIMESTAMP"}},
                 {"  PRIMARY KEY (`id`)"});
    out += section_line("User", 69);
    out += table("user",
                 {{"id", "INT", true, "AUTO_INCREMENT"},
                  {"username", "VARCHAR(128)", true, ""},
                  {"email", "VARCHAR(255)", false, ""},
                  {"password", "VARCHAR(255)", false, ""},
                  {"fullname", "VARCHAR(255)", false, ""},
                  {"first", "VARCHAR(128)", false, ""},
                  {"middle", "VARCHAR(128)", false, ""},
                  {"last", "VARCHAR(128)", false, ""},
                  {"address_id", "INT", false, ""},
                  {"sm_img", "TEXT", false, ""},
                  {"lg_img", "TEXT", false, ""},
                  {"reset_password_request_code", "VARCHAR(64)", false, ""},
                  {"active", "TINYINT(1)", true, "DEFAULT 1"},
                  {"expiry_time", "DATETIME", false, ""},
                  {"signature", "TEXT", false, ""},
                  {"create_time", "DATETIME", true, "DEFAULT CURRENT_TIMESTAMP"},
                  {"update_time", "DATETIME", false, "ON UPDATE CURRENT_TIMESTAMP"}},
                 {"  PRIMARY KEY (`id`)", "  UNIQUE KEY `uq_username` (`username`)",
                  "  UNIQUE KEY `uq_email`    (`email`)", "  KEY        `fk_user_address` (`address_id`)",
                  "  CONSTRAINT `fk_user_address` FOREIGN KEY (`address_id`) REFERENCES `address` (`id`)"});
    out += section_line("Session state", 61);
    out += table("session_state",
                 {{"id", "INT", true, "AUTO_INCREMENT"},
                  {"cookie_id", "VARCHAR(128)", true, ""},
                  {"expiry_time", "DATETIME", false, ""},
                  {"host", "VARCHAR(255)", false, ""},
                  {"host_type", "VARCHAR(64)", false, ""},
                  {"port", "VARCHAR(16)", false, ""},
                  {"is_closed", "TINYINT(1)", true, "DEFAULT 0"},
                  {"is_loggedIn", "TINYINT(1)", true, "DEFAULT 0"},
                  {"user_name", "VARCHAR(128)", false, ""},
                  {"update_time", "DATETIME", false, "ON UPDATE CURRENT_TIMESTAMP"},
                  {"create_time", "DATETIME", true, "DEFAULT CURRENT_TIMESTAMP"}},
                 {"  PRIMARY KEY (`id`)", "  UNIQUE KEY `uq_cookie_id` (`cookie_id`)"});
    out += section_line("Session variables (blob)", 50);
    // Deleting a `session_state` row also deletes its variables through ON DELETE CASCADE, so
    // clean-up needs to address the parent table only.
    out += table("session_variable_blob",
                 {{"id", "INT", true, "AUTO_INCREMENT"},
                  {"key", "VARCHAR(255)", true, ""},
                  {"value", "LONGBLOB", false, ""},
                  {"session_state_id", "INT", true, ""},
                  {"is_expired", "TINYINT(1)", true, "DEFAULT 0"},
                  {"update_time", "DATETIME", false, "ON UPDATE CURRENT_TIMESTAMP"}},
                 {"  PRIMARY KEY (`id`)", "  KEY `fk_svb_session` (`session_state_id`)",
                  "  CONSTRAINT `fk_svb_session`\n"
                  "    FOREIGN KEY (`session_state_id`) REFERENCES `session_state` (`id`)\n"
                  "    ON DELETE CASCADE"});
    out += section_line("One-time session tokens", 51);
    out += table("new_session_ids",
                 {{"id", "INT", true, "AUTO_INCREMENT"},
                  {"new_session_id", "VARCHAR(128)", true, ""},
                  {"create_time", "DATETIME", true, "DEFAULT CURRENT_TIMESTAMP"}},
                 {"  PRIMARY KEY (`id`)", "  UNIQUE KEY `uq_new_session_id` (`new_session_id`)"});
    out += section_line("Optional: clean up expired sessions daily", 33);
    // Written as SQL comments, so running the script creates no event until someone uncomments it.
    // Sessions without an expiry time are left alone by its condition.
    out += "-- CREATE EVENT IF NOT EXISTS `cleanup_expired_sessions`\n"
           "--   ON SCHEDULE EVERY 1 DAY\n"
           "--   DO\n"
           "--     DELETE FROM `session_state`\n"
           "--     WHERE expiry_time IS NOT NULL AND expiry_time < NOW();\n";
    return out;
}

constexpr const char* header =
    "-- corvane MySQL Schema\n"
    "-- Generated by: corvane-setup\n"
    "--\n"
    "-- Run with:  mysql -u root -p < schema.sql\n"
    "--\n"
    "-- This script is idempotent (CREATE TABLE IF NOT EXISTS).\n"
    "-- It is safe to run on an existing database.\n"
    "\n"
    "CREATE DATABASE IF NOT EXISTS `";

constexpr const char* middle = "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n\nUSE `";

}  // namespace

// Characters other than ASCII letters, digits, "_" and "-" are dropped, so the name cannot contain
// a backquote and end the quoted identifier early. "my db`" becomes "mydb", and a name with
// nothing left becomes "corvane".
std::string generate_ddl_script(std::string_view schema) {
    std::string name;
    for (char c : schema)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            name += c;
    if (name.empty()) name = "corvane";
    // Built on the first call and reused afterwards, since it does not depend on the schema.
    static const std::string tail = body();
    return header + name + middle + name + tail;
}

}  // namespace corvane
