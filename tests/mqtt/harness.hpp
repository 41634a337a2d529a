// Helpers of the uplink tests: log lines captured in memory and an io_context on a thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/base_sink.h>

#include "logging/logging.hpp"
#include "mqtt/mqtt.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"

namespace tarnvale::test {

// A 1005 message for station 0 with the GPS and GLONASS indicators set and all coordinates zero.
inline Bytes reference_station_frame() {
    Bytes frame(25, 0x00);
    constexpr std::uint8_t head[] = {0xD3, 0x00, 0x13, 0x3E, 0xD0, 0x00, 0x03}, crc[] = {0x95, 0x0A, 0x66};
    std::copy(std::begin(head), std::end(head), frame.begin());
    std::copy(std::begin(crc), std::end(crc), frame.end() - 3);
    return frame;
}

// A client of a test broker on loopback that retries quickly.
inline mqtt::BrokerOptions local_broker_options(unsigned short port,
                                                std::optional<mqtt::Credentials> credentials = std::nullopt) {
    mqtt::BrokerOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.client_id = "tarnvale-test";
    options.credentials = std::move(credentials);
    options.retry_pause = 100ms;
    return options;
}

// Installs our line format (no colour) with `filter` and keeps every line in memory.
class LogLines {
public:
    explicit LogLines(std::string_view filter = "info") : sink_(std::make_shared<Sink>()) {
        logging::install(filter, false, sink_);
    }

    std::string text() const { return sink_->text(); }

    std::size_t count(std::string_view needle) const {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }

    bool wait_for(std::string_view needle, std::size_t times = 1, std::chrono::milliseconds timeout = 10s) const {
        return wait_until(timeout, [&] { return count(needle) >= times; });
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return text_;
        }

    private:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            text_.append(line.data(), line.size());
        }
        void flush_() override {}
        std::string text_;
    };
    std::shared_ptr<Sink> sink_;
};

// An io_context that runs on its own thread only once start() is called, so a test can queue
// work before anything runs; finish() checks that every task has ended.
class PausedIoThread {
public:
    PausedIoThread() = default;
    ~PausedIoThread() { stop(); }

    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

    void start() {
        thread_ = std::thread([this] { ioc_.run(); });
    }

    // Drops the work guard and waits until every task has ended; false when that took too long.
    bool finish(std::chrono::milliseconds timeout = 10s) {
        work_.reset();
        const bool done = wait_until(timeout, [&] { return ioc_.stopped(); });
        stop();
        return done;
    }

private:
    void stop() {
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }

    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(ioc_)};
    std::thread thread_;
};

}  // namespace tarnvale::test
