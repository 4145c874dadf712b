// Writes the table classes of corvane::StoreTables from the table catalogue
// (src/session/store_tables/catalogue.json): one public header and one source per table, the
// header that includes them all, and the list of every table's statements.
//
//   store_tables_gen CATALOGUE INCLUDE_DIR SOURCE_DIR
//
// A file whose content is unchanged is not rewritten, so a rebuild compiles nothing new.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One join of the detail query. `key` is the column in the table that owns this entry and
// `refers_to` the column of the parent it is matched with; `columns` lists what the detail query
// takes from the parent.
struct Parent {
    std::string table, schema, key, refers_to;
    std::vector<std::string> columns;
};

// The order of `columns` is binding: the struct members, the placeholders of the statements and
// the value lists in the generated calls are all laid out from it.
struct Table {
    std::string name, group, schema, rows;
    std::vector<std::string> columns;
    std::vector<Parent> parents;
    // Group B differs in its statement texts (spacing, a named column list in the search, a
    // derived table around the detail query) and in having an `order_by` search option.
    bool b() const { return group == "B"; }
};

struct Catalogue {
    // Consulted only by upsert_text, for the part after ON DUPLICATE KEY UPDATE; the other
    // statements put backquotes around their column names in any case.
    std::set<std::string> quoted_columns;
    std::vector<Table> tables;
};

// Every refusal of the generator ends up as an exception that main turns into a message and exit
// code 1.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- reading and checking the catalogue ----

bool is_identifier(const std::string& s) {
    // The empty string needs its own test because all_of is true for an empty range. The ranges
    // are spelled out so that the answer does not depend on the locale.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Runs on each table before anything is written. Table and column names go unescaped into file
// names, C++ code and SQL text, so they may hold nothing but ASCII letters, digits and
// underscores.
void check(const Table& t) {
    auto where = "table " + t.name + ": ";
    if (!is_identifier(t.name) || !is_identifier(t.schema)) fail(where + "name or schema is no identifier");
    if (t.group != "A" && t.group != "B") fail(where + "group must be A or B");
    // The name becomes a parameter of the generated `_multiple` methods; for a table `employee` it
    // has to be `employees`.
    if (t.rows != t.name + "s") fail(where + "rows parameter must be the name followed by s");
    // The update and delete statements select their row by `id`, and without_id drops it from the
    // insert. The generated `update` reads `values.id`, so the column has to be present.
    if (std::count(t.columns.begin(), t.columns.end(), "id") != 1) fail(where + "needs one column id");
    // The set drops duplicates, so a smaller size reveals one. A repeated column would declare the
    // same member twice in the generated structs.
    if (std::set<std::string>(t.columns.begin(), t.columns.end()).size() != t.columns.size())
        fail(where + "column listed twice");
    for (const auto& c : t.columns)
        if (!is_identifier(c)) fail(where + "column " + c + " is no identifier");
    // The comparison is by character code: capitals sort before the underscore and the underscore
    // before small letters.
    if (t.b() && !std::is_sorted(t.columns.begin(), t.columns.end()))
        fail(where + "group B lists its columns in ascending order");
    // Shared by all parents of the table, since their columns land side by side in one result row.
    // Different pairs can collide: parent `a_b` with column `c` and parent `a` with column `b_c`
    // both give `a_b_c`.
    std::set<std::string> aliases;
    for (const auto& p : t.parents)
        for (const auto& c : p.columns) {
            if (!is_identifier(p.table) || !is_identifier(c)) fail(where + "parent name is no identifier");
            if (!aliases.insert(p.table + "_" + c).second) fail(where + "alias " + p.table + "_" + c + " twice");
        }
}

// A malformed file, an absent key or a value of the wrong type makes the JSON library throw, so no
// field is filled with a default. Tables keep the order of the catalogue's array.
Catalogue read_catalogue(const fs::path& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path.string());
    Json j = Json::parse(in);
    Catalogue cat;
    for (const auto& c : j.at("quoted_columns")) cat.quoted_columns.insert(c.get<std::string>());
    for (const auto& jt : j.at("tables")) {
        // The initializers are positional and have to follow the declaration order of Table, as
        // those of Parent do below. Parents start empty and are added one at a time.
        Table t{jt.at("name"), jt.at("group"), jt.at("schema"), jt.at("rows"),
                jt.at("columns").get<std::vector<std::string>>(), {}};
        for (const auto& jp : jt.at("parents"))
            t.parents.push_back({jp.at("table"), jp.at("schema"), jp.at("key"), jp.at("refers_to"),
                                 jp.at("columns").get<std::vector<std::string>>()});
        // Has to come before the move on the next line, which leaves `t` without its contents.
        check(t);
        cat.tables.push_back(std::move(t));
    }
    return cat;
}

