// Captures the messages of every logger in memory, so tests can assert log lines word for word.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace tarnvale::test {

class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Makes a fresh capture the sink of every logger created from now on, with `filter` as
    // the level filter.
    static std::shared_ptr<LogCapture> install(std::string_view filter = "trace");

    // The message texts so far, without timestamp, level or target.
    std::vector<std::string> messages() const;
    std::size_t count(std::string_view message) const;
    // Waits until `message` has been logged exactly so.
    bool wait_for(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    mutable std::mutex lines_mutex_;
    std::vector<std::string> messages_;
};

}  // namespace tarnvale::test
