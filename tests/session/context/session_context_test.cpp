/*
 * Checks how a session context picks its storage, how it follows the record of the token started
 * last, and which storage calls its methods turn into. Many tests start a token on a recording
 * storage, clear the recorded calls, act on the context, and then compare the calls or the stored
 * record. Login state, user, expiry and variables are expected to live in the storage and not in
 * the context, so tests with two contexts on one storage expect one to see what the other did.
 */
#include <corvane/session/session_context.hpp>

#include "session/context/recording_storage.hpp"
#include "support/log_capture.hpp"

#include <corvane/errors.hpp>
#include <corvane/session/storage/in_memory_session_storage.hpp>
#include <corvane/session/storage/mysql_session_storage.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

using test::RecordingStorage;
const std::string logger_name = "corvane.session.SessionContext";
// Sixty-four characters is the length validateNewSessionId() lets through. The tests start these
// tokens without having them issued first; start() does not insist on that.
const std::string token(64, 'a');
const std::string other_token(64, 'b');

dbtidy::DateTime seconds_from_now(int seconds) {
    return dbtidy::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}
// Writes the form start() parses, such as "2030-01-02 03:04:05": 19 characters and the terminator,
// which fit the buffer.
std::string expiry_text(int seconds_ahead) {
    auto t = seconds_from_now(seconds_ahead);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

/// A context over a recording in-memory storage.
struct Recorded {
    // Has to be declared before ctx, which is built from it.
    std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
    SessionContext ctx{storage};

    // The qualified call goes past the recorder, so looking at a record adds no line to the calls
    // under test. The token needs a record, since the optional is dereferenced unchecked.
    Value record(const std::string& t = token) { return *storage->InMemorySessionStorage::get_session(t); }
    /// Starts `t` and forgets the calls made so far.
    void started(const std::string& t = token) {
        ctx.start(t, std::nullopt, "tcp:127.0.0.1:50000");
        storage->clear();
    }
};

TEST(SessionContextConstruction, ChoosesItsStorage) {
    test::LogCapture log;
    SessionContext plain;
    EXPECT_NE(dynamic_cast<InMemorySessionStorage*>(plain._backend.get()), nullptr);
    EXPECT_EQ(plain.use_schema_name, "brenholt");
    EXPECT_FALSE(plain.db_config);
    EXPECT_FALSE(plain.Connector);
    EXPECT_NE(SessionContext()._backend, plain._backend) << "each context gets a fresh in-memory storage";
    // Takes the front line because the temporary context above has added lines of its own by now.
    EXPECT_EQ(log.texts(logger_name, spdlog::level::debug).front(), "SessionContext __init__ called");

    auto backend = std::make_shared<InMemorySessionStorage>();
    // A backend that is passed in wins over the configuration: the map is not kept in db_config
    // and no connector is chosen.
    SessionContext given(Value{{"host", "127.0.0.1"}}, "odd name!", backend);
    EXPECT_EQ(given._backend, backend);
    EXPECT_EQ(given.use_schema_name, "odd name!") << "a passed-in backend leaves the name alone";
    EXPECT_FALSE(given.db_config);
    EXPECT_FALSE(given.Connector);

    // Without a backend the name goes through the schema name rule, which drops the space and the
    // "!".
    EXPECT_EQ(SessionContext(std::nullopt, "my schema!").use_schema_name, "myschema");

    // An empty map is a configuration too: it chooses MySQL (and opens no connection yet).
    SessionContext mysql(Value::object());
    EXPECT_NE(dynamic_cast<MySQLSessionStorage*>(mysql._backend.get()), nullptr);
    EXPECT_EQ(mysql.Connector, "mysqlconnector");
    EXPECT_EQ(mysql.db_config, Value::object());

    EXPECT_THROW(SessionContext(Value("not a map")), TypeError);
}

TEST(SessionContextConstruction, SchemaNameRule) {
    // Characters other than ASCII letters, digits, "_" and "-" are dropped, and a name with
    // nothing left becomes "brenholt". Both bytes of a UTF-8 accented letter go, so the fourth
    // case keeps "caf" and "_x-1" and closes the gap.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a b!", "ab"},          {"", "brenholt"},    {" !", "brenholt"},        {"caf\xc3\xa9_x-1", "caf_x-1"},
        {"\xc3\x84\xc3\x96", "brenholt"}, {"Mixed_Case-9", "Mixed_Case-9"}, {"x;DROP`y", "xDROPy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SessionContext::_sanitize_schema_name(in), out) << in;
}

TEST(SessionContextBeforeStart, TouchesNoStorage) {
    Recorded r;
    test::LogCapture log;
    r.ctx.login(nullptr);
    r.ctx.loggedOff();
    r.ctx.updateExpiry(nullptr, seconds_from_now(60));
    r.ctx.updateUsername(nullptr, "ann");
    r.ctx.updateIPaddress(nullptr, "tcp", "h", "1");
    r.ctx.openConnection(nullptr);
    r.ctx.set(nullptr, "k", 1);
    EXPECT_FALSE(r.ctx.isLoggedIn());
    EXPECT_FALSE(r.ctx.isPermittedToPerform("edit"));
    EXPECT_TRUE(r.ctx.get("k").is_null());
    EXPECT_FALSE(r.ctx.getCurrentUser());
    // Even without a session there is a profile object: a null user name and an empty function
    // list.
    EXPECT_EQ(r.ctx.getUserProfile(), Value({{"username", nullptr}, {"functions", Value::array()}}));
    EXPECT_TRUE(r.ctx.getCurrentUsersFirst().is_null());
    r.ctx.stop();
    EXPECT_FALSE(r.ctx.getSessionId());
    EXPECT_FALSE(r.ctx.getDbSessionId());
    EXPECT_EQ(r.storage->calls(), std::vector<std::string>{});
    auto lines = log.texts(logger_name, spdlog::level::debug);
    // There are two profile lines for one direct call, because getCurrentUsersFirst() reads its
    // value through getUserProfile(). stop() logs its line although it marks nothing closed, while
    // login() and loggedOff() log nothing before a start.
    EXPECT_EQ(lines, (std::vector<std::string>{"getUserProfile: username=None", "getUserProfile: username=None",
                                               "SessionContext: stop"}));
}

TEST(SessionContextStart, PassesExpiryAndPeerPieces) {
    struct Case {
        OptionalText expiry;
        std::string peer;
        std::string call;  // after "start_session <token> "
    };
    // In the third case the day does not exist, so the expiry is "-", and the empty peer gives a
    // present but empty host with no type and no port: "-", two spaces, "- -". In the fourth the
    // seconds are missing, and "tcp:::1:8080" splits into "tcp" and two empty pieces, so the line
    // ends in "tcp" and a space.
    const std::vector<Case> cases{
        {"2030-01-02 03:04:05", "tcp:127.0.0.1:50000", "2030-01-02T03:04:05 127.0.0.1 tcp 50000"},
        {std::nullopt, "tcp:127.0.0.1", "- 127.0.0.1 tcp -"},
        {"2030-02-30 03:04:05", "", "- " " - -"},
        {"2030-01-02 03:04", "tcp:::1:8080", "- " " tcp "},
    };
    for (const auto& c : cases) {
        Recorded r;
        test::LogCapture log;
        r.ctx.start(token, c.expiry, c.peer);
        auto calls = r.storage->calls();
        ASSERT_EQ(calls.size(), 2u) << c.peer;
        // The lookup has to come before start_session, which stores the new expiry; afterwards an
        // expired login could no longer be recognised.
        EXPECT_EQ(calls[0], "get_session " + token) << "the expiry check comes first";
        EXPECT_EQ(calls[1], "start_session " + token + " " + c.call) << c.peer;
        EXPECT_EQ(r.ctx.getSessionId(), token);
        // The storage is new in each round, so its first record has the id "1".
        EXPECT_EQ(r.ctx.getDbSessionId(), "1");
        EXPECT_EQ(log.texts(logger_name, spdlog::level::debug),
                  std::vector<std::string>{"Session started/resumed. DbSessionId: 1"});
    }
}

TEST(SessionContextStart, LastStartWinsAndAFailedStartKeepsTheOldRecordId) {
    struct Failing : RecordingStorage {
        std::string start_session(const std::string& id, const Expiry& e, const OptionalText& h,
                                  const OptionalText& t, const OptionalText& p) override {
            // Throws before the base is reached, so the second token gets no record.
            if (id == other_token) throw RuntimeError("storage down");
            return RecordingStorage::start_session(id, e, h, t, p);
        }
    };
    auto storage = std::make_shared<Failing>();
    SessionContext ctx(storage);
    ctx.start(token, std::nullopt, "tcp:h:1");
    ctx.set(nullptr, "k", "first");
    EXPECT_THROW(ctx.start(other_token, std::nullopt, "tcp:h:1"), RuntimeError);
    // The token is replaced before the storage is asked, the record id only after it has answered.
    // A failed start therefore leaves the new token beside the old record id.
    EXPECT_EQ(ctx.getSessionId(), other_token);
    EXPECT_EQ(ctx.getDbSessionId(), "1");
    // Starting the first token again finds its existing record, and the variable with it.
    ctx.start(token, std::nullopt, "tcp:h:1");
    EXPECT_EQ(ctx.get("k"), "first");
}

TEST(SessionContextLogin, FollowsTheStoredRecord) {
    struct Case {
        bool logged_in;
        std::optional<int> expiry_seconds;  // from now; none: no expiry
        bool expected;
    };
    const std::vector<Case> cases{
        {true, std::nullopt, true}, {true, 3600, true},  {true, -1, false},
        {true, 0, false},           {false, std::nullopt, false}, {false, 3600, false},
    };
    for (const auto& c : cases) {
        Recorded r;
        r.started();
        if (c.logged_in) r.ctx.login(nullptr);
        // The record was started without expiry, so skipping this step leaves it without one. An
        // offset of 0 has already been reached when isLoggedIn() compares, hence the false for it.
        if (c.expiry_seconds) r.ctx.updateExpiry(nullptr, seconds_from_now(*c.expiry_seconds));
        // Drops the calls of the set-up, so that what is compared below comes from isLoggedIn()
        // alone.
        r.storage->clear();
        EXPECT_EQ(r.ctx.isLoggedIn(), c.expected) << c.logged_in << " " << c.expiry_seconds.value_or(9999);
        EXPECT_EQ(r.storage->calls(), std::vector<std::string>{"get_session " + token}) << "one lookup, no cache";
    }
}

TEST(SessionContextLogin, LoginAndLogoutAreSeenByEveryContextOfTheToken) {
    auto storage = std::make_shared<InMemorySessionStorage>();
    SessionContext a(storage), b(storage);
    // Both contexts start the same token on one storage and so share one record. A login flag kept
    // inside a context would go stale as soon as the other one changed it.
    a.start(token, expiry_text(3600), "tcp:h:1");
    b.start(token, expiry_text(3600), "tcp:h:2");
    a.login(nullptr);
    EXPECT_TRUE(b.isLoggedIn());
    b.loggedOff();
    EXPECT_FALSE(a.isLoggedIn());
}

TEST(SessionContextLogin, ReopeningAnExpiredLoginLogsItOut) {
    struct Case {
        std::optional<int> expiry_seconds;
        bool still_logged_in, expires;
    };
    // With -5 the start finds an expired login, logs it out and then stores the new expiry, so the
    // record has an expiry but no login. With 3600 the login survives and is extended. Without
    // expiry the login survives and the hour passed to start() is not stored.
    for (const Case c : {Case{-5, false, true}, Case{3600, true, true}, Case{std::nullopt, true, false}}) {
        Recorded r;
        r.started();
        r.ctx.updateUsername(nullptr, "ann");
        r.ctx.login(nullptr);
        // Both branches need a common type, so the absent case is written as an empty Expiry.
        r.ctx.updateExpiry(nullptr, c.expiry_seconds ? seconds_from_now(*c.expiry_seconds) : SessionStorageBackend::Expiry{});
        // Every start moves the expiry an hour ahead, as the session host does; a login
        // without expiry (made with "remember") keeps having none.
        r.ctx.start(token, expiry_text(3600), "tcp:127.0.0.1:50001");
        EXPECT_EQ(r.ctx.isLoggedIn(), c.still_logged_in) << c.expiry_seconds.value_or(9999);
        EXPECT_EQ(r.record()["expiry_time"].is_string(), c.expires) << c.expiry_seconds.value_or(9999);
        // The stored flag is a number, 1 or 0, and not a boolean.
        EXPECT_EQ(r.record()["is_loggedIn"], c.still_logged_in ? 1 : 0);
        EXPECT_EQ(r.ctx.getCurrentUser(), "ann") << "logging out keeps the user";
    }
}

TEST(SessionContextRecord, UpdatesReachTheStartedRecord) {
    Recorded r;
    r.started();
    r.ctx.updateExpiry(nullptr, dbtidy::DateTime{2031, 5, 6, 7, 8, 9});
    EXPECT_EQ(r.record()["expiry_time"], "2031-05-06T07:08:09");
    r.ctx.updateExpiry(nullptr, std::nullopt);
    EXPECT_TRUE(r.record()["expiry_time"].is_null());
    r.ctx.updateIPaddress(nullptr, "tls", "10.0.0.1", std::nullopt);
    EXPECT_EQ(r.record()["host_type"], "tls");
    EXPECT_EQ(r.record()["host"], "10.0.0.1");
    EXPECT_TRUE(r.record()["port"].is_null());
    r.ctx.stop();
    // The second stop is passed on to the storage like the first: the context keeps its token
    // after stop(), which is also why openConnection() can reopen the record.
    r.ctx.stop();
    EXPECT_EQ(r.record()["is_closed"], 1);
    r.ctx.openConnection(nullptr);
    EXPECT_EQ(r.record()["is_closed"], 0);
    // The lookups made by record() are missing from this list, as they bypass the recorder.
    EXPECT_EQ(r.storage->calls(),
              (std::vector<std::string>{"update_expiry " + token + " 2031-05-06T07:08:09", "update_expiry " + token + " -",
                                        "update_ip_address " + token + " tls 10.0.0.1 -", "mark_closed " + token,
                                        "mark_closed " + token, "mark_opened " + token}));
}

TEST(SessionContextRecord, DestructionStopsTheSession) {
    auto storage = std::make_shared<RecordingStorage>();
    test::LogCapture log;
    { SessionContext never_started(storage); }
    EXPECT_EQ(storage->calls(), std::vector<std::string>{});
    // The destructor logs a line of its own and then goes through stop(), which makes no storage
    // call when no token was started.
    EXPECT_EQ(log.texts(logger_name, spdlog::level::debug),
              (std::vector<std::string>{"SessionContext __init__ called", "SessionContext: del", "SessionContext: stop"}));
    {
        SessionContext started(storage);
        started.start(token, std::nullopt, "tcp:h:1");
        storage->clear();
    }
    // The calls of start() were cleared, so the one left comes from leaving the scope.
    EXPECT_EQ(storage->calls(), std::vector<std::string>{"mark_closed " + token});

    // A storage whose closing fails. A direct stop() passes the error to its caller, but the
    // destructor has to keep it in, since an exception leaving a destructor ends the program.
    struct Broken : InMemorySessionStorage {
        void mark_closed(const std::string&) override { throw RuntimeError("gone"); }
    };
    auto broken = std::make_shared<Broken>();
    auto ctx = std::make_unique<SessionContext>(broken);
    ctx->start(token, std::nullopt, "tcp:h:1");
    EXPECT_THROW(ctx->stop(), RuntimeError);
    EXPECT_NO_THROW(ctx.reset());
}

TEST(SessionContextTokens, OnlyIssuedTokensOfTheRightLengthPass) {
    Recorded r;
    auto issued = r.ctx.generateSessionId();
    EXPECT_EQ(issued.size(), 64u);
    // Removes the line of generateSessionId(), so that the empty list below speaks for the three
    // bad lengths.
    r.storage->clear();
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a')})
        EXPECT_FALSE(r.ctx.validateNewSessionId(bad)) << bad.size();
    EXPECT_EQ(r.storage->calls(), std::vector<std::string>{}) << "a wrong length never reaches the storage";
    EXPECT_FALSE(r.ctx.validateNewSessionId(token)) << "never issued";
    EXPECT_TRUE(r.ctx.validateNewSessionId(issued));
    // The successful check before this one consumed the token, so the same text is refused the
    // second time.
    EXPECT_FALSE(r.ctx.validateNewSessionId(issued)) << "used up";
}

TEST(SessionContextLog, NamesSessionsByRecordIdNeverByToken) {
    Recorded r;
    test::LogCapture log;
    r.ctx.start(token, expiry_text(60), "tcp:127.0.0.1:5");
    r.ctx.updateUsername(nullptr, "ann");
    r.ctx.login(nullptr);
    r.ctx.getUserProfile();
    r.ctx.loggedOff();
    r.ctx.stop();
    // The session lines carry the record id, which is 1 for the first record of this storage; the
    // profile line carries the user name.
    EXPECT_EQ(log.texts(logger_name, spdlog::level::debug),
              (std::vector<std::string>{"Session started/resumed. DbSessionId: 1", "login: 1",
                                        "getUserProfile: username=ann", "logging off: 1", "SessionContext: stop"}));
    // No logger or level is picked here, unlike in the comparison above.
    for (const auto& line : log.records()) EXPECT_EQ(line.text.find(token), std::string::npos) << line.text;
}

TEST(SessionContextVariables, BelongToTheRecordLastStarted) {
    auto storage = std::make_shared<InMemorySessionStorage>();
    SessionContext ctx(storage);
    ctx.start(token, std::nullopt, "tcp:h:1");
    ctx.set(nullptr, "afterLoginUrl", "/home");
    ctx.set(nullptr, "_corvane_token_validated", true);
    EXPECT_EQ(ctx.get("afterLoginUrl"), "/home");
    EXPECT_EQ(ctx.get("_corvane_token_validated"), true);
    EXPECT_TRUE(ctx.get("loginPageUrl").is_null());

    // The same context moves on to another record. The value set under the first token must
    // neither show here nor be overwritten by the set that follows.
    ctx.start(other_token, std::nullopt, "tcp:h:1");
    EXPECT_TRUE(ctx.get("afterLoginUrl").is_null());
    ctx.set(nullptr, "afterLoginUrl", "/other");

    // Another connection that starts the first token finds its variables.
    SessionContext again(storage);
    again.start(token, std::nullopt, "tcp:h:2");
    EXPECT_EQ(again.get("afterLoginUrl"), "/home");
}

TEST(SessionContextUser, CurrentUserAndProfile) {
    Recorded r;
    r.started();
    EXPECT_FALSE(r.ctx.getCurrentUser());
    const Value bare{{"username", nullptr}, {"functions", Value::array()}};
    EXPECT_EQ(r.ctx.getUserProfile(), bare);
    // One lookup comes from getCurrentUser() and one from getUserProfile().
    EXPECT_EQ(r.storage->calls(), (std::vector<std::string>{"get_session " + token, "get_session " + token}))
        << "no user: the profile is not asked for";

    r.ctx.updateUsername(nullptr, "ann");
    // The session names a user the storage has no account for yet, so the profile carries the name
    // and an empty function list, and asking for a further field gives null.
    EXPECT_EQ(r.ctx.getUserProfile(), Value({{"username", "ann"}, {"functions", Value::array()}}));
    EXPECT_TRUE(r.ctx.getCurrentUsersSmallImage().is_null());

    r.storage->create_user("ann", "$2b$12$hash", "ann@example.org", "Ann");
    r.storage->update_user_profile("ann", {.first = "Ann", .sm_img = "s.png", .lg_img = "l.png"});
    auto profile = r.ctx.getUserProfile();
    EXPECT_EQ(profile["username"], "ann");
    // The key order is part of the result: the stored fields come first, beginning with "id", and
    // the function list is appended at the end.
    EXPECT_EQ(profile.items().begin().key(), "id");
    EXPECT_EQ(std::prev(profile.end()).key(), "functions");
    EXPECT_EQ(profile["functions"], Value::array());
    EXPECT_EQ(r.ctx.getCurrentUsersFirst(), "Ann");
    EXPECT_EQ(r.ctx.getCurrentUsersSmallImage(), "s.png");
    EXPECT_EQ(r.ctx.getCurrentUsersLargeImage(), "l.png");

    r.ctx.login(nullptr);
    r.ctx.loggedOff();
    EXPECT_EQ(r.ctx.getCurrentUser(), "ann") << "the user outlives the login";
}

class Granting : public SessionContext {
public:
    using SessionContext::SessionContext;
    // A derived context grants functions through this hook, which both isPermittedToPerform() and
    // getUserProfile() read. With fail set it throws, and the permission check is expected to turn
    // that into a refusal instead of passing it on.
    FunctionList getCurrentUsersFunctions() override {
        if (fail) throw ValueError("hook broken");
        return {"edit"};
    }
    bool fail = false;
};

TEST(SessionContextPermissions, OnlyGrantedActionsOfALiveLogin) {
    struct Case {
        bool logged_in;
        int expiry_seconds;
        std::string action;
        bool fail;
        bool expected;
    };
    const std::vector<Case> cases{
        {true, 3600, "edit", false, true},  {true, 3600, "delete", false, false}, {true, 3600, "", false, false},
        {false, 3600, "edit", false, false}, {true, -1, "edit", false, false},     {true, 3600, "edit", true, false},
    };
    for (const auto& c : cases) {
        // Built without arguments, so each case has an in-memory storage of its own and no login
        // carries over to the next.
        Granting ctx;
        ctx.start(token, std::nullopt, "tcp:h:1");
        if (c.logged_in) ctx.login(nullptr);
        ctx.updateExpiry(nullptr, seconds_from_now(c.expiry_seconds));
        ctx.fail = c.fail;
        EXPECT_EQ(ctx.isPermittedToPerform(c.action), c.expected) << c.action << " " << c.logged_in;
    }

    Granting granting;
    granting.start(token, std::nullopt, "tcp:h:1");
    EXPECT_EQ(granting.getUserProfile()["functions"], Value({"edit"})) << "the override reaches the profile";

    SessionContext plain;
    plain.start(token, std::nullopt, "tcp:h:1");
    plain.login(nullptr);
    EXPECT_FALSE(plain.isPermittedToPerform("edit")) << "nothing is granted without an override";
}

TEST(SessionContextUser, ProfileUpdateNeedsALogin) {
    Recorded r;
    r.started();
    r.ctx.updateUsername(nullptr, "ann");
    r.storage->create_user("ann", "$2b$12$hash", "ann@example.org");
    r.storage->clear();
    try {
        r.ctx.updateUserProfile("A", "B", "C", "a@x.org", "S", "Lima", "PE", "15001", "L2", "s", "l");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "User not logged in");
    }
    // With position 0, rfind matches at the start of the text only, so this asks whether a line
    // begins with the operation's name.
    for (const auto& call : r.storage->calls()) EXPECT_NE(call.rfind("update_user_profile", 0), 0u);

    r.ctx.login(nullptr);
    r.storage->clear();
    auto result = r.ctx.updateUserProfile("A", std::nullopt, "C", "a@x.org", "S", "Lima", "PE", "15001",
                                          std::nullopt, "s", "l");
    EXPECT_EQ(result["zip"], "15001");
    EXPECT_EQ(result["fullname"], "A C");
    // The login check and the reading of the user name take one lookup each before the update. The
    // absent middle name and second line arrive as "-", and the full name is joined without a gap
    // for the former.
    EXPECT_EQ(r.storage->calls(),
              (std::vector<std::string>{"get_session " + token, "get_session " + token,
                                        "update_user_profile ann A - C a@x.org S Lima PE 15001 - s l"}));

    // A session without a user name passes the absent name on, and the storage refuses it.
    r.started("other");
    // This record is logged in but names no user, so the login check passes and the refusal comes
    // from the storage. The call is recorded all the same, because the recorder notes it before
    // the base throws.
    r.ctx.login(nullptr);
    r.storage->clear();
    try {
        r.ctx.updateUserProfile("A", "", "", "", "", "", "", "", "", "", "");
        ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "Argument 'username' has incorrect type (expected str, got NoneType)");
    }
    ASSERT_FALSE(r.storage->calls().empty());
    EXPECT_EQ(r.storage->calls().back().rfind("update_user_profile - A ", 0), 0u) << r.storage->calls().back();
}