// ---- statement texts: fixed pieces and the places of the schema name ----

class Text {
public:
    // Extends the last piece while that piece has no slot yet, otherwise opens a new one.
    // Consecutive calls therefore merge, and every piece except the last ends in a schema slot.
    Text& lit(const std::string& s) {
        if (pieces_.empty() || pieces_.back().slot != "none") pieces_.push_back({"", "none"});
        pieces_.back().text += s;
        return *this;
    }
    // The schema name follows here, as a plain name ("bare") or between backquotes ("inside").
    Text& schema(const char* slot) {
        // With no open piece, at the very start or directly after another slot, the slot needs a
        // piece with empty text to hang on.
        if (pieces_.empty() || pieces_.back().slot != "none") pieces_.push_back({"", "none"});
        pieces_.back().slot = slot;
        return *this;
    }
    std::string cpp(const std::string& var) const;

private:
    // The text comes first and the slot after it. `slot` holds the name of an enumerator, which
    // cpp() prints behind `Slot::`, so a new slot name must also exist in the `Slot` that the
    // generated sources compile against.
    struct Piece {
        std::string text, slot;
    };
    std::vector<Piece> pieces_;
};

// Turns text into a C++ string literal. A line break becomes the two characters \n, and quotes and
// backslashes get a backslash in front; other characters pass unchanged.
std::string literal(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') (out += '\\') += c;
        else out += c;
    }
    return out + "\"";
}

// For a table `t` with columns id, a, b the insert text gives two entries: {" INSERT INTO ",
// Slot::bare} and {".t(`a`,`b`) VALUES(%s,%s)", Slot::none}.
std::string Text::cpp(const std::string& var) const {
    std::string out = "constexpr Piece " + var + "[] = {\n";
    for (const auto& p : pieces_) out += "    {" + literal(p.text) + ", Slot::" + p.slot + "},\n";
    return out + "};\n";
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    // The separator goes in front of every item but the first, so an empty list gives an empty
    // string and a single item has no separator.
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

template <class F>
std::vector<std::string> map(const std::vector<std::string>& items, F f) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(f(i));
    return out;
}

// Keeps the order of the remaining columns. The insert text, `NewRow` and the values passed by
// `insert` all use this list, which is what keeps placeholders and values aligned.
std::vector<std::string> without_id(const std::vector<std::string>& cols) {
    std::vector<std::string> out;
    std::copy_if(cols.begin(), cols.end(), std::back_inserter(out), [](const auto& c) { return c != "id"; });
    return out;
}

// Does no escaping of its own; it relies on check() having refused column names that contain a
// backquote.
std::string bq(const std::string& c) { return "`" + c + "`"; }
// These spaces become part of the SQL text itself, after its line breaks; they are not layout of
// the generated C++.
std::string indent(const Table& t) { return std::string(t.b() ? 41 : 8, ' '); }
// For n = 3 this gives "%s,%s,%s".
std::string placeholders(std::size_t n) { return join(std::vector<std::string>(n, "%s"), ","); }

// Leaves `id` out, so the database assigns it.
Text insert_text(const Table& t) {
    auto cols = without_id(t.columns);
    Text x;
    x.lit(" INSERT INTO ").schema("bare");
    x.lit("." + t.name + "(" + join(map(cols, bq), ",") + ") VALUES(" + placeholders(cols.size()) + ")");
    return x;
}

