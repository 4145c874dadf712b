// The statement texts of the generated table classes, character for character, without a
// server: the documented examples, every tail and its length, the schema name's places.

#include "session/store_tables/table_statements.hpp"

#include <corvane/store_tables.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace corvane::StoreTables {
namespace {

using detail::TableStatements;

// Throws for an unknown name, so a misspelt table in a list of cases fails the test instead of
// being passed over.
const TableStatements& table(std::string_view name) {
    for (const TableStatements* t : detail::catalogue())
        if (t->name == name) return *t;
    throw std::runtime_error("no table " + std::string(name));
}

// The pointer to member picks the kind of statement, so one helper serves insert, upsert, update,
// delete_, search and search_detail. detail::build puts the schema name into the stored text. An
// empty schema means the table's own default here, which for employee is brenholt_fund_manager.
std::string text(std::string_view name, detail::Text TableStatements::*family, std::string_view schema = "") {
    const TableStatements& t = table(name);
    return detail::build(t.*family, schema.empty() ? t.default_schema : schema);
}

// What follows the prefix and the default schema name.
std::string tail(std::string_view name, detail::Text TableStatements::*family, std::size_t prefix) {
    // Cuts by length, not by content, so callers pass the exact length of the words before the
    // schema: 13 for " INSERT INTO " and " DELETE FROM ", 8 for " UPDATE ". For address 13 + 8
    // characters go and the tail starts at ".address"; for employee it is 13 + 21. This works
    // because the default names stand there without backquotes.
    return text(name, family).substr(prefix + table(name).default_schema.size());
}

// Indentation inside the statements, compared like any other character. address, company,
// database_connection, legal_entity and new_session_ids indent by 8, the other five tables by 41,
// and employee's second and third join by 49.
const std::string i8(8, ' '), i41(41, ' '), i49(49, ' ');

// ",`schema`.`table`.`column` AS table_column" for each column: a parent's part of a select list.
std::string aliases(const std::string& schema, const std::string& parent, const std::vector<std::string>& columns) {
    // Each entry starts with a comma, so the result can follow "`table`.*" directly, and an empty
    // column list adds nothing. The order of the columns counts, since the texts are compared
    // whole.
    std::string out;
    for (const auto& c : columns) out += ",`" + schema + "`.`" + parent + "`.`" + c + "` AS " + parent + "_" + c;
    return out;
}

// Compared as a sequence, so adding, removing or moving a table in the catalogue means changing
// this list as well.
TEST(StoreTablesStatements, CatalogueHoldsTheTenTablesInOrder) {
    std::vector<std::string> names;
    for (const TableStatements* t : detail::catalogue()) names.emplace_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"address", "user", "company", "database_connection", "legal_entity",
                                               "new_session_ids", "session_state", "session_variable_blob",
                                               "session_variable_text", "employee"}));
    for (const TableStatements* t : detail::catalogue())
        EXPECT_EQ(t->default_schema, t->name == "employee" ? "brenholt_fund_manager" : "brenholt") << t->name;
}

// Pins the length of every writing statement, including those whose full text no test spells out.
// A lost or doubled blank already changes the number.
TEST(StoreTablesStatements, TailLengthsOfEveryWritingStatement) {
    struct Case {
        const char* table;
        // Lengths without the prefix and the schema name. The delete tail ".address  WHERE
        // `id`=%s; " has 25 characters; new_session_ids is 8 letters longer, hence 33. employee is
        // one letter longer and has a blank before the semicolon, hence 27.
        std::size_t insert, upsert, update, delete_;
    };
    // The two session_variable tables share their numbers because their names are equally long and
    // their columns are the same.
    const Case cases[] = {
        {"address", 72, 234, 102, 25},           {"company", 141, 435, 171, 25},
        {"database_connection", 106, 308, 136, 37}, {"legal_entity", 72, 228, 102, 30},
        {"new_session_ids", 45, 145, 75, 33},     {"employee", 142, 467, 238, 27},
        {"session_state", 154, 493, 250, 32},     {"session_variable_blob", 106, 345, 202, 40},
        {"session_variable_text", 106, 345, 202, 40}, {"user", 140, 467, 236, 23},
    };
    for (const Case& c : cases) {
        // The checks below compare bare numbers; this adds the table's name to a failure message.
        SCOPED_TRACE(c.table);
        // rfind from position 0 tests whether the text starts with the prefix. It covers the 13
        // characters that tail cuts away without looking at them.
        EXPECT_EQ(text(c.table, &TableStatements::insert).rfind(" INSERT INTO ", 0), 0u);
        EXPECT_EQ(tail(c.table, &TableStatements::insert, 13).size(), c.insert);
        EXPECT_EQ(tail(c.table, &TableStatements::upsert, 13).size(), c.upsert);
        EXPECT_EQ(text(c.table, &TableStatements::update).rfind(" UPDATE ", 0), 0u);
        EXPECT_EQ(tail(c.table, &TableStatements::update, 8).size(), c.update);
        EXPECT_EQ(text(c.table, &TableStatements::delete_).rfind(" DELETE FROM ", 0), 0u);
        EXPECT_EQ(tail(c.table, &TableStatements::delete_, 13).size(), c.delete_);
    }
}

