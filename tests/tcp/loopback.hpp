// Test helpers of the caster: blocking loopback clients with deadlines, log lines kept in
// memory, and a runtime shared by the tests of this binary.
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

#include "main/logging.hpp"
#include "rtcm/rtcm.hpp"
#include "sources/sources.hpp"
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
    bool wait_for(spdlog::level::level_enum level, std::string_view text, std::chrono::milliseconds timeout = 5s) {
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

// Every log line at every level goes to the capture; the runtime runs on two threads.
struct TestRuntime {
    TestRuntime() : log(std::make_shared<LogCapture>()), work(net::make_work_guard(io)) {
        // Statics made here are destroyed after this runtime, whose tasks still use them.
        sources::registry();
        logging::install("trace", false, log);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    // Stops the threads but keeps the io_context: the registry, destroyed later, still holds
    // channels bound to it.
    ~TestRuntime() {
        io.stop();
        for (auto& t : threads) t.join();
    }
    static TestRuntime& get() {
        static TestRuntime instance;
        return instance;
    }

    std::shared_ptr<LogCapture> log;
    net::io_context& io = *new net::io_context;
    net::executor_work_guard<net::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

// A blocking TCP client on loopback whose every wait has a deadline.
class Client {
public:
    // A small receive buffer makes a client that does not read stall its sender quickly.
    explicit Client(unsigned short port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::system_error(errno, std::generic_category(), "connect");
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // "127.0.0.1:port" as the server sees this client.
    const std::string& address() const { return address_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until `n` bytes arrived, the connection closed, or the deadline passed.
    std::string read(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && receive(out, n - out.size(), deadline) > 0) {
        }
        return out;
    }

    // Reads until `end` arrived (inclusive), the connection closed, or the deadline passed.
    std::string read_until(std::string_view end, std::chrono::milliseconds timeout = 5s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.find(end) == std::string::npos && receive(out, 1, deadline) > 0) {
        }
        return out;
    }

    // Reads everything until the server closes the connection; nothing when it is still open
    // at the deadline.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 5s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto n = receive(out, SIZE_MAX, deadline);
            if (n == 0) return out;
            if (n < 0) return std::nullopt;
        }
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Appends up to `max` bytes: > 0 bytes read, 0 closed (end of stream or reset), < 0 timed out.
    ssize_t receive(std::string& out, std::size_t max, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
        max = std::min<std::size_t>(max, 1 << 16);
        const std::size_t old = out.size();
        out.resize(old + max);
        const ssize_t n = ::recv(fd_, out.data() + old, max, 0);
        out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return std::max<ssize_t>(n, 0);
    }

    int fd_;
    std::string address_;
};

// Publishes `bytes` as one batch on the mountpoint's channel, as ingest would.
inline void publish(std::string_view mountpoint, std::string_view bytes) {
    auto batch = std::make_shared<rtcm::FrameBatch>();
    batch->bytes.assign(bytes.begin(), bytes.end());
    if (!bytes.empty()) batch->ends.push_back(static_cast<std::uint32_t>(bytes.size()));
    sources::registry().get_sender(mountpoint).send(std::move(batch));
}

inline std::uint32_t subscriber_count(std::string_view mountpoint) {
    const auto table = sources::registry().copy_subscriber_table();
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

inline bool is_source(std::string_view mountpoint) { return sources::registry().copy_source_table().contains(mountpoint); }

}  // namespace tarnvale::test