// Unlike the plain insert this one also sends `id`, so there is one placeholder per column, and a
// clash on the primary key or on a unique key turns the insert into an update.
Text upsert_text(const Table& t, const Catalogue& cat) {
    auto assign = [&](const std::string& c) {
        // In MySQL, LAST_INSERT_ID(expr) also sets the value the connection reports as its last
        // insert id. The clashing row keeps its id, and that id can be read back just as after a
        // real insert.
        if (c == "id") return std::string("id=LAST_INSERT_ID(id)");
        // A column whose name is a reserved word has to be among the quoted columns:
        // `order=VALUES(order)` without backquotes is a syntax error. The same spelling is used on
        // both sides of the assignment.
        std::string n = cat.quoted_columns.count(c) ? bq(c) : c;
        return n + "=VALUES(" + n + ")";
    };
    Text x;
    x.lit(" INSERT INTO ").schema("bare");
    x.lit("." + t.name + "(" + join(map(t.columns, bq), ",") + ") VALUES(" + placeholders(t.columns.size()) +
          ")\n" + indent(t) + "ON DUPLICATE KEY UPDATE " + join(map(t.columns, assign), ","));
    return x;
}

// The placeholder for `id` comes last, after all assignments, wherever `id` stands in the column
// list. source() and the documentation in header() depend on that order.
Text update_text(const Table& t) {
    auto assign = [](const std::string& c) { return bq(c) + "=%s"; };
    Text x;
    x.lit(" UPDATE ").schema("bare");
    x.lit("." + t.name + "\n" + indent(t) + "SET " + join(map(without_id(t.columns), assign), ",") + "\n" +
          indent(t) + "WHERE `id`=%s;    ");
    return x;
}

Text delete_text(const Table& t) {
    Text x;
    x.lit(" DELETE FROM ").schema("bare");
    x.lit("." + t.name + "  WHERE `id`=%s" + (t.b() ? " ; " : "; "));
    return x;
}

// The backquotes around the schema belong to the fixed text, hence the slot "inside". The text
// stops after the table name; filters, ordering and chunk size are separate arguments of the call
// that source() emits.
Text search_text(const Table& t) {
    Text x;
    x.lit(t.b() ? "select " + join(map(t.columns, bq), ",") + " from `" : "select * from `");
    x.schema("inside").lit("`." + t.name);
    return x;
}

// A parent in the table's own default schema follows the caller's schema name; a parent of
// another schema (employee's company) stays where it is.
void parent_schema(Text& x, const Table& t, const Parent& p, const char* slot) {
    // Adds only the name, never quotes, so the caller writes backquotes on both sides when it
    // passes "inside". A fixed schema name then fits either place.
    if (p.schema == t.schema) x.schema(slot);
    else x.lit(p.schema);
}

// Selects all columns of the table plus the listed parent columns under their aliases. In group B
// the whole query becomes a derived table, which makes the aliases ordinary columns for the outer
// select.
Text detail_text(const Table& t) {
    Text x;
    x.lit(t.b() ? " select * from ( select `" : " select `").schema("inside").lit("`.`" + t.name + "`.*");
    for (const auto& p : t.parents)
        for (const auto& c : p.columns) {
            x.lit(",`");
            parent_schema(x, t, p, "inside");
            // The alias is built as parent, underscore, column: column `name` of parent `company`
            // becomes `company_name`. check() and the alias list in source() build it the same way
            // and have to change together with this line.
            x.lit("`.`" + p.table + "`.`" + c + "` AS " + p.table + "_" + c);
        }
    x.lit(" \n" + indent(t) + "from `").schema("inside").lit("`.`" + t.name + "`");
    x.lit("\n" + indent(t));
    // These are inner joins: a row whose key is NULL or matches no parent row does not appear in
    // the detail result. With parent `company`, key `company_id` and refers_to `id`, the condition
    // reads S.employee.company_id=S.company.id, S being the schema name.
    for (std::size_t i = 0; i < t.parents.size(); ++i) {
        const Parent& p = t.parents[i];
        // The first join continues on the line already begun above the loop, so only the later
        // ones start a new line.
        if (i > 0) x.lit("\n" + std::string(t.b() ? 49 : 8, ' '));
        x.lit("join ");
        parent_schema(x, t, p, "bare");
        x.lit("." + p.table + " on ").schema("bare").lit("." + t.name + "." + p.key + "=");
        parent_schema(x, t, p, "bare");
        x.lit("." + p.table + "." + p.refers_to);
    }
    // Closes the parenthesis opened at the start of the text; MySQL requires a name for a derived
    // table, here `t`. A group A table without parents gets no trailing blanks.
    if (t.b()) x.lit("    ) t    ");
    else if (!t.parents.empty()) x.lit("        ");
    return x;
}

