/*
 * Stores each logged message as a string under a mutex of its own, which the readers also take, so
 * loggers and a waiting test can run on different threads.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "support/process.hpp"

namespace tarnvale::test {

std::shared_ptr<LogCapture> LogCapture::install(std::string_view filter) {
    auto capture = std::make_shared<LogCapture>();
    logging::install(filter, false, capture);
    return capture;
}

void LogCapture::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(lines_mutex_);
    // Copies the text, because the payload is only a view that need not outlive this call.
    messages_.emplace_back(msg.payload.data(), msg.payload.size());
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(lines_mutex_);
    return messages_;
}

std::size_t LogCapture::count(std::string_view message) const {
    std::lock_guard lock(lines_mutex_);
    return static_cast<std::size_t>(std::count(messages_.begin(), messages_.end(), message));
}

bool LogCapture::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
    // count takes the lock anew for each check, so logging can go on between checks.
    return wait_until(timeout, [&] { return count(message) > 0; });
}

}  // namespace tarnvale::test