TEST(StoreTablesStatements, InsertUpsertAndUpdateExamples) {
    // The insert leaves out id, which AUTO_INCREMENT supplies.
    EXPECT_EQ(text("address", &TableStatements::insert),
              " INSERT INTO brenholt.address(`street`,`city`,`country`,`zip`,`line2`) VALUES(%s,%s,%s,%s,%s)");
    // On a clash, id=LAST_INSERT_ID(id) leaves the row's id as it is and makes the server report
    // it as the last insert id; that is how insertupdate can return the id of an existing row. The
    // other columns take the offered values through VALUES().
    EXPECT_EQ(text("address", &TableStatements::upsert),
              " INSERT INTO brenholt.address(`id`,`street`,`city`,`country`,`zip`,`line2`) VALUES(%s,%s,%s,%s,%s,%s)\n" +
                  i8 +
                  "ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),street=VALUES(street),city=VALUES(city),"
                  "country=VALUES(country),zip=VALUES(zip),line2=VALUES(line2)");
    // The columns keep the class's order, so id is fifth in both lists and its value has to be
    // fifth among the parameters.
    EXPECT_EQ(text("user", &TableStatements::upsert),
              " INSERT INTO brenholt.user(`address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,"
              "`password`,`sm_img`,`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)\n" +
                  i41 +
                  "ON DUPLICATE KEY UPDATE address_id=VALUES(address_id),email=VALUES(email),first=VALUES(first),"
                  "fullname=VALUES(fullname),id=LAST_INSERT_ID(id),last=VALUES(last),lg_img=VALUES(lg_img),"
                  "middle=VALUES(middle),password=VALUES(password),sm_img=VALUES(sm_img),username=VALUES(username)");
    // KEY is a reserved word in MySQL, so `key` keeps its backquotes in the update clause too,
    // where the other columns stand bare.
    for (std::string t : {"session_variable_blob", "session_variable_text"})
        EXPECT_EQ(text(t, &TableStatements::upsert),
                  " INSERT INTO brenholt." + t +
                      "(`id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value`) VALUES(%s,%s,%s,%s,%s,%s)\n" +
                      i41 +
                      "ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),is_expired=VALUES(is_expired),`key`=VALUES(`key`),"
                      "session_state_id=VALUES(session_state_id),update_time=VALUES(update_time),value=VALUES(value)");
    // The table has one column besides id, so SET holds a single assignment without a comma. The
    // four blanks after the semicolon belong to the text.
    EXPECT_EQ(text("new_session_ids", &TableStatements::update),
              " UPDATE brenholt.new_session_ids\n" + i8 + "SET `new_session_id`=%s\n" + i8 + "WHERE `id`=%s;    ");
    EXPECT_EQ(text("session_variable_text", &TableStatements::update),
              " UPDATE brenholt.session_variable_text\n" + i41 +
                  "SET `is_expired`=%s,`key`=%s,`session_state_id`=%s,`update_time`=%s,`value`=%s\n" + i41 +
                  "WHERE `id`=%s;    ");
    // id eighth among company's columns, last in its update.
    EXPECT_NE(text("company", &TableStatements::upsert).find("`update_user`,`id`,`legal_entity_id`"), std::string::npos);
    // WHERE follows SET, so whoever binds the parameters of an update has to put the id last, not
    // eighth as in the upsert.
    EXPECT_NE(text("company", &TableStatements::update).find("`legal_entity_id`=%s\n" + i8 + "WHERE `id`=%s;"),
              std::string::npos);
}