// ---- the generated files ----

std::string members(const std::vector<std::string>& cols) {
    // Declares the members in list order, so positional initialization of the structs follows the
    // column order as well.
    std::string out;
    for (const auto& c : cols) out += "        ColumnValue " + c + ";\n";
    return out;
}

// The declarations here and the definitions written by source() have to agree in parameter types
// and order. Default arguments stand only here, because C++ does not allow them to be repeated in
// the definitions.
std::string header(const Table& t) {
    std::ostringstream o;
    // The default schema, already quoted and escaped, is pasted in as the default argument of each
    // writing method and as the initial value in `SearchOptions`.
    std::string s = literal(t.schema);
    // Goes only into the documentation of `update_multiple`, whose rows must hold `id` last,
    // unlike the members of `Row`.
    std::string assignments = join(without_id(t.columns), ", ");
    o << "#pragma once\n"
      << "// Generated from src/session/store_tables/catalogue.json by tools/store_tables_gen.cpp.\n\n"
      << "#include <corvane/dbtidy/access.hpp>\n"
      << "#include <corvane/store_tables/column_value.hpp>\n"
      << "#include <corvane/value.hpp>\n\n"
      << "#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n\n"
      << "namespace corvane::StoreTables {\n\n"
      << "/// The table `" << t.name << "` (group " << t.group << "), in the schema " << s
      << " unless `use_schema_name` says otherwise.\n"
      << "/// Columns in operation order: " << join(t.columns, ", ") << ".\n"
      << "class " << t.name << " : public dbtidy::Access {\n"
      << "public:\n"
      << "    /// The values of `insert`: every column but `id`, in column order.\n"
      << "    struct NewRow {\n" << members(without_id(t.columns)) << "    };\n"
      << "    /// The values of `insertupdate` and `update`: every column, in column order.\n"
      << "    struct Row {\n" << members(t.columns) << "    };\n"
      << "    /// The options of `search` and `search_detail`. Filters name columns of the table\n"
      << "    /// (a detail search also the parents' aliases); they keep their order.\n"
      << "    struct SearchOptions {\n"
      << "        Value use_schema_name = " << s << ";\n"
      << "        std::size_t chunk_size = 0;\n"
      << (t.b() ? "        /// A column to order by, \"-column\" for descending.\n"
                  "        std::optional<std::string> order_by = std::nullopt;\n" : "")
      << "        dbtidy::Filters filters = {};\n"
      << "    };\n\n"
      << "    /// Inserts one row; returns its new id.\n"
      << "    static std::uint64_t insert(dbtidy::Connection& conn, const NewRow& values,\n"
      << "                                const Value& use_schema_name = " << s << ");\n"
      << "    /// The statement of `insert` once per row; each row: every column but `id`, in column order.\n"
      << "    static std::uint64_t insert_multiple(dbtidy::Connection& conn, const std::vector<dbtidy::Params>& "
      << t.rows << ",\n"
      << "                                         const Value& use_schema_name = " << s << ");\n"
      << "    /// Inserts one row or, when it clashes with a row on a key, overwrites that row's\n"
      << "    /// columns (keeping its id); returns the id of the row written.\n"
      << "    static std::uint64_t insertupdate(dbtidy::Connection& conn, const Row& values,\n"
      << "                                      const Value& use_schema_name = " << s << ");\n"
      << "    /// The statement of `insertupdate` once per row; each row: every column, in column order.\n"
      << "    static std::uint64_t insertupdate_multiple(dbtidy::Connection& conn,\n"
      << "                                               const std::vector<dbtidy::Params>& " << t.rows << ",\n"
      << "                                               const Value& use_schema_name = " << s << ");\n"
      << "    /// Overwrites every column of the row `values.id`; returns the number of rows changed.\n"
      << "    static std::uint64_t update(dbtidy::Connection& conn, const Row& values,\n"
      << "                                const Value& use_schema_name = " << s << ");\n"
      << "    /// The statement of `update` once per row; each row: " << assignments << ", then id.\n"
      << "    static std::uint64_t update_multiple(dbtidy::Connection& conn, const std::vector<dbtidy::Params>& "
      << t.rows << ",\n"
      << "                                         const Value& use_schema_name = " << s << ");\n"
      << "    /// Deletes the row `id` (`delete` is a C++ keyword); returns the number of rows removed.\n"
      << "    static std::uint64_t delete_(dbtidy::Connection& conn, const ColumnValue& id,\n"
      << "                                 const Value& use_schema_name = " << s << ");\n"
      << "    /// The statement of `delete_` once per row; each row holds one id.\n"
      << "    static std::uint64_t delete_multiple(dbtidy::Connection& conn, const std::vector<dbtidy::Params>& args,\n"
      << "                                         const Value& use_schema_name = " << s << ");\n"
      << "    /// The table's rows that match every filter.\n"
      << "    static dbtidy::ResultSet search(dbtidy::Connection& conn);\n"
      << "    static dbtidy::ResultSet search(dbtidy::Connection& conn, const SearchOptions& options);\n"
      << "    /// Like `search`, each row with its parents' columns under the names parent_column.\n"
      << "    static dbtidy::ResultSet search_detail(dbtidy::Connection& conn);\n"
      << "    static dbtidy::ResultSet search_detail(dbtidy::Connection& conn, const SearchOptions& options);\n"
      << "};\n\n"
      << "}  // namespace corvane::StoreTables\n";
    return o.str();
}

