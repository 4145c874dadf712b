// A small calculator that browsers call over WebSocket: every mark in one place.
//
// Until the server is started here, this program builds one connection object as the server
// would for each browser and prints what a browser would see in the function listing.

#include <corvane/marks.hpp>

#include <iostream>
#include <memory>
#include <string>

class Calc : public corvane::WebSocketRPCServerProtocol {
public:
    int add(int a, int b) { return a + b; }
    corvane::Task<std::string> greet(std::string name) { co_return "Hello, " + name + "!"; }
    static double heavy(int n) {
        double sum = 0;
        for (int i = 1; i <= n; ++i) sum += 1.0 / i;
        return sum;
    }
    std::string status() { return "ok"; }
    std::string secret() { return "42"; }
    std::string edit(std::string x) { return "edited " + x; }
};

double scale(double x) { return x * 10; }

CORVANE_CLASS(Calc, corvane::require_auth);
CORVANE_METHOD(Calc, add, "a", "b").doc("Adds two numbers.");
CORVANE_METHOD(Calc, greet, "name").timeout(5);
CORVANE_METHOD(Calc, heavy, "n").cpu_bound();
CORVANE_METHOD(Calc, status).public_access();
CORVANE_METHOD(Calc, secret).login_required();
CORVANE_METHOD(Calc, edit, "x").permitted_to("edit");
CORVANE_FUNC(scale, "x");

int main() {
    auto calc = corvane::make_connection<Calc>();
    std::cout << calc->getPythonFunctionLibrary().dump(2) << '\n'
              << calc->getPythonFunctionLibraryHelp().dump(2) << '\n';
}
