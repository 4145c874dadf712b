/*
 * Checks how session variables are stored and read: set_variable writes "j:" followed by JSON
 * text, and get_variable turns the column back into a value. Rows with broken or legacy content
 * are put in place by store_raw, which goes around the storage class. Reading a legacy value
 * depends on the environment variable CORVANE_ALLOW_PICKLE_SESSIONS, while
 * migrate_legacy_variables rewrites such rows without it. The rows all belong to the one session
 * that SetUp starts.
 */
#include "mysql_fixture.hpp"

#include <corvane/errors.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane {
namespace {

// Starts each test with an open session, whose id is in db_session_id_, and with the gate variable
// unset whatever the caller's environment holds.
class Variables : public test::MySQLFixture {
protected:
    void SetUp() override {
        MySQLFixture::SetUp();
        // A skip inside the base SetUp returns from that function alone. Without this check the
        // next line would use storage_ while it is still null.
        if (IsSkipped()) return;
        db_session_id_ = storage_->start_session(std::string(64, 'v'), std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt);
        const char* gate = std::getenv("CORVANE_ALLOW_PICKLE_SESSIONS");
        // Copied into a string before unsetenv, because the pointer from getenv need not stay
        // valid after the environment changes.
        if (gate) saved_gate_ = gate;
        unsetenv("CORVANE_ALLOW_PICKLE_SESSIONS");
    }
    void TearDown() override {
        if (saved_gate_) setenv("CORVANE_ALLOW_PICKLE_SESSIONS", saved_gate_->c_str(), 1);
        MySQLFixture::TearDown();
    }
    /// The stored column of one key, as text.
    std::string stored(const std::string& key) {
        // The key is looked up without a session id, which is enough as long as a test uses a
        // single session.
        auto rows = query("SELECT `value` FROM `%S`.session_variable_blob WHERE `key`=%s", {key});
        EXPECT_EQ(rows.size(), 1u) << key;
        const auto& b = rows.at(0)["value"].get_binary();
        return std::string(b.begin(), b.end());
    }
    // Inserts the column exactly as given; a null raw becomes SQL NULL. The commit is needed
    // because storage_ reads over another connection.
    void store_raw(const std::string& key, dbtidy::Param raw) {
        dbtidy::Access::insert_one(*admin_,
                                   "INSERT INTO `" + schema_ +
                                       "`.session_variable_blob(`key`, `value`, session_state_id) VALUES(%s, %s, %s)",
                                   {key, raw, db_session_id_});
        admin_->commit();
    }

    std::string db_session_id_;
    // Empty if the variable was not set when the test began.
    std::optional<std::string> saved_gate_;
};

TEST_F(Variables, EveryKindRoundTripsInItsStoredForm) {
    // 57 bytes give 57 / 3 * 4 = 76 base64 characters, one full line, and the stored text adds a
    // line feed. Reading returns that text and not the bytes, hence the separate read_back in
    // Case.
    Value bytes57 = Value::binary(Bytes::container_type(57, 0xfb));
    struct Case {
        const char* key;
        Value value;
        const char* stored;
        Value read_back;
    } cases[] = {
        {"none", nullptr, "j:null", nullptr},
        {"flag", true, "j:true", true},
        {"int", -7, "j:-7", -7},
        {"big", std::uint64_t(18446744073709551615ull), "j:18446744073709551615", std::uint64_t(18446744073709551615ull)},
        {"double", 2.5, "j:2.5", 2.5},
        {"tiny", 1e-7, "j:1e-07", 1e-7},
        {"inf", -std::numeric_limits<double>::infinity(), "j:-Infinity", -std::numeric_limits<double>::infinity()},
        {"text", "Zo\xc3\xab \xf0\x9f\x98\x80 \"q\"", R"(j:"Zo\u00eb \ud83d\ude00 \"q\"")", "Zo\xc3\xab \xf0\x9f\x98\x80 \"q\""},
        {"afterLoginUrl", "/home?x=1&y=%20", R"(j:"/home?x=1&y=%20")", "/home?x=1&y=%20"},
        {"bytes", bytes57, R"(j:"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7\n")",
         "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7\n"},
        {"list", Value::parse(R"([1, [2.0, "x"], {}])"), R"(j:[1, [2.0, "x"], {}])", Value::parse(R"([1, [2.0, "x"], {}])")},
        {"map", Value::parse(R"({"z": 1, "a": {"k": null}})"), R"(j:{"z": 1, "a": {"k": null}})",
         Value::parse(R"({"z": 1, "a": {"k": null}})")},
    };
    // All values are set before the first is read, so a write that hit another key's row would
    // show.
    for (const auto& c : cases) storage_->set_variable(db_session_id_, c.key, c.value);
    for (const auto& c : cases) {
        EXPECT_EQ(stored(c.key), c.stored) << c.key;
        EXPECT_EQ(storage_->get_variable(db_session_id_, c.key), c.read_back) << c.key;
    }
    // NaN is not equal to itself, so it cannot go through the EXPECT_EQ loop above.
    storage_->set_variable(db_session_id_, "nan", std::nan(""));
    Value got = storage_->get_variable(db_session_id_, "nan");
    EXPECT_TRUE(std::isnan(got.get<double>()));
    // An unknown key and an unknown session both read as null, just like a stored "j:null"; a
    // caller cannot tell them apart by the value.
    EXPECT_TRUE(storage_->get_variable(db_session_id_, "never set").is_null());
    EXPECT_TRUE(storage_->get_variable("999", "text").is_null());
}

