/*
 * Keeps one process-wide table of named loggers that all write through a single distributing sink.
 * Asking for a name creates its logger at the current level or returns the one made before. The
 * registry's mutex guards the table and the level, while sinks are added and removed under the
 * distributing sink's own lock.
 */
#include <corvane/log.hpp>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>

namespace corvane::log {
namespace {

// Every logger shares one distributing sink, so sinks added later reach loggers made earlier.
struct Registry {
    std::mutex mutex;
    // Members are initialised in declaration order; declared after `sinks`, this pointer would be
    // reset to null once `make_sinks()` had set it.
    std::shared_ptr<spdlog::sinks::sink> default_sink;  // before `sinks`, which sets it
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = make_sinks();
    // `std::less<>` lets `find` take a string_view without building a string.
    std::map<std::string, Logger, std::less<>> loggers;
    spdlog::level::level_enum level = spdlog::level::info;

    std::shared_ptr<spdlog::sinks::dist_sink_mt> make_sinks() {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        default_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        default_sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
        dist->add_sink(default_sink);
        return dist;
    }
};

Registry& registry() {
    // Built on first use, so loggers can be requested while other static objects are still being
    // initialised.
    static Registry r;
    return r;
}

}  // namespace

Logger get(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks);
    logger->set_level(r.level);
    r.loggers.emplace(std::string(name), logger);
    return logger;
}

Logger root() {
    static const Logger logger = get("root");
    return logger;
}

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Stored as well as applied, so loggers created later start at this level too.
    r.level = level;
    for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

void remove_default_sink() { remove_sink(registry().default_sink); }

}  // namespace corvane::log
