// Keeps every log line as "<level> <message>" for exact assertions.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

namespace tarnvale::mobile::test {

// `base_sink` holds `mutex_` while it calls `sink_it_`, so the readers take the same mutex and may
// run while other threads log.
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts lines equal to `line` in full, level included; a part of a line does not match.
    std::size_t count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

protected:
    // Uses the bare payload and no formatter, so no timestamp gets in the way of exact matches.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(fmt::format("{} {}", spdlog::level::to_string_view(msg.level), msg.payload));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

}  // namespace tarnvale::mobile::test
