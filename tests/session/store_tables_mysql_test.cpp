// The generated table classes against the real MariaDB test server. Each test makes its own
// schema with the ten tables and the parent tables and columns the detail searches read;
// only DefaultSchemas touches the default schemas "brenholt" and "brenholt_fund_manager".

#include <corvane/store_tables.hpp>

#include "session/store_tables/table_statements.hpp"
#include "support/mysql_settings.hpp"

#include <corvane/dbtidy.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::StoreTables {
namespace {

using dbtidy::ObjectDict;
using dbtidy::Params;

// Scans the catalogue in order and returns a reference to the catalogue's own object, not a copy;
// StoreTablesEveryTable keeps it for the life of a test. An unknown name throws, so a misspelt
// name_of entry stops the test instead of running it on the wrong table.
const detail::TableStatements& table_named(std::string_view name) {
    for (const auto* t : detail::catalogue())
        if (t->name == name) return *t;
    throw std::runtime_error("no table " + std::string(name));
}

// Goes by the name alone: tax_id and cookie_id end in "_id" but hold text such as "FR1", so they
// are exempt. Plain "id" does not end in "_id" and gives false here; the callers deal with it
// themselves. A new text column ending in "_id" needs an exemption too, or its type and samples
// turn numeric.
bool is_number_column(std::string_view c) {
    return (c.ends_with("_id") && c != "tax_id" && c != "cookie_id") || c == "port" || c.starts_with("is_");
}
bool is_time_column(std::string_view c) { return c.ends_with("_time"); }

// The id test comes first, since no later branch makes a key. Everything else is nullable because
// the tests insert nullptr into many columns. sample uses the same two predicates, which keeps a
// column's type and its sample value in agreement.
std::string column_type(std::string_view c) {
    if (c == "id") return "INT NOT NULL AUTO_INCREMENT PRIMARY KEY";
    if (is_number_column(c)) return "BIGINT NULL";
    if (is_time_column(c)) return "DATETIME NULL";
    return "VARCHAR(255) NULL";
}

// Columns that only the detail searches read, and the two tables without a class.
const std::map<std::string, std::vector<std::string>> extra_columns = {
    {"company", {"create_time", "industry_id", "sector_id", "sic", "cik"}},
    {"user", {"create_time"}},
    {"session_state", {"create_time"}},
    {"department", {"id", "create_time", "update_time", "name", "description", "company_id"}},
    {"role", {"id", "name", "company_id"}},
};

// Rebuilds the schema from nothing: whatever holds that name on the server is dropped, including
// what an aborted run left behind. The tables get no foreign keys, so a test may insert a row
// whose parent is absent. DDL commits implicitly in MariaDB, so a later rollback leaves the tables
// standing.
void create_tables(dbtidy::Connection& conn, const std::string& schema) {
    std::string q = dbtidy::quote_identifier(schema);
    std::string sql = "DROP DATABASE IF EXISTS " + q + "; CREATE DATABASE " + q + ";";
    auto create = [&](const std::string& name, std::vector<std::string> columns) {
        // department and role already pass their full list from extra_columns; adding it again
        // would name each column twice and CREATE TABLE would fail. For company this appends
        // create_time, industry_id, sector_id, sic and cik after the class's own columns.
        if (auto extra = extra_columns.find(name); extra != extra_columns.end() && name != "department" && name != "role")
            columns.insert(columns.end(), extra->second.begin(), extra->second.end());
        sql += "CREATE TABLE " + q + "." + dbtidy::quote_identifier(name) + " (";
        for (std::size_t i = 0; i < columns.size(); ++i)
            sql += (i ? ", " : "") + dbtidy::quote_identifier(columns[i]) + " " + column_type(columns[i]);
        // The unique user name gives an upsert a second key to clash on besides id;
        // SearchesFilterOrderAndChunk depends on it.
        sql += name == "user" ? ", UNIQUE KEY (username));" : ");";
    };
    for (const auto* t : detail::catalogue()) create(std::string(t->name), {t->columns.begin(), t->columns.end()});
    create("department", extra_columns.at("department"));
    create("role", extra_columns.at("role"));
    conn.execute_script(sql);
}

// A value for column `c` of sample row n, and the form it comes back in.
dbtidy::Param sample(std::string_view c, int n) {
    // The row number tells rows apart and the name's length tells number columns apart: company_id
    // of row 3 is 3 * 100 + 10 = 310, role_id is 307. A value bound to the wrong column therefore
    // shows, as long as the two names differ in length.
    if (is_number_column(c)) return n * 100 + static_cast<int>(c.size());
    // The row number is the day of January, so n has to stay within 1 to 31.
    if (is_time_column(c)) return dbtidy::DateTime{2024, 1, n, 12, 30, 0, 0};
    return std::string(c) + "-" + std::to_string(n);
}
// Has to mirror sample branch by branch, or expect_row fails. Only times differ: they go in as a
// DateTime and come back as ISO text.
Value sample_read(std::string_view c, int n) {
    if (is_number_column(c)) return n * 100 + static_cast<int>(c.size());
    if (is_time_column(c)) return dbtidy::DateTime{2024, 1, n, 12, 30, 0, 0}.iso();
    return std::string(c) + "-" + std::to_string(n);
}

// Gives each test a schema and a connection of its own. A test has to hand schema_ to every call,
// because a table class called without it works on its default schema.
class StoreTablesMysql : public ::testing::Test {
protected:
    void SetUp() override {
        // If this ends SetUp early, conn_ stays null. GoogleTest still calls TearDown, which
        // checks for that.
        CORVANE_REQUIRE_MYSQL();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Typed tests share their name: the suite ("StoreTablesEveryTable/3") tells them apart.
        schema_ = std::string("st_") + info->name() + "_" + info->test_suite_name();
        // The slash has to go because the table classes strip it from a schema name: they would
        // look for another schema than the one create_tables made.
        std::replace(schema_.begin(), schema_.end(), '/', '_');
        // The lambda takes unsigned char because std::tolower is undefined for negative char
        // values.
        std::transform(schema_.begin(), schema_.end(), schema_.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // MariaDB allows 64 characters in a schema name. The typed test gives
        // "st_everyoperation_storetableseverytable_3", 41 characters, and stays whole; the detail
        // search test gives 67 and loses its last three. A cut takes the end first, which in a
        // typed suite is the index that tells the schemas apart.
        schema_ = schema_.substr(0, 64);
        conn_ = dbtidy::Connection::create("mysqlconnector", test::mysql_config());
        create_tables(*conn_, schema_);
    }
    void TearDown() override {
        if (!conn_) return;
        // Has to come before the drops: DROP DATABASE commits implicitly, so rows still pending
        // would be committed by the first one.
        conn_->rollback();
        for (const auto& s : dropped_) conn_->execute_script("DROP DATABASE IF EXISTS " + dbtidy::quote_identifier(s));
        conn_->execute_script("DROP DATABASE IF EXISTS " + dbtidy::quote_identifier(schema_));
    }

    // Runs raw SQL past the table classes, so a test can check where a row landed without relying
    // on the code it tests.
    std::vector<ObjectDict> rows(const std::string& sql) {
        return dbtidy::Access::iter_object(dbtidy::Access::select(*conn_, sql, 0, {}));
    }

    std::string schema_;
    std::vector<std::string> dropped_;  // further schemas a test made
    std::unique_ptr<dbtidy::Connection> conn_;
};

// ---- every operation of every table ----

template <class T> constexpr const char* name_of = nullptr;
// Each class in AllTables needs a specialization here. The primary template is nullptr, from which
// table_named cannot get a usable string_view.
template <> constexpr const char* name_of<address> = "address";
template <> constexpr const char* name_of<user> = "user";
template <> constexpr const char* name_of<company> = "company";
template <> constexpr const char* name_of<database_connection> = "database_connection";
template <> constexpr const char* name_of<legal_entity> = "legal_entity";
template <> constexpr const char* name_of<new_session_ids> = "new_session_ids";
template <> constexpr const char* name_of<session_state> = "session_state";
template <> constexpr const char* name_of<session_variable_blob> = "session_variable_blob";
template <> constexpr const char* name_of<session_variable_text> = "session_variable_text";
template <> constexpr const char* name_of<employee> = "employee";

// A row struct from values in column order: its members are ColumnValues, one per column.
template <class R, std::size_t... I>
R make_row(const Params& p, std::index_sequence<I...>) {
    // Expands to one ColumnValue per index, for address::NewRow from p.at(0) to p.at(4). at()
    // throws when p is too short, while surplus values are ignored.
    return R{ColumnValue(p.at(I))...};
}
template <class R>
R make_row(const Params& p) {
    // The member count comes from the size: address::NewRow is five ColumnValues wide, which gives
    // the indices 0 to 4. That holds only while a row struct has nothing but ColumnValue members;
    // the assertion notices another member only if it upsets the multiple.
    static_assert(sizeof(R) % sizeof(ColumnValue) == 0);
    return make_row<R>(p, std::make_index_sequence<sizeof(R) / sizeof(ColumnValue)>());
}

// Builds rows and expectations from the catalogue's column list, so one test body fits every
// table. make_row assigns by position, so table_.columns must have the member order of Row and,
// without id, that of NewRow.
template <class T>
class StoreTablesEveryTable : public StoreTablesMysql {
protected:
    const detail::TableStatements& table_ = table_named(name_of<T>);