TEST(StoreTablesStatements, DeleteAndSearchTextsOfEveryTable) {
    struct Case {
        const char* table;
        // Two endings exist: "%s; " for the tables that indent by 8 and "%s ; " for the five that
        // indent by 41.
        const char* delete_tail;
        // A search with a column list returns just those columns even if the real table has more,
        // as user does with create_time in the server tests; "select *" returns them all.
        const char* before_schema;  // of the search
    };
    const Case cases[] = {
        {"address", ".address  WHERE `id`=%s; ", "select * from `"},
        {"company", ".company  WHERE `id`=%s; ", "select * from `"},
        {"database_connection", ".database_connection  WHERE `id`=%s; ", "select * from `"},
        {"legal_entity", ".legal_entity  WHERE `id`=%s; ", "select * from `"},
        {"new_session_ids", ".new_session_ids  WHERE `id`=%s; ", "select * from `"},
        {"employee", ".employee  WHERE `id`=%s ; ",
         "select `company_id`,`department_id`,`first`,`id`,`last`,`middle`,`role_id`,`title`,`update_time`,"
         "`user_name` from `"},
        {"session_state", ".session_state  WHERE `id`=%s ; ",
         "select `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,`update_time`,"
         "`user_name` from `"},
        {"session_variable_blob", ".session_variable_blob  WHERE `id`=%s ; ",
         "select `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` from `"},
        {"session_variable_text", ".session_variable_text  WHERE `id`=%s ; ",
         "select `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` from `"},
        {"user", ".user  WHERE `id`=%s ; ",
         "select `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,`sm_img`,"
         "`username` from `"},
    };
    for (const Case& c : cases) {
        std::string s(table(c.table).default_schema);
        EXPECT_EQ(text(c.table, &TableStatements::delete_), " DELETE FROM " + s + c.delete_tail);
        EXPECT_EQ(text(c.table, &TableStatements::search), c.before_schema + s + "`." + c.table);
    }
}