TEST_F(Variables, SettingAgainRewritesTheOneRow) {
    storage_->set_variable(db_session_id_, "_corvane_token_validated", false);
    auto first = query("SELECT update_time FROM `%S`.session_variable_blob").at(0)["update_time"];
    storage_->set_variable(db_session_id_, "_corvane_token_validated", true);
    EXPECT_EQ(count("session_variable_blob"), 1);
    EXPECT_EQ(storage_->get_variable(db_session_id_, "_corvane_token_validated"), true);
    EXPECT_FALSE(first.is_null());
    // A value that cannot be stored fails before any access and changes nothing.
    EXPECT_THROW(storage_->set_variable(db_session_id_, "_corvane_token_validated", Value(Value::value_t::discarded)),
                 TypeError);
    EXPECT_EQ(storage_->get_variable(db_session_id_, "_corvane_token_validated"), true);
}

TEST_F(Variables, BadStoredValuesFailTheRead) {
    // SQL NULL in the column is an error, whereas the JSON text "j:null" is an ordinary value.
    store_raw("null", nullptr);
    store_raw("broken", "j:{not json");
    // The byte 0xff occurs nowhere in valid UTF-8, so this fails as a decoding error and not as a
    // JSON one.
    store_raw("utf8", Bytes(std::vector<std::uint8_t>{'j', ':', '"', 0xff, '"'}));
    EXPECT_THROW(storage_->get_variable(db_session_id_, "null"), TypeError);
    EXPECT_THROW(storage_->get_variable(db_session_id_, "broken"), JSONDecodeError);
    EXPECT_THROW(storage_->get_variable(db_session_id_, "utf8"), UnicodeDecodeError);
}

// {"a": [1, 2], "b": [1, 2]} and a call of os.system, as legacy values.
constexpr const char* legacy_plain = "gASVFwAAAAAAAAB9lCiMAWGUXZQoSwFLAmWMAWKUaAJ1Lg==\n";
constexpr const char* legacy_call = "Y29zCnN5c3RlbQooUydlY2hvIGhpJwp0Ui4=\n";

TEST_F(Variables, LegacyValuesAreReadOnlyBehindTheGate) {
    store_raw("old", legacy_plain);
    EXPECT_THROW(storage_->get_variable(db_session_id_, "old"), ValueError);
    // The gate opens after the storage was built and has already refused a read, so its state must
    // be looked up anew and not remembered.
    setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "1", 1);
    EXPECT_EQ(storage_->get_variable(db_session_id_, "old"), Value::parse(R"({"a": [1, 2], "b": [1, 2]})"));
    store_raw("evil", legacy_call);
    // The open gate admits plain data; a value that asks for a function call is refused all the
    // same.
    EXPECT_THROW(storage_->get_variable(db_session_id_, "evil"), ValueError);
    EXPECT_EQ(stored("old"), legacy_plain);  // reading never rewrites
}

TEST_F(Variables, MigrationRewritesLegacyRowsInOneTransaction) {
    EXPECT_EQ(storage_->migrate_legacy_variables(), 0u);
    storage_->set_variable(db_session_id_, "new", "kept");
    store_raw("old", legacy_plain);
    store_raw("evil", legacy_call);
    // The failing row undoes the rewrite of the good one.
    EXPECT_THROW(storage_->migrate_legacy_variables(), ValueError);
    EXPECT_EQ(stored("old"), legacy_plain);
    admin_->execute_script("DELETE FROM `" + schema_ + "`.session_variable_blob WHERE `key`='evil'");
    // Makes the deletion visible to the storage's own connection before the next migration runs.
    admin_->commit();
    EXPECT_EQ(storage_->migrate_legacy_variables(), 1u);  // the gate is shut: migration does not ask it
    EXPECT_EQ(stored("old"), R"(j:{"a": [1, 2], "b": [1, 2]})");
    EXPECT_EQ(stored("new"), R"(j:"kept")");
    // The result counts rewritten rows. "new" was already in the "j:" form and never counted, and
    // now "old" is too, so a repeated run finds nothing to do.
    EXPECT_EQ(storage_->migrate_legacy_variables(), 0u);
}

}  // namespace
}  // namespace corvane
