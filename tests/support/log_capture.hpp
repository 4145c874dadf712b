#pragma once
// A sink that records every log line written through corvane's loggers, for exact checks.

#include <corvane/log.hpp>

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

struct LogRecord {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

/// Captures log lines while it lives; sets the level of every logger to debug meanwhile.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<CaptureSink>()) {
        log::set_level(level);
        log::add_sink(sink_);
    }
    ~LogCapture() {
        log::remove_sink(sink_);
        log::set_level(spdlog::level::info);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }
    /// Records of one logger at one level.
    std::vector<std::string> texts(const std::string& logger, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.logger == logger && r.level == level) out.push_back(r.text);
        return out;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace corvane::test