// Has two shapes: a bare select for the tables that indent by 8, and "select * from ( ... ) t" for
// the others. In the second a filter or an order can name a parent's alias, because the aliases
// are columns of t.
TEST(StoreTablesStatements, DetailSearchOfEveryTable) {
    // Shared by database_connection and legal_entity. employee takes more columns from company and
    // in another order, so its list is written out in its own entry.
    const std::vector<std::string> company_cols = {"name", "legal_entity_id", "description", "create_time", "update_time",
                                                   "url", "create_user", "address_id", "update_user"};
    const std::vector<std::string> state_cols = {"cookie_id", "create_time", "expiry_time", "host", "host_type",
                                                 "is_closed", "is_loggedIn", "port", "update_time", "user_name"};
    std::map<std::string, std::string> expected = {
        {"address", " select `brenholt`.`address`.* \n" + i8 + "from `brenholt`.`address`\n" + i8},
        {"new_session_ids", " select `brenholt`.`new_session_ids`.* \n" + i8 + "from `brenholt`.`new_session_ids`\n" + i8},
        {"user",
         " select * from ( select `brenholt`.`user`.*,`brenholt`.`address`.`city` AS address_city,`brenholt`.`address`."
         "`country` AS address_country,`brenholt`.`address`.`line2` AS address_line2,`brenholt`.`address`.`street` AS "
         "address_street,`brenholt`.`address`.`zip` AS address_zip \n" +
             i41 + "from `brenholt`.`user`\n" + i41 +
             "join brenholt.address on brenholt.user.address_id=brenholt.address.id    ) t    "},
        {"company",
         " select `brenholt`.`company`.*,`brenholt`.`legal_entity`.`legal_name` AS legal_entity_legal_name,`brenholt`."
         "`legal_entity`.`tax_id` AS legal_entity_tax_id,`brenholt`.`legal_entity`.`owner_company_id` AS "
         "legal_entity_owner_company_id,`brenholt`.`address`.`zip` AS address_zip,`brenholt`.`address`.`line2` AS "
         "address_line2,`brenholt`.`address`.`street` AS address_street,`brenholt`.`address`.`city` AS address_city,"
         "`brenholt`.`address`.`country` AS address_country \n" +
             i8 + "from `brenholt`.`company`\n" + i8 +
             "join brenholt.legal_entity on brenholt.company.legal_entity_id=brenholt.legal_entity.id\n" + i8 +
             "join brenholt.address on brenholt.company.address_id=brenholt.address.id" + i8},
        {"database_connection", " select `brenholt`.`database_connection`.*" + aliases("brenholt", "company", company_cols) +
                                    " \n" + i8 + "from `brenholt`.`database_connection`\n" + i8 +
                                    "join brenholt.company on brenholt.database_connection.company_id=brenholt.company.id" + i8},
        {"legal_entity", " select `brenholt`.`legal_entity`.*" + aliases("brenholt", "company", company_cols) + " \n" + i8 +
                             "from `brenholt`.`legal_entity`\n" + i8 +
                             "join brenholt.company on brenholt.legal_entity.owner_company_id=brenholt.company.id" + i8},
        {"session_state",
         " select * from ( select `brenholt`.`session_state`.*" +
             aliases("brenholt", "user",
                     {"address_id", "create_time", "email", "first", "fullname", "last", "lg_img", "middle", "password",
                      "sm_img", "username"}) +
             " \n" + i41 + "from `brenholt`.`session_state`\n" + i41 +
             "join brenholt.user on brenholt.session_state.user_name=brenholt.user.username    ) t    "},
        {"employee",
         " select * from ( select `brenholt_fund_manager`.`employee`.*" +
             aliases("brenholt", "company",
                     {"name", "description", "create_time", "update_time", "url", "create_user", "address_id",
                      "update_user", "legal_entity_id", "industry_id", "sector_id", "sic", "cik"}) +
             aliases("brenholt_fund_manager", "department",
                     {"create_time", "update_time", "name", "description", "company_id"}) +
             aliases("brenholt_fund_manager", "role", {"name", "company_id"}) + " \n" + i41 +
             "from `brenholt_fund_manager`.`employee`\n" + i41 +
             "join brenholt.company on brenholt_fund_manager.employee.company_id=brenholt.company.id\n" + i49 +
             "join brenholt_fund_manager.department on "
             "brenholt_fund_manager.employee.department_id=brenholt_fund_manager.department.id\n" +
             i49 + "join brenholt_fund_manager.role on brenholt_fund_manager.employee.role_id=brenholt_fund_manager.role.id"
             "    ) t    "},
    };
    // The two tables differ in nothing but their name, so one pattern fills both entries.
    for (std::string t : {"session_variable_blob", "session_variable_text"})
        expected[t] = " select * from ( select `brenholt`.`" + t + "`.*" + aliases("brenholt", "session_state", state_cols) +
                      " \n" + i41 + "from `brenholt`.`" + t + "`\n" + i41 + "join brenholt.session_state on brenholt." +
                      t + ".session_state_id=brenholt.session_state.id    ) t    ";
    // The loop below walks the expected texts, so a catalogue table without one would go
    // unnoticed. Eight entries above and the two just added make the ten required here.
    ASSERT_EQ(expected.size(), detail::catalogue().size());
    for (const auto& [name, statement] : expected) EXPECT_EQ(text(name, &TableStatements::search_detail), statement) << name;
}

TEST(StoreTablesStatements, SchemaNameRule) {
    struct Case {
        // A Value and not a string, because null, booleans, numbers and arrays are accepted as
        // schema names too.
        Value in;
        const char* out;
    };
    // Null, false, 0, "" and an empty array give brenholt. Otherwise what is not a letter, digit,
    // "_" or "-" is dropped, so "my schema!" becomes "myschema", and "!!! ;." loses everything and
    // falls back as well. An accented letter goes with both its bytes, leaving "caf-x". The
    // fallback is brenholt whatever the table, so an empty name does not lead employee to its own
    // default.
    const Case cases[] = {
        {"brenholt_fund_manager", "brenholt_fund_manager"},
        {"", "brenholt"},
        {nullptr, "brenholt"},
        {false, "brenholt"},
        {0, "brenholt"},
        {Value::array(), "brenholt"},
        {"!!! ;.", "brenholt"},
        {"my schema!", "myschema"},
        {"a.b'c`d;e\"f", "abcdef"},
        {"caf\xc3\xa9-x", "caf-x"},
        {7, "7"},
        {true, "True"},
    };
    for (const Case& c : cases) EXPECT_EQ(_sanitize_schema_name(c.in), c.out) << c.in.dump();
}

