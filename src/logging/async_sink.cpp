#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace tarnvale::logging {

AsyncSink::AsyncSink(int fd, std::size_t queue_bytes) : fd_(fd), queue_bytes_(queue_bytes) {
    writer_ = std::thread([this] { write_lines(); });
}

AsyncSink::~AsyncSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void AsyncSink::log(const spdlog::details::log_msg& msg) {
    {
        std::lock_guard lock(mutex_);
        // The formatter keeps state between lines, so it runs under the lock.
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (queued_bytes_ + line.size() > queue_bytes_) {
            ++unreported_drops_;
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue_.emplace_back(line.data(), line.size());
        queued_bytes_ += line.size();
    }
    wake_.notify_one();
}

void AsyncSink::flush() { drain(std::chrono::seconds(1)); }

bool AsyncSink::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_ && unreported_drops_ == 0; });
}

void AsyncSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void AsyncSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

void AsyncSink::write_lines() {
    // A reader that went away shows as EPIPE here rather than ending the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || unreported_drops_ > 0; });
        if (queue_.empty()) {
            if (unreported_drops_ == 0) return;  // stopping, and all is written
            // The queue has drained: say what it could not take.
            const auto text = fmt::format("{} log lines dropped: the log output did not keep up",
                                          std::exchange(unreported_drops_, 0));
            spdlog::memory_buf_t line;
            formatter_->format(spdlog::details::log_msg("tarnvale::logging", spdlog::level::warn, text), line);
            queue_.emplace_back(line.data(), line.size());
        }
        auto lines = std::exchange(queue_, {});
        queued_bytes_ = 0;
        writing_ = true;
        lock.unlock();
        bool written = true;
        for (const auto& line : lines)
            if (!(written = write_line(line))) break;
        lock.lock();
        writing_ = false;
        idle_.notify_all();
        if (!written && stopping_) return;
    }
}

bool AsyncSink::write_line(std::string_view line) {
    while (!line.empty()) {
        // Waiting for room in slices, so that a stop is noticed even while the reader stalls;
        // a write of at most PIPE_BUF bytes into a pipe with room does not block.
        pollfd ready{fd_, POLLOUT, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            continue;
        }
        const auto written = ::write(fd_, line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;  // the output is gone
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace tarnvale::logging