TEST(SessionContextDatabase, RawConnectionsNeedAMySQLContext) {
    SessionContext memory;
    // Being given a database configuration is not enough: the backend in use decides, and here it
    // is in memory.
    SessionContext given(Value{{"host", "127.0.0.1"}}, "x", std::make_shared<InMemorySessionStorage>());
    for (SessionContext* ctx : {&memory, &given}) {
        try {
            ctx->createSessionDbConnection();
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "createSessionDbConnection() is only available when using MySQLSessionStorage.");
        }
        // Asking for the current connection gives null where creating one throws.
        EXPECT_EQ(ctx->_get_connection(), nullptr);
    }
}

TEST(SessionContextConcurrency, OverlappingStartsLeaveAMatchingPair) {
    auto storage = std::make_shared<InMemorySessionStorage>();
    SessionContext ctx(storage);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own token, sixty-four times "a" for thread 0 up to "h" for
            // thread 7, while they all share one context.
            const std::string mine(64, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) {
                ctx.start(mine, std::nullopt, "tcp:h:1");
                // These reads run while other threads replace the token and the record id, so they
                // exercise the reading side as well.
                ctx.isLoggedIn();
                (void)ctx.getDbSessionId();
            }
        });
    for (auto& th : threads) th.join();
    auto sid = ctx.getSessionId();
    auto db_id = ctx.getDbSessionId();
    ASSERT_TRUE(sid && db_id);
    // The record of the final token must carry the final record id. If two starts could interleave
    // their writes, the token of "b" might end up beside the record id of "c", and the two sides
    // would differ.
    EXPECT_EQ((*storage->get_session(*sid))["id"].dump(), *db_id);
}

}  // namespace
}  // namespace corvane
