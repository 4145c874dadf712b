// An application with accounts, for the browser-side tests: SimpleSessionHost's calls (session
// tokens, login, profile, registration, reset) with one user "ann" known from the start, and a
// function of its own that only a logged-in session may call.
//
//     corvane_accounts_server [--host 127.0.0.1] [--port P]
#include <corvane/marks.hpp>
#include <corvane/protocol.hpp>
#include <corvane/session/simple_session_host.hpp>

#include <iostream>
#include <stdexcept>
#include <string>

class Accounts : public corvane::WebSocketRPCServerProtocol, public corvane::SimpleSessionHost {
public:
    std::string secret() { return "only for logged-in users"; }
};

CORVANE_CLASS(Accounts);
CORVANE_METHOD(Accounts, secret).login_required();

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--host") host = argv[i + 1];
        else if (name == "--port") port = std::stoi(argv[i + 1]);
        else {
            std::cerr << "usage: corvane_accounts_server [--host H] [--port P]\n";
            return 2;
        }
    }
    try {
        Accounts app;
        app.add_user("ann", "ann's password", "ann@example.org", "Ann", "", "Lee");
        app.run(host, port);
    } catch (const std::exception& e) {
        std::cerr << "corvane_accounts_server: " << e.what() << '\n';
        return 1;
    }
}
