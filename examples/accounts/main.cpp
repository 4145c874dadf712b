// The accounts example: logins, a guarded function, profiles and password resets, in one
// small program.
//
//     accounts [--host 127.0.0.1] [--port 8766] [--smtp-host HOST] [--smtp-port PORT]
//              [--db-host H] [--db-port P] [--db-user U] [--db-password PW] [--db-name NAME]
//
// By default the users live in memory (SimpleSessionHost): nothing to set up, nothing kept.
// Any --db-* option serves the same calls over SessionHost on MySQL instead: the program
// creates the session tables in the schema NAME (default "accounts") when they are missing,
// and several such processes on one database share their sessions.
//
// Reset mails go to the SMTP server given by --smtp-host/--smtp-port or CORVANE_EMAIL_SERVER
// and CORVANE_EMAIL_PORT; the login to it is CORVANE_EMAIL_USER and CORVANE_EMAIL_PASSWORD,
// the sender CORVANE_RESET_PASSWORD_EMAIL and the site in the link CORVANE_DOMAIN_NAME.
// CORVANE_USERS ("name:password:email,...") adds users at start in memory.
//
// Open examples/accounts/page/index.html in a browser to use it; the browser calls
// "SessionHost.<name>" for the session and the account, and "Accounts.secret", which only a
// logged-in session may call.

#include <corvane/dbtidy.hpp>
#include <corvane/ddl_script.hpp>
#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>
#include <corvane/session/session_host.hpp>
#include <corvane/session/simple_session_host.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The command line, read once in main before the first connection object is built.
struct Settings {
    std::optional<corvane::Value> db_config;  // none: users in memory
    std::string schema = "accounts";
    std::optional<std::string> smtp_host;
    std::optional<int> smtp_port;
};
Settings settings;

// Mail settings belong to each connection's object. Without any SMTP server named, the host
// is left unconfigured, so "SessionHost.forgotPassword" answers that mail is not set up
// instead of logging a warning on every connection.
void configure_mail(corvane::SessionHost& host) {
    if (!settings.smtp_host && !std::getenv("CORVANE_EMAIL_SERVER")) return;
    host.set_email_config(std::nullopt, std::nullopt, settings.smtp_host, settings.smtp_port);
}

}  // namespace

// The application's own functions, served in both modes under "Accounts.<name>".
class Accounts {
public:
    virtual ~Accounts() = default;
    std::string secret() { return "Only logged-in users read this."; }
};
CORVANE_CLASS(Accounts);
CORVANE_METHOD(Accounts, secret).login_required();  // refused to a session that is not logged in

// Users in memory, shared by the connections of this process.
class MemoryAccounts : public corvane::WebSocketRPCServerProtocol, public corvane::SimpleSessionHost, public Accounts {
public:
    MemoryAccounts() { configure_mail(*this); }
};
CORVANE_CLASS(MemoryAccounts);

// Users and sessions in MySQL, shared by every process on the database.
class MySQLAccounts : public corvane::WebSocketRPCServerProtocol, public corvane::SessionHost, public Accounts {
public:
    MySQLAccounts() : SessionHost({.db_config = settings.db_config, .use_schema_name = settings.schema}) {
        configure_mail(*this);
    }
};
CORVANE_CLASS(MySQLAccounts);

namespace {

int usage() {
    std::cerr << "usage: accounts [--host H] [--port P] [--smtp-host H] [--smtp-port P]\n"
                 "                [--db-host H] [--db-port P] [--db-user U] [--db-password PW] [--db-name NAME]\n";
    return 2;
}

// A --db-* option: sets its entry of the database settings.
bool read_db_option(std::string_view name, const std::string& value) {
    if (!name.starts_with("--db-")) return false;
    if (!settings.db_config) settings.db_config = corvane::Value{{"host", "127.0.0.1"}};
    auto& config = *settings.db_config;
    if (name == "--db-host") config["host"] = value;
    else if (name == "--db-port") config["port"] = std::stoi(value);
    else if (name == "--db-user") config["user"] = value;
    else if (name == "--db-password") config["password"] = value;
    else if (name == "--db-name") settings.schema = value;
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8766;
    if (argc % 2 == 0) return usage();
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string_view name = argv[i];
            const std::string value = argv[i + 1];
            if (name == "--host") host = value;
            else if (name == "--port") port = std::stoi(value);
            else if (name == "--smtp-host") settings.smtp_host = value;
            else if (name == "--smtp-port") settings.smtp_port = std::stoi(value);
            else if (!read_db_option(name, value)) return usage();
        }
        if (settings.db_config) {
            // The schema script is idempotent: it creates only what is missing.
            corvane::dbtidy::Connection::create("mysqlconnector", *settings.db_config)
                ->execute_script(corvane::generate_ddl_script(settings.schema));
            (*settings.db_config)["database"] = settings.schema;
            MySQLAccounts().run(host, port);
        } else {
            MemoryAccounts app;
            app.load_users_from_env();
            app.run(host, port);  // serves until Ctrl-C (SIGINT) or SIGTERM
        }
    } catch (const std::exception& e) {
        std::cerr << "accounts: " << e.what() << '\n';
        return 1;
    }
}