    // Sample row n with every column, `id` at its place, in column order.
    Params with_id(int n, dbtidy::Param id) const {
        Params p;
        // In company, id is the eighth of nine columns, so seven samples go before it and one
        // after.
        for (auto c : table_.columns) p.push_back(c == "id" ? id : sample(c, n));
        return p;
    }
    Params without_id(int n) const {
        Params p;
        for (auto c : table_.columns)
            if (c != "id") p.push_back(sample(c, n));
        return p;
    }
    // The placeholder order of update: every column but id, then id.
    Params update_row(int n, std::uint64_t id) const {
        Params p = without_id(n);
        p.push_back(id);
        return p;
    }
    // Reads the whole table through T::search and keys it by id, so checking a write also runs the
    // search. It uses the test's own connection and therefore sees uncommitted rows.
    std::map<std::int64_t, ObjectDict> all() {
        std::map<std::int64_t, ObjectDict> out;
        typename T::SearchOptions options;
        options.use_schema_name = schema_;
        for (auto& row : dbtidy::Access::iter_object(T::search(*conn_, options))) out[row["id"].template get<std::int64_t>()] = row;
        return out;
    }
    // Leaves out id, which the sample number does not determine; callers check it through the key
    // they look the row up by. Columns the class does not know, such as company's create_time, go
    // unchecked.
    void expect_row(const ObjectDict& row, int n) const {
        for (auto c : table_.columns) {
            if (c == "id") continue;
            EXPECT_EQ(row.at(std::string(c)), sample_read(c, n)) << c;
        }
    }
};

using AllTables = ::testing::Types<address, user, company, database_connection, legal_entity, new_session_ids,
                                   session_state, session_variable_blob, session_variable_text, employee>;
TYPED_TEST_SUITE(StoreTablesEveryTable, AllTables);

// Later steps build on the rows earlier ones left: three inserts, upserts that end with five rows,
// updates, then deletes down to two. Every write carries a fresh sample number, so a row's content
// tells which statement wrote it last.
TYPED_TEST(StoreTablesEveryTable, EveryOperation) {
    using T = TypeParam;
    auto& conn = *this->conn_;
    const std::string& s = this->schema_;
    using NewRow = typename T::NewRow;
    using Row = typename T::Row;

    std::uint64_t id1 = T::insert(conn, make_row<NewRow>(this->without_id(1)), s);
    EXPECT_EQ(T::insert_multiple(conn, {this->without_id(2), this->without_id(3)}, s), 2u);
    // insert_multiple returns a row count and no ids, so these are derived: the table is fresh and
    // this connection is its only writer, which gives 1, 2 and 3.
    std::uint64_t id2 = id1 + 1, id3 = id1 + 2;
    auto rows = this->all();
    ASSERT_EQ(rows.size(), 3u);
    this->expect_row(rows.at(id1), 1);
    this->expect_row(rows.at(id3), 3);

    // An upsert of an existing row keeps its id and reports it; one without id inserts.
    EXPECT_EQ(T::insertupdate(conn, make_row<Row>(this->with_id(4, id1)), s), id1);
    // A null id makes AUTO_INCREMENT pick the next number. With 1 to 3 taken it must be 4, which
    // also shows that the upsert of id1 used up no number.
    std::uint64_t id4 = T::insertupdate(conn, make_row<Row>(this->with_id(5, nullptr)), s);
    EXPECT_EQ(id4, id3 + 1);
    // Has both outcomes in one call: id2 exists and is overwritten, 100 does not and is inserted
    // under that very id. Four rows become five.
    T::insertupdate_multiple(conn, {this->with_id(6, id2), this->with_id(7, 100)}, s);
    rows = this->all();
    ASSERT_EQ(rows.size(), 5u);
    this->expect_row(rows.at(id1), 4);
    this->expect_row(rows.at(id2), 6);
    this->expect_row(rows.at(id4), 5);
    this->expect_row(rows.at(100), 7);

    // update takes a Row in column order, while update_multiple takes parameters already in
    // placeholder order, hence update_row. Each sample differs from the stored one, so the counts
    // hold whether matched or changed rows are counted.
    EXPECT_EQ(T::update(conn, make_row<Row>(this->with_id(8, id1)), s), 1u);
    EXPECT_EQ(T::update_multiple(conn, {this->update_row(9, id2), this->update_row(10, id3)}, s), 2u);
    EXPECT_EQ(T::update(conn, make_row<Row>(this->with_id(11, 999)), s), 0u);  // no such row
    rows = this->all();
    this->expect_row(rows.at(id1), 8);
    this->expect_row(rows.at(id2), 9);
    this->expect_row(rows.at(id3), 10);

    EXPECT_EQ(T::delete_(conn, id1, s), 1u);
    EXPECT_EQ(T::delete_multiple(conn, {{id2}, {id3}}, s), 2u);
    // An empty list counts as zero rows, not as an error.
    EXPECT_EQ(T::delete_multiple(conn, {}, s), 0u);
    rows = this->all();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.count(id4) && rows.count(100));