// Gives a braced list such as {values.a, values.b}. The caller has to pass the columns in the
// order of the statement's placeholders.
std::string values_of(const std::vector<std::string>& cols) {
    return "{" + join(map(cols, [](const std::string& c) { return "values." + c; }), ", ") + "}";
}

// The generated source first lays down the statement pieces as constants, then gathers them in one
// `TableStatements` object, and finally defines the class methods, which pick their text from that
// object through the reference `table`.
std::string source(const Table& t, const Catalogue& cat) {
    // Stays empty when no parent contributes a column. The array `detail_aliases` is then left out
    // and `{}` takes its place in the initializer, since C++ has no arrays of size zero.
    std::vector<std::string> aliases;
    for (const auto& p : t.parents)
        for (const auto& c : p.columns) aliases.push_back(literal(p.table + "_" + c));
    // Matches the placeholders of update_text: columns id, a, b become a, b, id.
    std::vector<std::string> update_order = without_id(t.columns);
    update_order.push_back("id");
    const std::string& n = t.name;
    // `SearchOptions` has an `order_by` member only in group B, so for group A the generated code
    // must not name it.
    std::string order = t.b() ? "options.order_by" : "std::nullopt";
    std::ostringstream o;
    // The `extern` declaration in front of the definition is needed: a const object at namespace
    // scope is otherwise local to its source, and the generated catalogue.cpp could not link to
    // it. `constinit` makes the compiler insist on constant initialization, so the object is ready
    // before any dynamic initialization runs.
    o << "// Generated from src/session/store_tables/catalogue.json by tools/store_tables_gen.cpp.\n\n"
      << "#include <corvane/store_tables/" << n << ".hpp>\n\n"
      << "#include \"session/store_tables/table_statements.hpp\"\n\n"
      << "#include <corvane/store_tables/schema_name.hpp>\n\n"
      << "namespace corvane::StoreTables {\n\n"
      << "namespace detail {\nnamespace {\n\n"
      << "constexpr std::string_view columns[] = {" << join(map(t.columns, literal), ", ") << "};\n"
      << (aliases.empty() ? "" : "constexpr std::string_view detail_aliases[] = {" + join(aliases, ", ") + "};\n")
      << insert_text(t).cpp("insert_pieces") << upsert_text(t, cat).cpp("upsert_pieces")
      << update_text(t).cpp("update_pieces") << delete_text(t).cpp("delete_pieces")
      << search_text(t).cpp("search_pieces") << detail_text(t).cpp("detail_pieces") << "\n"
      << "}  // namespace\n\n"
      << "extern const TableStatements " << n << "_statements;\n"
      << "constinit const TableStatements " << n << "_statements{\n"
      << "    " << literal(n) << ", Group::" << t.group << ", " << literal(t.schema) << ", columns, "
      << (aliases.empty() ? "{}" : "detail_aliases") << ",\n"
      << "    insert_pieces, upsert_pieces, update_pieces, delete_pieces, search_pieces, detail_pieces};\n\n"
      << "}  // namespace detail\n\n"
      << "namespace {\n\n"
      << "const detail::TableStatements& table = detail::" << n << "_statements;\n\n"
      << "std::string statement(detail::Text text, const Value& use_schema_name) {\n"
      << "    return detail::build(text, _sanitize_schema_name(use_schema_name));\n"
      << "}\n\n"
      << "}  // namespace\n\n";
    // Appends one complete method definition to the output straight away, so the order of the
    // calls below is the order in the generated source. The connection parameter is added here and
    // must not be repeated in `params`.
    auto op = [&](const std::string& ret, const std::string& name, const std::string& params,
                  const std::string& body) {
        o << ret << " " << n << "::" << name << "(dbtidy::Connection& conn, " << params << ") {\n    " << body
          << "\n}\n\n";
    };
    const std::string rows = "const std::vector<dbtidy::Params>& ";
    const std::string schema = "const Value& use_schema_name";
    op("std::uint64_t", "insert", "const NewRow& values, " + schema,
       "return dbtidy::Access::insert_one(conn, statement(table.insert, use_schema_name), " +
           values_of(without_id(t.columns)) + ");");
    // Rows are handed on as they come, without rearranging, so the caller's values have to be in
    // placeholder order already.
    op("std::uint64_t", "insert_multiple", rows + t.rows + ", " + schema,
       "return dbtidy::Access::insert_many(conn, statement(table.insert, use_schema_name), " + t.rows + ");");
    // Shares `insert_one` with `insert`; only the statement differs and the value list, which here
    // includes `id`.
    op("std::uint64_t", "insertupdate", "const Row& values, " + schema,
       "return dbtidy::Access::insert_one(conn, statement(table.upsert, use_schema_name), " +
           values_of(t.columns) + ");");
    op("std::uint64_t", "insertupdate_multiple", rows + t.rows + ", " + schema,
       "return dbtidy::Access::insert_many(conn, statement(table.upsert, use_schema_name), " + t.rows + ");");
    // `Row` has its members in column order while the statement wants `id` last; using
    // update_order here makes the change of order invisible to callers.
    op("std::uint64_t", "update", "const Row& values, " + schema,
       "return dbtidy::Access::update_one(conn, statement(table.update, use_schema_name), " +
           values_of(update_order) + ");");
    // No reordering takes place here, so each row must already end with its id.
    op("std::uint64_t", "update_multiple", rows + t.rows + ", " + schema,
       "return dbtidy::Access::update_many(conn, statement(table.update, use_schema_name), " + t.rows + ");");
    // Goes through the same helper as `update`; its only value is the id.
    op("std::uint64_t", "delete_", "const ColumnValue& id, " + schema,
       "return dbtidy::Access::update_one(conn, statement(table.delete_, use_schema_name), {id});");
    // The parameter is called `args` rather than by the table's rows name, since each entry holds
    // just an id and not a whole row.
    op("std::uint64_t", "delete_multiple", rows + "args, " + schema,
       "return dbtidy::Access::update_many(conn, statement(table.delete_, use_schema_name), args);");
    // Both searches get the same two overloads and differ only in the flag passed to
    // `detail::search`. The short overload forwards default options: the table's own schema, chunk
    // size 0 and no filters.
    for (std::string name : {"search", "search_detail"}) {
        std::string detail = name == "search" ? "false" : "true";
        o << "dbtidy::ResultSet " << n << "::" << name << "(dbtidy::Connection& conn) {\n"
          << "    return " << name << "(conn, SearchOptions{});\n}\n\n";
        op("dbtidy::ResultSet", name, "const SearchOptions& options",
           "return detail::search(table, " + detail + ", conn, options.use_schema_name, options.chunk_size, " +
               order + ", options.filters);");
    }
    o << "}  // namespace corvane::StoreTables\n";
    return o.str();
}

