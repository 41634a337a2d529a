/*
 * Runs a private mosquitto broker as a child process, and an MQTT client that collects messages,
 * for use by tests. The Broker constructor writes a config in a fresh temp directory and returns
 * once the port accepts connections; the destructor ends the process before it removes that
 * directory. In Subscriber, callbacks on mosquitto's network thread fill messages_ and
 * subscriptions_ under mutex_ and signal changed_, on which the test thread waits.
 */
#include "support/broker.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::test {

namespace {

bool accepts_connections(unsigned short port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

Broker::Broker(std::optional<User> user, const std::string& extra_config) : port_(free_tcp_port()) {
    // mkdtemp replaces the six X in place, so it needs this writable string, and dir_ is taken
    // from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnvale-broker-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "persistence false\n"
         << "log_dest file " << (dir_ / "broker.log").string() << "\n"
         << "log_type all\n";
    // Run as root, the broker would switch to its own user and lose our temp directory.
    if (const passwd* self = getpwuid(geteuid())) conf << "user " << self->pw_name << "\n";
    if (user) {
        const auto passwords = dir_ / "passwords";
        if (run_program({find_program("mosquitto_passwd"), "-b", "-c", passwords.string(), user->name, user->password},
                        dir_ / "broker.log") != 0)
            throw std::runtime_error("mosquitto_passwd failed:\n" + log());
        conf << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
    } else {
        conf << "allow_anonymous true\n";
    }
    conf << extra_config;
    // Flushes the config to the file before the broker reads it.
    conf.close();
    start();
}

Broker::~Broker() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// userinfo goes in unchanged, so unless empty it must end in "@", as in "user:pass@".
std::string Broker::uri(const std::string& userinfo) const {
    return "mqtt://" + userinfo + "127.0.0.1:" + std::to_string(port_);
}

// The strings are made before the fork, as a child forked from a threaded process should call only
// async-signal-safe functions before exec.
void Broker::start() {
    const std::string program = find_program("mosquitto");
    const std::string conf = (dir_ / "mosquitto.conf").string();
    const std::string log_path = (dir_ / "broker.log").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(program.c_str(), program.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        _exit(127);
    }
    bool exited = false;
    const bool ready = wait_until(10s, [&] {
        int status;
        // A broker that dies early ends the wait at once. This waitpid also reaps it, so pid_ is
        // cleared below lest stop() signal a number since reused.
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || accepts_connections(port_);
    });
    if (exited) pid_ = -1;
    if (!ready || exited) {
        stop();
        throw std::runtime_error("the broker did not start; its log:\n" + log());
    }
}

void Broker::stop() {
    // Makes a second stop() harmless; kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    if (!wait_until(5s, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::string Broker::log() const {
    std::ifstream in(dir_ / "broker.log");
    return {std::istreambuf_iterator<char>(in), {}};
}

Subscriber::Subscriber(unsigned short port, const std::string& filter) : filter_(filter) {
    init_library();
    // The callbacks get this pointer back, so the object must stay at one address while the client
    // lives.
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) throw std::runtime_error("mosquitto_new failed");
    // Subscribing on each successful connect renews the subscription after a reconnect, and the
    // count rises again: after one broker restart, wait for 2.
    mosquitto_connect_callback_set(client_, [](mosquitto* client, void* self, int rc) {
        if (rc == 0) mosquitto_subscribe(client, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
        auto* s = static_cast<Subscriber*>(self);
        std::lock_guard lock(s->mutex_);
        ++s->subscriptions_;
        s->changed_.notify_all();
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* s = static_cast<Subscriber*>(self);
        std::lock_guard lock(s->mutex_);
        // Copies topic and payload, since mosquitto frees the message when the callback returns.
        s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                      static_cast<std::size_t>(m->payloadlen))});
        s->changed_.notify_all();
    });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS || !wait_for_subscriptions(1, 10s)) {
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
        throw std::runtime_error("the test subscriber could not subscribe");
    }
}

Subscriber::~Subscriber() {
    // The order matters: disconnecting lets the network thread finish, loop_stop joins it, and
    // only then may the client be freed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

std::vector<Subscriber::Message> Subscriber::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Counts messages since construction, so those that came before the call count too.
bool Subscriber::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

bool Subscriber::wait_for_subscriptions(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}

}  // namespace tarnvale::test
