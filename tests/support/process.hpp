// Runs the built tarnvale binary for whole-process tests: given environment, standard output
// and error read line by line with deadlines, killed by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::test {

using namespace std::chrono_literals;

// Resource limits set in the child before it starts the binary.
struct Limits {
    std::optional<unsigned long> open_files;  // RLIMIT_NOFILE, soft and hard
};

class Process {
public:
    // Starts `binary` with exactly `env` (nothing is inherited) and `args`.
    Process(std::map<std::string, std::string> env, std::vector<std::string> args = {},
            std::string binary = TARNVALE_BINARY, Limits limits = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits until a line of standard output contains `text`; returns that line.
    std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds timeout = 30s);
    // Waits for the process to end; returns its exit status, or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
    void kill();
    // While stalled, standard output is not read, as by a log reader that hangs: the pipe fills.
    void stall_output(bool stalled);

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    std::vector<std::string> out_lines() const;

private:
    void pump(int fd, std::string& buffer, const bool* stalled);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool out_stalled_ = false;
    std::thread out_reader_, err_reader_;
};

// An environment with the one required variable and every port set to a free loopback port.
std::map<std::string, std::string> base_env();

// Polls `condition` until it holds or `timeout` passes.
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& condition);

// A TCP or UDP port that was free a moment ago (bound to port 0 and released).
unsigned short free_tcp_port();
unsigned short free_udp_port();

}  // namespace tarnvale::test
