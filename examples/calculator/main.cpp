// A calculator that browsers call over WebSocket: the example application of the README.
#include <corvane/generator.hpp>
#include <corvane/marks.hpp>

#include <exception>
#include <iostream>
#include <string>

class Calc : public corvane::WebSocketRPCServerProtocol {
public:
    double add(double a, double b) { return a + b; }      // runs on the thread pool
    corvane::Task<std::string> greet(std::string name) {  // runs on the event loop
        co_return "Hello, " + name + "!";
    }
    corvane::Generator<int> count(int n) {  // streams one row per item
        for (int i = 0; i < n; ++i) co_yield i;
    }
    static double harmonic(int n) {  // runs in a worker process
        double sum = 0;
        for (int i = 1; i <= n; ++i) sum += 1.0 / i;
        return sum;
    }
};

CORVANE_CLASS(Calc);
CORVANE_METHOD(Calc, add, "a", "b").doc("Adds two numbers.");
CORVANE_METHOD(Calc, greet, "name").timeout(5);
CORVANE_METHOD(Calc, count, "n");
CORVANE_METHOD(Calc, harmonic, "n").cpu_bound();

int main() {
    try {
        Calc().run("127.0.0.1", 8080);  // serves until Ctrl-C or SIGTERM
    } catch (const std::exception& e) {
        // What keeps the server from starting, such as the port in use:
        // "bind: Address already in use [system:98 ...]".
        std::cerr << "calculator: " << e.what() << '\n';
        return 1;
    }
}