TEST(StoreTablesStatements, SchemaNameInEveryPlace) {
    // A plain name stands as it is; one SQL would misread is backquoted where it stands bare,
    // and unchanged where the text already backquotes it.
    EXPECT_EQ(text("address", &TableStatements::delete_, "other_1"), " DELETE FROM other_1.address  WHERE `id`=%s; ");
    // MySQL does not accept an unquoted identifier made of digits only.
    EXPECT_EQ(text("address", &TableStatements::delete_, "4711"), " DELETE FROM `4711`.address  WHERE `id`=%s; ");
    // The 28 characters are 13 for the prefix, 7 for the name with its backquotes and 8 for
    // ".address".
    EXPECT_EQ(text("address", &TableStatements::insert, "my-db").substr(0, 28), " INSERT INTO `my-db`.address");
    // "1e5" contains a letter and still reads as a floating-point number, so looking for names
    // made of digits only would not be enough.
    EXPECT_EQ(text("user", &TableStatements::update, "1e5").substr(0, 20), " UPDATE `1e5`.user\n ");
    EXPECT_EQ(text("address", &TableStatements::search, "my-db"), "select * from `my-db`.address");
    EXPECT_EQ(text("address", &TableStatements::search_detail, "my-db"),
              " select `my-db`.`address`.* \n" + i8 + "from `my-db`.`address`\n" + i8);
    // The join part follows the schema name; employee's company stays in its own schema.
    std::string user = text("user", &TableStatements::search_detail, "my-db");
    EXPECT_NE(user.find("`my-db`.`address`.`city` AS address_city"), std::string::npos);
    EXPECT_NE(user.find("join `my-db`.address on `my-db`.user.address_id=`my-db`.address.id    ) t    "),
              std::string::npos);
    // Finds any place where the default name was left as fixed text instead of following the
    // schema.
    EXPECT_EQ(user.find("brenholt"), std::string::npos);
    std::string employee = text("employee", &TableStatements::search_detail, "fm2");
    // company keeps brenholt on both sides of the condition where it is named, while employee
    // follows fm2. With a schema other than brenholt the join therefore spans two schemas.
    EXPECT_NE(employee.find("join brenholt.company on fm2.employee.company_id=brenholt.company.id\n"), std::string::npos);
    EXPECT_NE(employee.find("join fm2.role on fm2.employee.role_id=fm2.role.id    ) t    "), std::string::npos);
    // The select list backquotes even a plain name such as fm2, which the join clauses leave bare.
    EXPECT_NE(employee.find(",`fm2`.`department`.`name` AS department_name"), std::string::npos);
}

TEST(StoreTablesStatements, FilteredJoinOfGroupAIsWrapped) {
    dbtidy::Filters filters = {{"name", "x"}};
    std::string joined = text("company", &TableStatements::search_detail);
    // Without filters the join goes out unchanged.
    EXPECT_EQ(detail::search_text(table("company"), true, "brenholt", {}), joined);
    // Filters alone decide on the wrapping, not the column they name: name occurs only in company
    // among the three joined tables, and the text is wrapped all the same. Outside the brackets
    // only the columns of t can be seen, where a parent's columns carry its prefix, so a bare id
    // can mean only company's.
    EXPECT_EQ(detail::search_text(table("company"), true, "brenholt", filters), " select * from (" + joined + "    ) t    ");
    // Nothing to disambiguate: no join, or a text that is wrapped already.
    EXPECT_EQ(detail::search_text(table("address"), true, "brenholt", filters), text("address", &TableStatements::search_detail));
    EXPECT_EQ(detail::search_text(table("user"), true, "brenholt", filters), text("user", &TableStatements::search_detail));
    // false asks for the plain search, which reads a single table where no column can be
    // ambiguous.
    EXPECT_EQ(detail::search_text(table("company"), false, "brenholt", filters), text("company", &TableStatements::search));
}

// Every column of a write is required: a row without all of them cannot be built.
static_assert(!std::is_default_constructible_v<address::NewRow>);
// Row has six columns with id, so five values must not be enough to build one.
static_assert(!std::is_constructible_v<address::Row, int, int, int, int, int>);
// Shows that an int is accepted as a column value, so the assertion above holds because of the
// number of values and not because of their type.
static_assert(std::is_constructible_v<address::NewRow, int, int, int, int, int>);

}  // namespace
}  // namespace corvane::StoreTables