std::string all_headers(const Catalogue& cat) {
    std::string out = "#pragma once\n"
                      "// Generated from src/session/store_tables/catalogue.json by tools/store_tables_gen.cpp.\n\n";
    for (const auto& t : cat.tables) out += "#include <corvane/store_tables/" + t.name + ".hpp>\n";
    return out;
}

// Declares each table's statements object, which the source of that table defines, and collects
// the addresses in catalogue order. The array is static, so the returned span stays valid after
// the call.
std::string catalogue_source(const Catalogue& cat) {
    std::string out = "// Generated from src/session/store_tables/catalogue.json by tools/store_tables_gen.cpp.\n\n"
                      "#include \"session/store_tables/table_statements.hpp\"\n\n"
                      "namespace corvane::StoreTables::detail {\n\n";
    std::vector<std::string> refs;
    for (const auto& t : cat.tables) {
        out += "extern const TableStatements " + t.name + "_statements;\n";
        refs.push_back("&" + t.name + "_statements");
    }
    out += "\nstd::span<const TableStatements* const> catalogue() {\n"
           "    static const TableStatements* const all[] = {" + join(refs, ", ") + "};\n"
           "    return all;\n}\n\n}  // namespace corvane::StoreTables::detail\n";
    return out;
}

// Creates the target directory if needed, then compares the old content with the new before
// touching the file, which leaves the timestamp of an unchanged file alone.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    {
        // Binary mode makes the comparison exact to the byte, with no translation of line ends. If
        // the file does not exist yet, `in` is in a failed state and the test below falls through
        // to writing. The block closes the file before it is opened again for output.
        std::ifstream in(path, std::ios::binary);
        std::stringstream old;
        old << in.rdbuf();
        if (in && old.str() == content) return;
    }
    std::ofstream out(path, std::ios::binary);
    out << content;
    // A failed open is noticed here as well, because output to a stream that did not open leaves
    // it in the failed state.
    if (!out) fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 stands for wrong usage, 1 for a failure while reading, checking or writing.
    if (argc != 4) {
        std::cerr << "usage: store_tables_gen CATALOGUE INCLUDE_DIR SOURCE_DIR\n";
        return 2;
    }
    try {
        // The whole catalogue is read and checked before the first write, so an invalid table
        // leaves the output directories untouched. A failure during writing can leave some files
        // new and others old.
        Catalogue cat = read_catalogue(argv[1]);
        // The two fixed directories match the generated `#include <corvane/store_tables/...>`
        // lines, so INCLUDE_DIR itself is what belongs on the compiler's include path. SOURCE_DIR
        // is used as given.
        fs::path include = fs::path(argv[2]) / "corvane" / "store_tables", src = argv[3];
        for (const auto& t : cat.tables) {
            write(include / (t.name + ".hpp"), header(t));
            write(src / (t.name + ".cpp"), source(t, cat));
        }
        write(include / "tables.hpp", all_headers(cat));
        write(src / "catalogue.cpp", catalogue_source(cat));
    } catch (const std::exception& e) {
        std::cerr << "store_tables_gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