    // A filter on another column, and nothing committed: the caller's rollback undoes it all.
    typename T::SearchOptions options;
    options.use_schema_name = s;
    // Takes a column other than id, since id has no sample value. company's last column is
    // legal_entity_id, so its filter value is 7 * 100 + 15 = 715, which matches row 100 and not
    // id4, whose value is 515.
    std::string column(this->table_.columns.back() == "id" ? this->table_.columns.front() : this->table_.columns.back());
    options.filters = {{column, sample(column, 7)}};
    auto found = dbtidy::Access::iter_object(T::search(conn, options));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], 100);
    conn.rollback();
    EXPECT_TRUE(this->all().empty());
}

// ---- searches, upserts by another key, detail searches ----

TEST_F(StoreTablesMysql, SearchesFilterOrderAndChunk) {
    // The names go in out of alphabetical order, so a search that ignored order_by could not pass
    // by luck. Only dave has another email, for the filter to leave out.
    for (std::string name : {"carol", "alice", "bob", "dave"})
        user::insert(*conn_, {.address_id = 1, .email = name == "dave" ? "d@x" : "team@x", .first = name, .fullname = name,
                              .last = "L", .lg_img = nullptr, .middle = nullptr, .password = "h", .sm_img = nullptr,
                              .username = name},
                     schema_);
    auto names = [](const dbtidy::ResultSet& r) {
        std::vector<std::string> out;
        for (auto& row : dbtidy::Access::iter_object(r)) out.push_back(row["username"]);
        return out;
    };
    EXPECT_EQ(names(user::search(*conn_, {.use_schema_name = schema_, .order_by = "username"})),
              (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
    // A leading "-" sorts descending, and both filters must hold. Three matches with a chunk size
    // of 2 do not fit one chunk, so reading only the first would lose alice.
    EXPECT_EQ(names(user::search(*conn_, {.use_schema_name = schema_, .chunk_size = 2, .order_by = "-username",
                                          .filters = {{"email", "team@x"}, {"last", "L"}}})),
              (std::vector<std::string>{"carol", "bob", "alice"}));
    // The column list is the class's, in its order.
    auto result = user::search(*conn_, {.use_schema_name = schema_, .filters = {{"username", "dave"}}});
    // The user table also has create_time here; the plain search leaves it out because it names
    // its columns instead of selecting *.
    EXPECT_EQ(result.columns, (std::vector<std::string>{"address_id", "email", "first", "fullname", "id", "last", "lg_img",
                                                        "middle", "password", "sm_img", "username"}));

    // An upsert that clashes on the user name updates that user, which keeps its id.
    auto alice = dbtidy::Access::iter_object(user::search(*conn_, {.use_schema_name = schema_, .filters = {{"username", "alice"}}}));
    std::int64_t alice_id = alice.at(0)["id"];
    // Id 500 is free, so the clash comes from the user name alone. The statement sets
    // id=LAST_INSERT_ID(id), the existing row's id, so 500 is dropped and alice's own id is
    // reported.
    auto id = user::insertupdate(*conn_, {.address_id = 2, .email = "new@x", .first = "A", .fullname = "A", .id = 500,
                                          .last = "L", .lg_img = nullptr, .middle = nullptr, .password = "h2",
                                          .sm_img = nullptr, .username = "alice"},
                                 schema_);
    EXPECT_EQ(static_cast<std::int64_t>(id), alice_id);
    alice = dbtidy::Access::iter_object(user::search(*conn_, {.use_schema_name = schema_, .filters = {{"username", "alice"}}}));
    EXPECT_EQ(alice.at(0)["email"], "new@x");
    EXPECT_EQ(alice.at(0)["id"], alice_id);
}

// Builds one linked set of parents and children. The order of the inserts matters, since later
// ones use the ids that earlier ones returned.
TEST_F(StoreTablesMysql, DetailSearchesReturnTheParentsUnderTheirAliases) {
    auto& c = *conn_;
    const std::string& s = schema_;
    auto addr = address::insert(c, {.street = "Main 1", .city = "Lyon", .country = "FR", .zip = "69001", .line2 = nullptr}, s);
    auto le = legal_entity::insert(c, {.legal_name = "Acme SA", .tax_id = "FR1", .owner_company_id = nullptr}, s);
    auto co = company::insert(c, {.name = "Acme", .description = "d", .update_time = nullptr, .url = "u", .create_user = "x",
                                  .address_id = addr, .update_user = "x", .legal_entity_id = le},
                              s);
    // Legal entity and company point at each other, so the entity goes in without an owner and
    // gets it once the company's id is known. Without this step legal_entity's detail search,
    // joined on owner_company_id, would find nothing.
    legal_entity::update(c, {.id = le, .legal_name = "Acme SA", .tax_id = "FR1", .owner_company_id = co}, s);
    database_connection::insert(c, {.name = "main", .host = "h", .user = "u", .password = "p", .db = "d", .company_id = co,
                                    .env = "prod"},
                                s);
    user::insert(c, {.address_id = addr, .email = "a@x", .first = "A", .fullname = "A B", .last = "B", .lg_img = nullptr,
                     .middle = nullptr, .password = "h", .sm_img = nullptr, .username = "ab"},
                 s);
    // No address 9999 exists. Without foreign keys the insert is accepted, and only the join drops
    // the row.
    user::insert(c, {.address_id = 9999, .email = "o@x", .first = "O", .fullname = "O", .last = "O", .lg_img = nullptr,
                     .middle = nullptr, .password = "h", .sm_img = nullptr, .username = "orphan"},
                 s);
    // A session refers to its user by name, not by id: user_name "ab" meets username "ab".
    auto st = session_state::insert(c, {.cookie_id = "ck", .expiry_time = nullptr, .host = "127.0.0.1", .host_type = "tcp",
                                        .is_closed = 0, .is_loggedIn = 1, .port = 5000, .update_time = nullptr,
                                        .user_name = "ab"},
                                    s);
    session_variable_blob::insert(c, {.is_expired = 0, .key = "k", .session_state_id = st, .update_time = nullptr,
                                      .value = "v"},
                                  s);
    session_variable_text::insert(c, {.is_expired = 0, .key = "t", .session_state_id = st, .update_time = nullptr,
                                      .value = "w"},
                                  s);

    // A fatal ASSERT returns void and cannot stand in a lambda that returns a value, hence EXPECT.
    // The empty object avoids reading rows[0] when no row came.
    auto one = [](const dbtidy::ResultSet& r) {
        auto rows = dbtidy::Access::iter_object(r);
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? ObjectDict() : rows[0];
    };
    // Inner joins: the orphan user comes with the plain search only.
    EXPECT_EQ(user::search(c, {.use_schema_name = s}).rows.size(), 2u);
    auto u = one(user::search_detail(c, {.use_schema_name = s}));
    EXPECT_EQ(u["username"], "ab");
    EXPECT_EQ(u["address_city"], "Lyon");
    EXPECT_TRUE(u.contains("create_time"));  // the main table's every column
    auto co_row = one(company::search_detail(c, {.use_schema_name = s}));
    EXPECT_EQ(co_row["legal_entity_legal_name"], "Acme SA");
    EXPECT_EQ(co_row["address_zip"], "69001");
    EXPECT_EQ(one(legal_entity::search_detail(c, {.use_schema_name = s}))["company_name"], "Acme");
    EXPECT_EQ(one(session_variable_blob::search_detail(c, {.use_schema_name = s}))["session_state_cookie_id"], "ck");
    EXPECT_EQ(one(session_variable_text::search_detail(c, {.use_schema_name = s}))["session_state_is_loggedIn"], 1);
    EXPECT_EQ(one(address::search_detail(c, {.use_schema_name = s}))["city"], "Lyon");
    EXPECT_EQ(new_session_ids::search_detail(c, {.use_schema_name = s}).rows.size(), 0u);

    // Filters and order over the joined rows: a parent alias in group B; in group A a column
    // that table and parent share (name, id), which a bare join would find ambiguous.
    EXPECT_EQ(one(session_state::search_detail(c, {.use_schema_name = s, .order_by = "-user_email",
                                                   .filters = {{"user_username", "ab"}}}))["user_fullname"],
              "A B");
    auto dc = one(database_connection::search_detail(c, {.use_schema_name = s, .filters = {{"name", "main"}}}));
    EXPECT_EQ(dc["company_name"], "Acme");
    // Filters by the main table's id and a parent's alias together. A WHERE clause cannot name a
    // select alias of its own query, so address_city works only because the filtered join is
    // wrapped in an outer select.
    EXPECT_EQ(one(company::search_detail(c, {.use_schema_name = s, .filters = {{"id", co}, {"address_city", "Lyon"}}}))["name"],
              "Acme");
    // A known alias without a matching value gives an empty result, where an unknown name raises
    // ValueError.
    EXPECT_TRUE(dbtidy::Access::iter_object(
                    company::search_detail(c, {.use_schema_name = s, .filters = {{"legal_entity_tax_id", "none"}}}))
                    .empty());
}

TEST_F(StoreTablesMysql, DefaultSchemas) {
    // The one test that owns the default schemas.
    for (std::string d : {"brenholt", "brenholt_fund_manager"}) {
        // create_tables drops the schema first, so this test wipes anything the server already
        // keeps under the two default names.
        create_tables(*conn_, d);
        dropped_.push_back(d);
    }
    auto& c = *conn_;
    auto co = company::insert(c, {.name = "Fund Co", .description = nullptr, .update_time = nullptr, .url = nullptr,
                                  .create_user = nullptr, .address_id = nullptr, .update_user = nullptr,
                                  .legal_entity_id = nullptr});
    // department and role have no class, hence the raw SQL. Ids 3 and 4 exist in both schemas
    // under different names, so the name read back tells which schema a join used.
    c.execute_script("INSERT INTO brenholt_fund_manager.department(id, name, company_id) VALUES (3, 'Research', 1);"
                     "INSERT INTO brenholt_fund_manager.role(id, name, company_id) VALUES (4, 'Analyst', 1);"
                     "INSERT INTO " + schema_ + ".department(id, name, company_id) VALUES (3, 'Local dept', 1);"
                     "INSERT INTO " + schema_ + ".role(id, name, company_id) VALUES (4, 'Local role', 1);");
    employee::NewRow e{.company_id = co, .department_id = 3, .first = "Eve", .last = "E", .middle = nullptr, .role_id = 4,
                       .title = "T", .update_time = nullptr, .user_name = "eve"};
    employee::insert(c, e);                   // brenholt_fund_manager
    employee::insert(c, e, "");               // an empty name falls back to brenholt
    employee::insert(c, e, schema_);
    // Of the three inserts, only the one with the empty name may land in brenholt.
    EXPECT_EQ(rows("SELECT id FROM brenholt.employee").size(), 1u);
    EXPECT_EQ(employee::search(c).rows.size(), 1u);

    // employee's company always comes from brenholt; department and role from its own schema.
    auto fm = dbtidy::Access::iter_object(employee::search_detail(c));
    ASSERT_EQ(fm.size(), 1u);
    EXPECT_EQ(fm[0]["company_name"], "Fund Co");
    EXPECT_EQ(fm[0]["department_name"], "Research");
    // The company table in schema_ is empty, so the inner join would return no row at all if
    // company followed the schema name.
    auto local = dbtidy::Access::iter_object(employee::search_detail(c, {.use_schema_name = schema_}));
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0]["company_name"], "Fund Co");
    EXPECT_EQ(local[0]["role_name"], "Local role");
    // A null schema name counts as none given: the search runs on brenholt, whose address table is
    // empty.
    EXPECT_EQ(address::search(c, {.use_schema_name = nullptr}).rows.size(), 0u);
}

