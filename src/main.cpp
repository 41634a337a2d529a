// tarnvale: a GNSS correction-data hub.
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <fmt/format.h>

#include "access/access.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "main/services.hpp"
#include "mqtt/uplink/uplink.hpp"
#include "runtime/task.hpp"
#include "settings/settings.hpp"

namespace net = boost::asio;
using namespace tarnvale;

namespace {

// Returns the exit status when the command line ends the process (help, version, error).
std::optional<int> parse_command_line(int argc, char** argv) {
    CLI::App app{"Tarnvale", "tarnvale"};
    app.set_version_flag("-V,--version", "tarnvale " TARNVALE_VERSION, "Print version");
    app.set_help_flag("-h,--help", "Print help");
    const auto* hash_password =
        app.add_subcommand("hash-password", "Read a password line from standard input and print its Argon2id hash");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version arrive as "errors" with status 0; CLI11 prints them to standard output.
        if (e.get_exit_code() == 0) return app.exit(e);
        fmt::print(stderr, "error: {}\n\nUsage: tarnvale [OPTIONS]\n\nFor more information, try '--help'.\n",
                   e.what());
        return 2;
    }
    if (*hash_password) return access::hash_password_command(STDIN_FILENO, stdout, stderr);
    return std::nullopt;
}

// Every rover is a descriptor: the soft limit (often 1024) is raised to the hard one, which
// only an administrator can raise (LimitNOFILE= for the service).
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The process's exit status, set once by whichever ends it first: the services failing to
// start, or the hub closing on a signal.
class ExitStatus {
public:
    void set(int status) {
        std::call_once(once_, [&] { promise_.set_value(status); });
    }
    int wait() { return future_.get(); }

private:
    std::once_flag once_;
    std::promise<int> promise_;
    std::future<int> future_ = promise_.get_future();
};

// SIGHUP reloads the accounts and the TLS certificate and key. SIGTERM or SIGINT closes the
// hub, within 3 s in all: listeners stop, the MQTT queues get 2 s to publish. Once one has come
// the handlers are removed, so that another ends the process at once.
net::awaitable<void> handle_signals(hub::Hub& hub, ExitStatus& exit) {
    net::signal_set signals(co_await net::this_coro::executor, SIGHUP, SIGTERM, SIGINT);
    for (;;) {
        const int signal = co_await signals.async_wait(net::use_awaitable);
        if (signal != SIGHUP) break;
        hub.reload();
    }
    signals.clear();
    const auto log = logging::get("tarnvale");
    log->info("Stopping: another SIGTERM or SIGINT ends the process at once");
    const auto closed = co_await hub.close(std::chrono::seconds(2));
    log->info("Stopped: closed {}", closed);
    exit.set(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = parse_command_line(argc, argv)) return *status;

    logging::install();
    raise_descriptor_limit();
    settings::Env env;
    try {
        std::vector<std::string> warnings;
        env = settings::load_env(warnings);
        std::puts(settings::to_string(env).c_str());
        if (!env.relay_upstream.empty()) std::puts(settings::relay_line(env).c_str());
        if (!env.forward_types.empty() || !env.derived_mountpoints.empty())
            std::puts(settings::streams_line(env).c_str());
        if (!env.nearest_mountpoints.empty()) std::puts(settings::nearest_line(env).c_str());
        std::puts(settings::access_to_string(env).c_str());
        if (settings::limits_set(env)) std::puts(settings::limits_line(env).c_str());
        std::fflush(stdout);
        if (!env.mqtt_uri.empty())
            if (auto warning = mqtt::budget_warning(mqtt::parse_bindings(env.mqtt_nbgateway_bindings), env.mqtt_topic,
                                                    env.mqtt_max_size, env.mqtt_dev_type))
                warnings.push_back(std::move(*warning));
        for (const auto& warning : warnings) fmt::print(stderr, "{}\n", warning);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }

    std::unique_ptr<hub::Hub> hub;
    try {
        hub = std::make_unique<hub::Hub>(std::move(env), std::thread::hardware_concurrency());
    } catch (const hub::SetupError& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        std::_Exit(1);
    } catch (const std::invalid_argument& e) {
        // A list setting that cannot be parsed: the message names the bad item.
        fmt::print(stderr, "Error: {}\n", e.what());
        std::_Exit(1);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        logging::flush();
        std::_Exit(1);
    }

    ExitStatus exit;
    const auto executor = hub->threads().executor();
    // Spawned first on the services' thread, so that the handlers are in place before any
    // service starts.
    net::co_spawn(executor, handle_signals(*hub, exit), runtime::on_task_end(logging::get("tarnvale")));
    net::co_spawn(executor, services::run_services(*hub), [&exit, &hub = *hub](std::exception_ptr e) {
        // Ended by the hub's close (even mid start-up): the signal handler decides the status.
        if (!e || hub.closing()) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            fmt::print(stderr, "Error: {}\n", ex.what());
        }
        exit.set(1);
    });
    const int status = exit.wait();
    // Detached tasks end with the process, not by an orderly shutdown; log lines are written first.
    logging::flush();
    std::_Exit(status);
}
