/*
 * Forks and runs a child program with its standard output and error on two pipes, and finds free
 * ports for it to use. Two reader threads append what arrives to buffers under one mutex and
 * signal a condition variable, which the line search waits on. Reaping the child stores its status
 * and joins both readers, so output read after an exit status has been returned is complete. The
 * status itself is not under the mutex, so waiting and killing belong to one thread.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tarnvale::test {

Process::Process(std::map<std::string, std::string> env, std::vector<std::string> args, std::string binary,
                 Limits limits) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // These arrays hold pointers into binary, args and env_text, so those strings must stay
    // unchanged until execve. They are built before the fork because the child of a threaded
    // process should not allocate memory.
    std::vector<char*> envp, argv{binary.data()};
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive execve while
        // the original pipe ends close by themselves.
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (limits.open_files) {
            const rlimit open_files{*limits.open_files, *limits.open_files};
            // Status 126 means the limit could not be set, and 127 below that the binary could not
            // be started.
            if (setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(126);
        }
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the readers would never see end of file and joining
    // them would hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_, &out_stalled_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { pump(fd, err_, nullptr); });
}

Process::~Process() {
    kill();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void Process::pump(int fd, std::string& buffer, const bool* stalled) {
    char chunk[4096];
    for (;;) {
        if (stalled) {
            // The lock ends with this block, before the read that may block; otherwise out() and
            // stall_output() would wait on a silent child. A read already under way when a stall
            // begins still delivers its chunk.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !*stalled; });
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        buffer.append(chunk, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
}

std::optional<std::string> Process::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Each wake-up searches the buffer from its start, so a line printed before the call is found
    // too. Text without its newline yet does not match. The line is copied because the buffer may
    // move once the lock is released.
    changed_.wait_for(lock, timeout, [&] {
        std::size_t start = 0;
        for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(out_.data() + start, nl - start);
            if (line.find(text) != std::string_view::npos) {
                found = std::string(line);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by a signal maps to 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the readers take the last bytes before callers look at the output.
            if (out_reader_.joinable()) out_reader_.join();
            if (err_reader_.joinable()) err_reader_.join();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);  // polling a condition, not synchronising
    }
}

void Process::stall_output(bool stalled) {
    std::lock_guard lock(mutex_);
    out_stalled_ = stalled;
    changed_.notify_all();
}

void Process::kill() {
    // A stalled reader would never reach end of file, and the join in wait_exit() would block, so
    // the stall is lifted first.
    stall_output(false);
    // Once reaped, the PID may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
}

std::string Process::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<std::string> Process::out_lines() const {
    std::vector<std::string> lines;
    const auto text = out();
    std::size_t start = 0;
    // Text after the last newline is left out: "a\nb" gives only "a".
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so even a zero timeout checks it once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

namespace {
// Free on every address, as the hub binds it: a port free on 127.0.0.1 alone can be held on
// 127.0.x.y by a socket in TIME_WAIT, and the hub's bind then fails.
unsigned short free_port(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}
}  // namespace

unsigned short free_tcp_port() { return free_port(SOCK_STREAM); }
unsigned short free_udp_port() { return free_port(SOCK_DGRAM); }

std::map<std::string, std::string> base_env() {
    return {
        {"TVL_AUTH_PASSWORD", "pw"},
        {"TVL_HTTP_PORT", std::to_string(free_tcp_port())},
        {"TVL_TCP_PORT", std::to_string(free_tcp_port())},
        {"TVL_UDP_PORT", std::to_string(free_udp_port())},
        {"NO_COLOR", "1"},
    };
}

}  // namespace tarnvale::test
