// Test helpers of the caster: log lines kept in memory, a runtime shared by the tests of
// this binary, and the built hub for tests with real peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/logging.hpp"
#include "rtcm/rtcm.hpp"
#include "sources/sources.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace tarnvale::test {

namespace net = boost::asio;

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

// Keeps every log line of the process in memory.
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(spdlog::level::level_enum level, std::string_view text, std::string_view target = "tarnvale::tcp") {
        for (const auto& l : lines())
            if (l.level == level && l.text == text && l.target == target) return true;
        return false;
    }
    bool wait_for(spdlog::level::level_enum level, std::string_view text, std::chrono::milliseconds timeout = 30s) {
        return wait_until(timeout, [&] { return has(level, text); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

// Every log line at every level goes to the capture, for the whole test process.
inline LogCapture& captured_log() {
    static const auto capture = [] {
        auto log = std::make_shared<LogCapture>();
        logging::install("trace", false, log);
        return log;
    }();
    return *capture;
}

// Publishes `bytes` as one batch on the mountpoint's channel, as ingest would.
inline void publish(sources::SourceRegistry& registry, std::string_view mountpoint, std::string_view bytes) {
    auto batch = std::make_shared<rtcm::FrameBatch>();
    batch->bytes.assign(bytes.begin(), bytes.end());
    if (!bytes.empty()) batch->ends.push_back(static_cast<std::uint32_t>(bytes.size()));
    registry.get_sender(mountpoint).send(std::move(batch));
}

inline std::uint32_t subscriber_count(const sources::SourceRegistry& registry, std::string_view mountpoint) {
    const auto table = registry.copy_subscriber_table();
    const auto it = table.find(mountpoint);
    return it == table.end() ? 0 : it->second;
}

// The built hub for tests with real peers: user "rover", password "s3cret-pw", INFO lines.
struct Hub {
    std::map<std::string, std::string> env;
    std::unique_ptr<Process> process;  // none when it did not start listening
    const std::string& tcp_port() const { return env.at("TVL_TCP_PORT"); }
    unsigned short port(const char* name) const { return static_cast<unsigned short>(std::stoi(env.at(name))); }
};

// Starts the hub with `settings` over the defaults and waits until it listens on its caster port.
inline Hub start_hub(const std::map<std::string, std::string>& settings = {}) {
    Hub hub{base_env(), nullptr};
    hub.env["TVL_AUTH_USERNAME"] = "rover";
    hub.env["TVL_AUTH_PASSWORD"] = "s3cret-pw";
    hub.env["TVL_LOG"] = "info";
    for (const auto& [name, value] : settings) hub.env[name] = value;
    hub.process = std::make_unique<Process>(hub.env);
    if (!hub.process->wait_for_line("TCP Server listening on 0.0.0.0:" + hub.tcp_port())) hub.process.reset();
    return hub;
}

// `body` as a chunked body: chunks of `chunk_size` bytes (the last one shorter), then the last chunk.
inline std::string chunk_encode(std::string_view body, std::size_t chunk_size) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
        const auto chunk = body.substr(at, chunk_size);
        out += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    }
    return out + "0\r\n\r\n";
}

inline bool is_source(const sources::SourceRegistry& registry, std::string_view mountpoint) {
    return registry.copy_source_table().contains(mountpoint);
}

}  // namespace tarnvale::test
