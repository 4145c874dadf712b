// Uses the installed headers and library: a conversion, a logger, an error kind.
#include <corvane/convert.hpp>
#include <corvane/errors.hpp>
#include <corvane/log.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

int main() {
    using namespace std::chrono_literals;
    const corvane::Value v = corvane::to_value(std::vector<std::chrono::minutes>{7min, 26h + 5min});
    corvane::log::get("corvane.install_check")->info("converted {}", v.dump());
    const std::string text = corvane::describe(corvane::ValueError("checked"));
    // The sum 26h + 5min is 1565 minutes and is written as 26:05, so hours run past 23 instead of
    // wrapping into days; 7min gets leading zeros. Either mismatch makes the program exit with 1.
    if (v.dump() != R"(["00:07","26:05"])" || text != "ValueError: checked") {
        std::fprintf(stderr, "unexpected: %s / %s\n", v.dump().c_str(), text.c_str());
        return 1;
    }
    std::puts("install check: ok");
    return 0;
}
