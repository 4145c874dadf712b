// The server the session tests (tests/browser/sessions.test.mjs) start: session hosts as an
// application writes them, served with `run`.
//   --app memory   SessionHost over the in-memory storage; "ann" logs in with "pw"
//   --app mysql    SessionHost over MySQL (CORVANE_TEST_MYSQL_*) in the schema --schema,
//                  created at start and dropped at the end
//   --app simple   SimpleSessionHost; mail settings from CORVANE_EMAIL_* and the rest of
//                  set_email_config's variables
//   --app tuned    the same class, started on an object of an unmarked subclass that adds
//                  the user "tuned" with the password "pw" to the store
// The two SessionHost applications also offer "Probe.<name>" calls that read and age the
// stored session record, so a test can let an hour pass without waiting for it.
#include <corvane/dbtidy.hpp>
#include <corvane/ddl_script.hpp>
#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>
#include <corvane/session/session_host.hpp>
#include <corvane/session/simple_session_host.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

using corvane::Value;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Value mysql_config(const std::string& database = "") {
    Value config = {{"host", env("CORVANE_TEST_MYSQL_HOST")},
                    {"port", std::stoi(env("CORVANE_TEST_MYSQL_PORT"))},
                    {"user", env("CORVANE_TEST_MYSQL_USER")},
                    {"password", env("CORVANE_TEST_MYSQL_PASSWORD")}};
    if (!database.empty()) config["database"] = database;
    return config;
}

std::string schema;  // of the MySQL application

// What both SessionHost applications offer the tests besides the session calls.
class Probe {
public:
    explicit Probe(corvane::SessionHost& host) : host_(host) {}

    /// The stored session record's "expiry_time" (none: the session does not expire).
    Value expiry(const std::string& sessionid) {
        auto record = host_._get_backend()->get_session(sessionid);
        return record ? record->value("expiry_time", Value()) : Value("no record");
    }
    /// An hour goes by: a session that expires has expired now.
    void pass_an_hour(const std::string& sessionid) {
        if (expiry(sessionid).is_null()) return;
        auto past = corvane::dbtidy::DateTime::from_time_point(std::chrono::system_clock::now() -
                                                                std::chrono::seconds(1));
        host_._get_backend()->update_expiry(sessionid, past);
    }

private:
    corvane::SessionHost& host_;
};

class MemoryApp : public corvane::WebSocketRPCServerProtocol, public corvane::SessionHost {
public:
    bool _authenticate_user(const std::string& username, const std::string& password) override {
        return username == "ann" && password == "pw";
    }
    Value sessionExpiry(std::string sessionid) { return Probe(*this).expiry(sessionid); }
    void passAnHour(std::string sessionid) { Probe(*this).pass_an_hour(sessionid); }
};

class MySQLApp : public corvane::WebSocketRPCServerProtocol, public corvane::SessionHost {
public:
    MySQLApp() : SessionHost(corvane::SessionHostOptions{.db_config = mysql_config(schema), .use_schema_name = schema}) {}
    Value sessionExpiry(std::string sessionid) { return Probe(*this).expiry(sessionid); }
    void passAnHour(std::string sessionid) { Probe(*this).pass_an_hour(sessionid); }
};

class SimpleApp : public corvane::WebSocketRPCServerProtocol, public corvane::SimpleSessionHost {
public:
    SimpleApp() { set_email_config(); }
};

// Derived only to set the starting object up; not marked itself.
class TunedApp : public SimpleApp {
public:
    TunedApp() { add_user("tuned", "pw", "tuned@site.test"); }
};

}  // namespace

CORVANE_CLASS(MemoryApp);
CORVANE_METHOD(MemoryApp, sessionExpiry, "sessionid");
CORVANE_METHOD(MemoryApp, passAnHour, "sessionid");
CORVANE_CLASS(MySQLApp);
CORVANE_METHOD(MySQLApp, sessionExpiry, "sessionid");
CORVANE_METHOD(MySQLApp, passAnHour, "sessionid");
CORVANE_CLASS(SimpleApp);

namespace {

struct Args {
    std::string host = "127.0.0.1", app;
    int port = 0;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--host") a.host = value;
        else if (name == "--port") a.port = std::stoi(value);
        else if (name == "--app") a.app = value;
        else if (name == "--schema") schema = value;
        else throw std::invalid_argument("unknown option " + name);
    }
    return a;
}

// The schema of the MySQL application, for the life of the server.
struct Schema {
    Schema() {
        admin = corvane::dbtidy::Connection::create("mysqlconnector", mysql_config());
        admin->execute_script("DROP DATABASE IF EXISTS `" + schema + "`");
        admin->execute_script(corvane::generate_ddl_script(schema));
    }
    ~Schema() { admin->execute_script("DROP DATABASE IF EXISTS `" + schema + "`"); }
    std::unique_ptr<corvane::dbtidy::Connection> admin;
};

void serve(const Args& a) {
    if (a.app == "memory") return MemoryApp().run(a.host, a.port);
    if (a.app == "mysql") {
        Schema kept;
        return MySQLApp().run(a.host, a.port);
    }
    if (a.app == "simple") return SimpleApp().run(a.host, a.port);
    if (a.app == "tuned") return TunedApp().run(a.host, a.port);
    throw std::invalid_argument("unknown application " + a.app);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        serve(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "run raised: " << e.what() << std::endl;
        return 3;
    }
    return 0;
}