// ---- names from outside ----

TEST_F(StoreTablesMysql, InjectionThroughNamesIsRefusedOrHarmless) {
    auto& c = *conn_;
    user::insert(c, {.address_id = 1, .email = "a@x", .first = "A", .fullname = "A", .last = "B", .lg_img = nullptr,
                     .middle = nullptr, .password = "secret", .sm_img = nullptr, .username = "a"},
                 schema_);
    struct Case {
        std::optional<std::string> order_by;
        dbtidy::Filters filters;
    };
    // Column names cannot be bound as parameters, so a name that is no known column has to raise
    // ValueError. The second case puts the bad name after two good ones, so checking only the
    // first filter would not do.
    const Case refused[] = {
        {std::nullopt, {{"id` = 1 OR 1=1 -- ", 1}}},
        {std::nullopt, {{"username", "a"}, {"password", "x"}, {"1=1; DROP TABLE user; --", 0}}},
        {"username; DROP TABLE user", {}},
        {"-(SELECT password FROM user)", {}},
        {"address_city", {}},  // an alias, but not of the plain search
    };
    for (const Case& k : refused)
        EXPECT_THROW(user::search(c, {.use_schema_name = schema_, .order_by = k.order_by, .filters = k.filters}), ValueError);
    EXPECT_THROW(address::search(c, {.use_schema_name = schema_, .filters = {{"order_by", "id"}}}), ValueError);
    // The name starts and ends with a valid alias, so comparing only its beginning would let it
    // through.
    EXPECT_THROW(session_state::search_detail(c, {.use_schema_name = schema_, .filters = {{"user_username`=`user_username", 1}}}),
                 ValueError);
    // A value is only ever a value.
    EXPECT_TRUE(user::search(c, {.use_schema_name = schema_, .filters = {{"username", "a' OR '1'='1"}}}).rows.empty());

    // A schema name loses everything but letters, digits, "_" and "-", and is quoted where a
    // bare name would be misread: the statement fails on a schema that does not exist.
    std::string hostile = schema_ + "`.user; DROP DATABASE " + schema_ + "; --";
    // What is left of hostile is a single word: schema_, "userDROPDATABASE", schema_ again and
    // "--".
    EXPECT_THROW(user::delete_(c, 1, hostile), dbtidy::DatabaseError);
    EXPECT_THROW(user::search(c, {.use_schema_name = hostile}), dbtidy::DatabaseError);
    EXPECT_EQ(rows("SELECT id FROM `" + schema_ + "`.user").size(), 1u);

    // Names SQL would misread unquoted work as schema names.
    for (std::string odd : {std::string("4711"), schema_ + "-x"}) {
        // Unquoted, "4711" reads as a number and the hyphen as a minus. schema_ has 60 characters
        // in this test, so "-x" makes 62, within the limit of 64; a test name longer by three
        // would exceed it.
        create_tables(c, odd);
        dropped_.push_back(odd);
        auto id = address::insert(c, {.street = "s", .city = "c", .country = "k", .zip = "z", .line2 = nullptr}, odd);
        EXPECT_EQ(address::update(c, {.id = id, .street = "s2", .city = "c", .country = "k", .zip = "z", .line2 = nullptr}, odd), 1u);
        EXPECT_EQ(address::insertupdate(c, {.id = id, .street = "s3", .city = "c", .country = "k", .zip = "z", .line2 = nullptr}, odd), id);
        auto found = dbtidy::Access::iter_object(address::search_detail(c, {.use_schema_name = odd}));
        ASSERT_EQ(found.size(), 1u) << odd;
        EXPECT_EQ(found[0]["street"], "s3");
        // address_id points at the row just upserted, so the inner join below finds it and returns
        // the street "s3".
        user::insert(c, {.address_id = id, .email = "e", .first = "f", .fullname = "f", .last = "l", .lg_img = nullptr,
                         .middle = nullptr, .password = "p", .sm_img = nullptr, .username = "u"},
                     odd);
        EXPECT_EQ(dbtidy::Access::iter_object(user::search_detail(c, {.use_schema_name = odd}))[0]["address_street"], "s3");
        EXPECT_EQ(address::delete_(c, id, odd), 1u);
    }
}

}  // namespace
}  // namespace corvane::StoreTables
