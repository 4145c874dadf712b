// A small session-host application for the browser-side tests and the hostile-client
// benchmarks: SimpleSessionHost's calls over memory, one known user ("ann", password
// "secret") and one trivial plain function.
//
//     corvane_session_server [--host 127.0.0.1] [--port P]
#include <corvane/marks.hpp>
#include <corvane/session/simple_session_host.hpp>

#include <iostream>
#include <string>

class SessionApp : public corvane::WebSocketRPCServerProtocol, public corvane::SimpleSessionHost {
public:
    double add(double a, double b) { return a + b; }
};

CORVANE_CLASS(SessionApp);
CORVANE_METHOD(SessionApp, add, "a", "b");

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--host") host = argv[i + 1];
        else if (name == "--port") port = std::stoi(argv[i + 1]);
        else {
            std::cerr << "usage: corvane_session_server [--host H] [--port P]\n";
            return 2;
        }
    }
    try {
        SessionApp app;
        app.add_user("ann", "secret", "ann@example.com", "Ann");
        app.run(host, port);
    } catch (const std::exception& e) {
        std::cerr << "corvane_session_server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
